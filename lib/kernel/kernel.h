/*
 * The real-time kernel: a preemptive, priority-based scheduler for one CPU.
 *
 * This is the only header firmware code includes to reach the kernel. It
 * offers the task, queue, semaphore, mutex, event-group, stream-buffer,
 * software-timer and task-notification calls the runtime (core/) is written
 * against, under the conventional x/v/ul/ux/pv names.
 *
 * Ground rules
 * - One CPU, priorities 0 (lowest, the idle task) to 31 (highest). The highest
 *   priority ready task runs; tasks of equal priority share the CPU round robin,
 *   one tick each.
 * - The tick is 1 kHz: one tick is one millisecond. A timeout of 0 never blocks;
 *   portMAX_DELAY (0xFFFFFFFF) never expires.
 * - Static creation only: every object's storage (control block, stack, queue
 *   area) is owned by the caller and passed in. The kernel never allocates.
 *   The returned handle is the address of the caller's control block.
 * - Calls ending in FromISR are the ones allowed in interrupt context. They
 *   never block; when they make a task ready whose priority is above the
 *   running task's they set *pxHigherPriorityTaskWoken to pdTRUE (the pointer
 *   may be NULL), and the interrupt should then end with
 *   portYIELD_FROM_ISR(woken).
 * - Broken preconditions (a NULL handle, a blocking call in interrupt context
 *   or with the scheduler suspended, giving a mutex held by another task...)
 *   end in configASSERT, which calls vantree_kernel_assert(). The runtime
 *   defines that function; a weak default prints the location and aborts.
 *
 * Task notifications: every task has three notification slots (indices 0 to
 * 2), each a 32-bit value with a pending flag. Index 0 is used by the
 * convenience macros without an index; the runtime uses index 1 (thread
 * flags) and index 2 (event-loop wake-ups).
 *
 * Task-local storage: four pointer slots per task
 * (configNUM_THREAD_LOCAL_STORAGE_POINTERS), all NULL when a task is created.
 *
 * Event groups carry 24 usable bits; bits 24 to 31 are reserved and passing
 * them is an assertion failure.
 *
 * The application provides the memory of the kernel's own two tasks through
 * vApplicationGetIdleTaskMemory() and vApplicationGetTimerTaskMemory(),
 * called once by vTaskStartScheduler().
 *
 * Ports: the core is the same on every target; lib/kernel/port/port.h is the
 * small interface a port implements (context switch, critical sections,
 * interrupt-context test, tick source, idle). On the host every task is a
 * host thread; lib/kernel/port/host/kernel_host.h is the host-only control
 * surface (time mode, device clock, simulated interrupts, test reset).
 */
#ifndef VANTREE_LIB_KERNEL_KERNEL_H
#define VANTREE_LIB_KERNEL_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Configuration                                                             */
/* ------------------------------------------------------------------------ */

#define configMAX_PRIORITIES 32
#define configTICK_RATE_HZ 1000u
#define configMINIMAL_STACK_SIZE 128u /* words */
#define configMAX_TASK_NAME_LEN 16
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 4
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
/* The timer task runs callbacks at the highest priority, so a timer fires on
 * time whatever the application tasks are doing. */
#define configTIMER_TASK_PRIORITY (configMAX_PRIORITIES - 1)
#define configTIMER_QUEUE_LENGTH 16
#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1

/* ------------------------------------------------------------------------ */
/* Basic types and values                                                    */
/* ------------------------------------------------------------------------ */

typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t; /* stack depths are counted in these words */

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdFAIL pdFALSE
#define pdPASS pdTRUE
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFu)
#define portTICK_PERIOD_MS ((TickType_t)(1000u / configTICK_RATE_HZ))
#define pdMS_TO_TICKS(ms) ((TickType_t)(((uint64_t)(ms) * (uint64_t)configTICK_RATE_HZ) / 1000u))
#define pdTICKS_TO_MS(t) ((uint32_t)(((uint64_t)(t) * 1000u) / (uint64_t)configTICK_RATE_HZ))

/* Assertion hook: called with the source location of a failed kernel
 * assertion. It must not return. The runtime turns it into its crash report;
 * the kernel's weak default prints the location and aborts. */
void vantree_kernel_assert(const char* file, int line);
#define configASSERT(x)                                   \
  do {                                                    \
    if (!(x)) vantree_kernel_assert(__FILE__, __LINE__);  \
  } while (0)

/* ------------------------------------------------------------------------ */
/* Object storage                                                            */
/* ------------------------------------------------------------------------ */
/* The Static*_t types are opaque storage of the right size and alignment for
 * the kernel's control blocks. Only their size is public: allocate them (or
 * embed them, e.g. as the first member of a thread object) and pass their
 * address to the matching create call; never touch their contents. */

/* Tasks and timers hold 64-bit tick values: 8-byte alignment on every target. */
typedef struct { void* p[32]; uint32_t w[24]; } __attribute__((aligned(8))) StaticTask_t;
typedef struct { void* p[16]; uint32_t w[12]; } StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;
typedef struct { void* p[8]; uint32_t w[4]; } StaticEventGroup_t;
typedef struct { void* p[12]; uint32_t w[12]; } StaticStreamBuffer_t;
typedef struct { void* p[12]; uint32_t w[8]; } __attribute__((aligned(8))) StaticTimer_t;

struct KernelTask;
struct KernelQueue;
struct KernelEventGroup;
struct KernelStreamBuffer;
struct KernelTimer;

/* A task handle is the address of the task's StaticTask_t. */
typedef struct KernelTask* TaskHandle_t;
typedef struct KernelQueue* QueueHandle_t;
typedef QueueHandle_t SemaphoreHandle_t;
typedef struct KernelEventGroup* EventGroupHandle_t;
typedef struct KernelStreamBuffer* StreamBufferHandle_t;
typedef struct KernelTimer* TimerHandle_t;

typedef void (*TaskFunction_t)(void* pvParameters);
typedef void (*TimerCallbackFunction_t)(TimerHandle_t xTimer);
typedef void (*StreamBufferCallbackFunction_t)(StreamBufferHandle_t xStreamBuffer,
                                               BaseType_t xIsInsideISR,
                                               BaseType_t* pxHigherPriorityTaskWoken);

/* ------------------------------------------------------------------------ */
/* Scheduler                                                                 */
/* ------------------------------------------------------------------------ */

#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

/* Creates the idle task (priority 0) and the timer task
 * (configTIMER_TASK_PRIORITY) with the memory the application hands out,
 * then starts the highest-priority ready task. Returns only after
 * vTaskEndScheduler(). */
void vTaskStartScheduler(void);
/* Stops the scheduler: vTaskStartScheduler() returns in the thread that
 * called it. On the device this is never used; on the host it ends a run
 * (see kernel_host.h for resetting the kernel afterwards). */
void vTaskEndScheduler(void);
/* taskSCHEDULER_NOT_STARTED before the start, taskSCHEDULER_SUSPENDED while
 * vTaskSuspendAll() is in force, taskSCHEDULER_RUNNING otherwise. */
BaseType_t xTaskGetSchedulerState(void);
/* Scheduler suspension: no task switch happens until the matching
 * xTaskResumeAll() (calls nest). Interrupts stay enabled; ticks that occur
 * meanwhile are counted and processed on resumption. Blocking calls are not
 * allowed while suspended. */
void vTaskSuspendAll(void);
/* Returns pdTRUE when resuming caused a task switch. */
BaseType_t xTaskResumeAll(void);

/* Ticks since the scheduler started (wraps at 2^32). */
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);

/* ------------------------------------------------------------------------ */
/* Tasks                                                                     */
/* ------------------------------------------------------------------------ */

typedef enum {
  eRunning = 0,
  eReady = 1,
  eBlocked = 2,
  eSuspended = 3,
  eDeleted = 4,
  eInvalid = 5
} eTaskState;

/* Creates a task from caller-owned memory: a control block and a stack of
 * ulStackDepth words. The name is copied (at most configMAX_TASK_NAME_LEN - 1
 * characters). uxPriority must be below configMAX_PRIORITIES. Returns the
 * handle, which equals (TaskHandle_t)pxTaskBuffer, or NULL when a buffer is
 * NULL. May be called before the scheduler starts and from any task; a new
 * task with a priority above the caller's runs at once. */
TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName,
                               uint32_t ulStackDepth, void* pvParameters,
                               UBaseType_t uxPriority, StackType_t* puxStackBuffer,
                               StaticTask_t* pxTaskBuffer);
/* Deletes a task (NULL: the calling task, which then never returns from the
 * call). Another task may be deleted whatever its state (ready, blocked on an
 * object or a delay, suspended): it is taken off every list and never runs
 * again. Its control block and stack belong to the caller again as soon as
 * the call returns. Mutexes it holds are not released. */
void vTaskDelete(TaskHandle_t xTaskToDelete);
/* Blocks the calling task for xTicksToDelay ticks; 0 only yields. */
void vTaskDelay(TickType_t xTicksToDelay);
/* Blocks until *pxPreviousWakeTime + xTimeIncrement and advances
 * *pxPreviousWakeTime by the increment: a fixed-rate period. Returns pdFALSE
 * when the wake time had already passed (no blocking). */
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement);
/* Gives the CPU to another ready task of the same priority, if any. */
void vPortYield(void);
#define portYIELD() vPortYield()
#define taskYIELD() portYIELD()

/* Priority of a task (NULL: the caller). While a task holds a mutex that a
 * higher-priority task waits for, its priority is raised (inherited); this
 * returns the current, possibly inherited, priority. */
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask);
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask);
/* Sets a task's base priority (NULL: the caller). The change takes effect at
 * once: lowering the running task below a ready one switches. While the task
 * holds inherited priority the raise is kept until its mutexes are given. */
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority);
/* Suspends a task (NULL: the caller) until vTaskResume(); a blocked task is
 * taken off its wait (its call fails like a timeout when resumed). */
void vTaskSuspend(TaskHandle_t xTaskToSuspend);
void vTaskResume(TaskHandle_t xTaskToResume);
/* Returns pdTRUE when the resumed task should run before the interrupted one. */
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume);
/* Ends the wait of a blocked task early; its call fails as on a timeout.
 * Returns pdFAIL when the task was not blocked. */
BaseType_t xTaskAbortDelay(TaskHandle_t xTask);

TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
/* The task's name (NULL: the caller). */
char* pcTaskGetName(TaskHandle_t xTaskToQuery);
eTaskState eTaskGetState(TaskHandle_t xTask);
UBaseType_t uxTaskGetNumberOfTasks(void);
/* Smallest amount of free stack the task (NULL: the caller) has had, in
 * words. Measured from the fill pattern written over the stack at creation. */
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask);

/* Task-local storage, xIndex below configNUM_THREAD_LOCAL_STORAGE_POINTERS
 * (an index out of range asserts). NULL task: the caller. */
void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex);

/* Timeout bookkeeping for callers that wait in several steps and need the
 * remaining time: vTaskSetTimeOutState() records now; xTaskCheckForTimeOut()
 * returns pdTRUE when *pxTicksToWait has run out since then, otherwise lowers
 * *pxTicksToWait to the time left, restarts the record and returns pdFALSE.
 * portMAX_DELAY never runs out. */
typedef struct {
  BaseType_t xOverflowCount;
  TickType_t xTimeOnEntering;
} TimeOut_t;
void vTaskSetTimeOutState(TimeOut_t* pxTimeOut);
BaseType_t xTaskCheckForTimeOut(TimeOut_t* pxTimeOut, TickType_t* pxTicksToWait);

/* ------------------------------------------------------------------------ */
/* Task notifications (indices 0 .. configTASK_NOTIFICATION_ARRAY_ENTRIES-1) */
/* ------------------------------------------------------------------------ */

typedef enum {
  eNoAction = 0,               /* only mark the notification pending */
  eSetBits,                    /* value |= ulValue */
  eIncrement,                  /* value += 1 */
  eSetValueWithOverwrite,      /* value = ulValue */
  eSetValueWithoutOverwrite    /* value = ulValue unless one is pending (then pdFAIL) */
} eNotifyAction;

/* Updates the target's notification value of index uxIndexToNotify by
 * eAction, marks it pending and wakes the task if it waits on that index.
 * *pulPreviousNotificationValue (may be NULL) receives the value before the
 * update. Returns pdPASS, or pdFAIL for eSetValueWithoutOverwrite on a
 * pending notification. */
BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                              uint32_t ulValue, eNotifyAction eAction,
                              uint32_t* pulPreviousNotificationValue);
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken);
/* Waits until a notification of index uxIndexToWaitOn is pending.
 * On entry, when none is pending, clears ulBitsToClearOnEntry in the value.
 * On success stores the value (before the exit clearing) in
 * *pulNotificationValue (may be NULL), clears ulBitsToClearOnExit, clears the
 * pending flag and returns pdTRUE. On timeout stores the value, clears
 * nothing on exit and returns pdFALSE. */
BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait);
/* Clears the pending flag of index uxIndexToClear (NULL task: the caller);
 * returns pdTRUE when one was pending. */
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear);
/* Clears ulBitsToClear in the value of index uxIndexToClear (NULL task: the
 * caller) and returns the value before clearing. */
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear);
/* Counting-semaphore style use of a notification value. */
void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken);
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait);

#define xTaskNotifyIndexed(task, index, value, action) \
  xTaskGenericNotify((task), (index), (value), (action), NULL)
#define xTaskNotifyAndQueryIndexed(task, index, value, action, prev) \
  xTaskGenericNotify((task), (index), (value), (action), (prev))
#define xTaskNotifyIndexedFromISR(task, index, value, action, woken) \
  xTaskGenericNotifyFromISR((task), (index), (value), (action), NULL, (woken))
#define xTaskNotifyAndQueryIndexedFromISR(task, index, value, action, prev, woken) \
  xTaskGenericNotifyFromISR((task), (index), (value), (action), (prev), (woken))
#define xTaskNotifyWaitIndexed(index, clear_entry, clear_exit, value, ticks) \
  xTaskGenericNotifyWait((index), (clear_entry), (clear_exit), (value), (ticks))
#define xTaskNotifyStateClearIndexed(task, index) xTaskGenericNotifyStateClear((task), (index))
#define ulTaskNotifyValueClearIndexed(task, index, bits) \
  ulTaskGenericNotifyValueClear((task), (index), (bits))
#define xTaskNotifyGiveIndexed(task, index) \
  xTaskGenericNotify((task), (index), 0, eIncrement, NULL)
#define vTaskNotifyGiveIndexedFromISR(task, index, woken) \
  vTaskGenericNotifyGiveFromISR((task), (index), (woken))
#define ulTaskNotifyTakeIndexed(index, clear, ticks) ulTaskGenericNotifyTake((index), (clear), (ticks))

#define xTaskNotify(task, value, action) xTaskNotifyIndexed((task), 0, (value), (action))
#define xTaskNotifyFromISR(task, value, action, woken) \
  xTaskNotifyIndexedFromISR((task), 0, (value), (action), (woken))
#define xTaskNotifyWait(clear_entry, clear_exit, value, ticks) \
  xTaskNotifyWaitIndexed(0, (clear_entry), (clear_exit), (value), (ticks))
#define xTaskNotifyStateClear(task) xTaskNotifyStateClearIndexed((task), 0)
#define ulTaskNotifyValueClear(task, bits) ulTaskNotifyValueClearIndexed((task), 0, (bits))
#define xTaskNotifyGive(task) xTaskNotifyGiveIndexed((task), 0)
#define vTaskNotifyGiveFromISR(task, woken) vTaskNotifyGiveIndexedFromISR((task), 0, (woken))
#define ulTaskNotifyTake(clear, ticks) ulTaskNotifyTakeIndexed(0, (clear), (ticks))

/* ------------------------------------------------------------------------ */
/* Queues, semaphores and mutexes                                            */
/* ------------------------------------------------------------------------ */

/* Kinds of queue object (ucQueueType). */
#define queueQUEUE_TYPE_BASE ((uint8_t)0)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4)

/* Send positions (xCopyPosition). */
#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2) /* length-1 queues only */

/* A queue of uxQueueLength items of uxItemSize bytes each, copied in and out.
 * pucQueueStorage must hold uxQueueLength * uxItemSize bytes (NULL when the
 * item size is 0, as for semaphores). Returns (QueueHandle_t)pxStaticQueue.
 * For queueQUEUE_TYPE_BINARY_SEMAPHORE pass length 1, item size 0: the
 * semaphore starts empty. */
QueueHandle_t xQueueGenericCreateStatic(UBaseType_t uxQueueLength, UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        uint8_t ucQueueType);
#define xQueueCreateStatic(len, size, storage, buffer) \
  xQueueGenericCreateStatic((len), (size), (storage), (buffer), queueQUEUE_TYPE_BASE)
/* Empties a queue; tasks waiting to send are woken. */
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue);
#define xQueueReset(q) xQueueGenericReset((q), pdFALSE)
/* Deletes a queue, semaphore or mutex; no task may be waiting on it. */
void vQueueDelete(QueueHandle_t xQueue);

/* Copies an item into the queue, waiting up to xTicksToWait for space.
 * Waiting senders are served highest priority first, FIFO among equals.
 * Returns pdPASS or errQUEUE_FULL. Also the give of a semaphore or mutex
 * (pvItemToQueue NULL): giving a mutex that nobody holds returns pdFAIL;
 * giving a mutex held by another task asserts. */
BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* pvItemToQueue,
                             TickType_t xTicksToWait, BaseType_t xCopyPosition);
BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* pvItemToQueue,
                                    BaseType_t* pxHigherPriorityTaskWoken,
                                    BaseType_t xCopyPosition);
/* The give of a semaphore from an interrupt (not for mutexes). */
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken);
#define xQueueSend(q, item, ticks) xQueueGenericSend((q), (item), (ticks), queueSEND_TO_BACK)
#define xQueueSendToBack(q, item, ticks) xQueueGenericSend((q), (item), (ticks), queueSEND_TO_BACK)
#define xQueueSendToFront(q, item, ticks) xQueueGenericSend((q), (item), (ticks), queueSEND_TO_FRONT)
#define xQueueOverwrite(q, item) xQueueGenericSend((q), (item), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, item, woken) \
  xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, item, woken) \
  xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, item, woken) \
  xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_FRONT)

/* Copies the oldest item out, waiting up to xTicksToWait for one. Returns
 * pdPASS or errQUEUE_EMPTY. Also takes a semaphore (pvBuffer NULL) from an
 * interrupt via the FromISR form. */
BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer,
                                BaseType_t* pxHigherPriorityTaskWoken);
/* Copies the oldest item without removing it. */
BaseType_t xQueuePeek(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue);

/* Mutexes: a mutex is given only by its holder. While a higher-priority task
 * waits for it the holder runs at the waiter's priority (inheritance, also
 * through chains of mutexes); the holder drops back when it gives the
 * mutex, or, if a waiter times out, to the highest priority still waiting.
 * ucQueueType is queueQUEUE_TYPE_MUTEX or queueQUEUE_TYPE_RECURSIVE_MUTEX. */
QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue);
/* A counting semaphore with uxMaxCount (> 0) and uxInitialCount (<= max). */
QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t uxMaxCount,
                                                  UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue);
/* Takes a semaphore or a (non-recursive) mutex, waiting up to xTicksToWait.
 * Taking a non-recursive mutex the caller already holds waits out the
 * timeout and fails; with portMAX_DELAY, a certain deadlock, it asserts. */
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait);
/* Recursive mutex: each take by the holder counts; it is free after as many
 * gives. A give by a task that does not hold it returns pdFAIL. */
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex);
/* The task holding a mutex, or NULL when it is free (or not a mutex). */
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore);
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore);

#define xSemaphoreCreateBinaryStatic(buffer) \
  xQueueGenericCreateStatic(1, 0, NULL, (buffer), queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCountingStatic(max, initial, buffer) \
  xQueueCreateCountingSemaphoreStatic((max), (initial), (buffer))
#define xSemaphoreCreateMutexStatic(buffer) xQueueCreateMutexStatic(queueQUEUE_TYPE_MUTEX, (buffer))
#define xSemaphoreCreateRecursiveMutexStatic(buffer) \
  xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (buffer))
#define xSemaphoreTake(s, ticks) xQueueSemaphoreTake((s), (ticks))
#define xSemaphoreGive(s) xQueueGenericSend((s), NULL, 0, queueSEND_TO_BACK)
#define xSemaphoreTakeRecursive(s, ticks) xQueueTakeMutexRecursive((s), (ticks))
#define xSemaphoreGiveRecursive(s) xQueueGiveMutexRecursive((s))
#define xSemaphoreTakeFromISR(s, woken) xQueueReceiveFromISR((s), NULL, (woken))
#define xSemaphoreGiveFromISR(s, woken) xQueueGiveFromISR((s), (woken))
#define xSemaphoreGetMutexHolder(s) xQueueGetMutexHolder((s))
#define xSemaphoreGetMutexHolderFromISR(s) xQueueGetMutexHolderFromISR((s))
#define uxSemaphoreGetCount(s) uxQueueMessagesWaiting((s))
#define uxSemaphoreGetCountFromISR(s) uxQueueMessagesWaitingFromISR((s))
#define vSemaphoreDelete(s) vQueueDelete((s))

/* ------------------------------------------------------------------------ */
/* Event groups                                                              */
/* ------------------------------------------------------------------------ */

typedef uint32_t EventBits_t;
#define eventGROUP_USABLE_BITS ((EventBits_t)0x00FFFFFFu)

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer);
/* No task may be waiting on a deleted group. */
void vEventGroupDelete(EventGroupHandle_t xEventGroup);
/* Sets bits and wakes every waiter whose condition now holds (clearing the
 * bits those waiters asked to clear on exit). Returns the group's bits after
 * the call (after any clear-on-exit of woken waiters). */
EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet);
/* Interrupt form: applied at once; returns pdPASS. */
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken);
/* Clears bits; returns the bits before clearing. */
EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear);
/* Interrupt form: applied at once; returns pdPASS. */
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup);
#define xEventGroupGetBits(g) xEventGroupClearBits((g), 0)
/* Waits until any (xWaitForAllBits pdFALSE) or all (pdTRUE) of
 * uxBitsToWaitFor are set, up to xTicksToWait. Returns the group's bits at
 * the moment the condition held (before clear-on-exit) or at the timeout;
 * the caller tests the returned bits to tell success from timeout. With
 * xClearOnExit the awaited bits are cleared on success only. */
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToWaitFor,
                                BaseType_t xClearOnExit, BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait);

/* ------------------------------------------------------------------------ */
/* Stream buffers (one writer, one reader)                                   */
/* ------------------------------------------------------------------------ */

/* A byte ring of xBufferSizeBytes bytes in pucStreamBufferStorageArea that
 * holds at most xBufferSizeBytes - 1 bytes (one byte tells full from empty).
 * A reader waiting for data is woken once at least xTriggerLevelBytes
 * (1 .. capacity; 0 means 1) are available. Only plain stream buffers are
 * provided: xIsMessageBuffer must be pdFALSE. The completion callbacks, when
 * not NULL, are called after a send (pxSendCompletedCallback) or receive that
 * moved bytes, in the caller's context. */
StreamBufferHandle_t xStreamBufferGenericCreateStatic(
    size_t xBufferSizeBytes, size_t xTriggerLevelBytes, BaseType_t xIsMessageBuffer,
    uint8_t* pucStreamBufferStorageArea, StaticStreamBuffer_t* pxStaticStreamBuffer,
    StreamBufferCallbackFunction_t pxSendCompletedCallback,
    StreamBufferCallbackFunction_t pxReceiveCompletedCallback);
#define xStreamBufferCreateStatic(size, trigger, storage, buffer) \
  xStreamBufferGenericCreateStatic((size), (trigger), pdFALSE, (storage), (buffer), NULL, NULL)
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer);
/* Writes up to xDataLengthBytes. When not all of them fit, waits up to
 * xTicksToWait for room for all of them (or for a full buffer's worth, if
 * more than that was asked), then writes as many as fit. Returns the bytes
 * written. */
size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer, const void* pvTxData,
                         size_t xDataLengthBytes, TickType_t xTicksToWait);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData,
                                size_t xDataLengthBytes, BaseType_t* pxHigherPriorityTaskWoken);
/* Reads up to xBufferLengthBytes. On an empty buffer waits up to
 * xTicksToWait until the trigger level is reached, then reads what is
 * there (possibly fewer than the trigger level at a timeout). Returns the
 * bytes read. */
size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer, void* pvRxData,
                            size_t xBufferLengthBytes, TickType_t xTicksToWait);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData,
                                   size_t xBufferLengthBytes,
                                   BaseType_t* pxHigherPriorityTaskWoken);
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer);
/* Empties the buffer; refused (pdFAIL) while a task waits on it. */
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer);
/* Changes the trigger level; pdFAIL when above the capacity. */
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel);

/* ------------------------------------------------------------------------ */
/* Software timers                                                           */
/* ------------------------------------------------------------------------ */

/* Timers are run by the kernel's timer task: every start, stop, period
 * change, reset and delete is a command put into the timer task's queue
 * (configTIMER_QUEUE_LENGTH entries) and applied there, in the order sent.
 * Callbacks run in the timer task, one at a time, in expiry order (timers
 * due at the same tick: in the order they were started); they must not
 * block. A period is measured from the tick at which the command was sent
 * (not applied), so a start from a busy system does not drift. The timer
 * task runs at the highest priority, so a command sent by a task is applied
 * before the sending call returns (unless the scheduler is suspended or
 * interrupts are masked); after xTimerDelete() returns that way, the
 * timer's memory is the caller's again. */

/* Creates a dormant timer with a period (> 0) in ticks; uxAutoReload pdTRUE
 * makes it periodic. Returns (TimerHandle_t)pxTimerBuffer. */
TimerHandle_t xTimerCreateStatic(const char* pcTimerName, TickType_t xTimerPeriodInTicks,
                                 UBaseType_t uxAutoReload, void* pvTimerID,
                                 TimerCallbackFunction_t pxCallbackFunction,
                                 StaticTimer_t* pxTimerBuffer);

#define tmrCOMMAND_START ((BaseType_t)1)
#define tmrCOMMAND_RESET ((BaseType_t)2)
#define tmrCOMMAND_STOP ((BaseType_t)3)
#define tmrCOMMAND_CHANGE_PERIOD ((BaseType_t)4)
#define tmrCOMMAND_DELETE ((BaseType_t)5)
#define tmrFIRST_FROM_ISR_COMMAND ((BaseType_t)6)
#define tmrCOMMAND_START_FROM_ISR ((BaseType_t)6)
#define tmrCOMMAND_RESET_FROM_ISR ((BaseType_t)7)
#define tmrCOMMAND_STOP_FROM_ISR ((BaseType_t)8)
#define tmrCOMMAND_CHANGE_PERIOD_FROM_ISR ((BaseType_t)9)

/* Sends a command to the timer task. Task commands wait up to xTicksToWait
 * for room in the command queue; interrupt commands (the _FROM_ISR ids)
 * never wait and report a woken timer task through
 * pxHigherPriorityTaskWoken. xOptionalValue is the new period for
 * CHANGE_PERIOD (which also starts the timer) and is otherwise ignored (the
 * reference tick is taken at the call). Returns pdPASS when the command was
 * queued. */
BaseType_t xTimerGenericCommand(TimerHandle_t xTimer, BaseType_t xCommandID,
                                TickType_t xOptionalValue,
                                BaseType_t* pxHigherPriorityTaskWoken, TickType_t xTicksToWait);
#define xTimerStart(t, ticks) xTimerGenericCommand((t), tmrCOMMAND_START, 0, NULL, (ticks))
#define xTimerStop(t, ticks) xTimerGenericCommand((t), tmrCOMMAND_STOP, 0, NULL, (ticks))
#define xTimerReset(t, ticks) xTimerGenericCommand((t), tmrCOMMAND_RESET, 0, NULL, (ticks))
#define xTimerChangePeriod(t, period, ticks) \
  xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD, (period), NULL, (ticks))
#define xTimerDelete(t, ticks) xTimerGenericCommand((t), tmrCOMMAND_DELETE, 0, NULL, (ticks))
#define xTimerStartFromISR(t, woken) \
  xTimerGenericCommand((t), tmrCOMMAND_START_FROM_ISR, 0, (woken), 0)
#define xTimerStopFromISR(t, woken) \
  xTimerGenericCommand((t), tmrCOMMAND_STOP_FROM_ISR, 0, (woken), 0)
#define xTimerResetFromISR(t, woken) \
  xTimerGenericCommand((t), tmrCOMMAND_RESET_FROM_ISR, 0, (woken), 0)
#define xTimerChangePeriodFromISR(t, period, woken) \
  xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD_FROM_ISR, (period), (woken), 0)

void* pvTimerGetTimerID(TimerHandle_t xTimer);
void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID);
const char* pcTimerGetName(TimerHandle_t xTimer);
TickType_t xTimerGetPeriod(TimerHandle_t xTimer);
/* The tick at which an active timer fires next. */
TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer);
/* pdTRUE while the timer is running, as seen by the timer task (a start
 * still in the command queue does not count yet). */
BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);

/* ------------------------------------------------------------------------ */
/* Critical sections and interrupt masking                                   */
/* ------------------------------------------------------------------------ */

/* Task-level critical section: masks the interrupts that may call the
 * kernel, nests, and defers any task switch to the outermost exit. Not for
 * interrupt context. */
void vPortEnterCritical(void);
void vPortExitCritical(void);
#define taskENTER_CRITICAL() vPortEnterCritical()
#define taskEXIT_CRITICAL() vPortExitCritical()
/* Interrupt-level critical section (also usable by tasks): returns the
 * previous mask, to be handed back to vClearInterruptMask(). */
uint32_t ulSetInterruptMask(void);
void vClearInterruptMask(uint32_t ulNewMaskValue);
#define taskENTER_CRITICAL_FROM_ISR() ulSetInterruptMask()
#define taskEXIT_CRITICAL_FROM_ISR(x) vClearInterruptMask((x))
/* Unconditional mask / unmask, without nesting (start-up code). */
void vPortDisableInterrupts(void);
void vPortEnableInterrupts(void);
#define portDISABLE_INTERRUPTS() vPortDisableInterrupts()
#define portENABLE_INTERRUPTS() vPortEnableInterrupts()
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

/* pdTRUE while executing an interrupt handler. */
BaseType_t xPortIsInsideInterrupt(void);
/* Requests a task switch when the current interrupt ends. */
void vPortYieldFromISR(void);
#define portYIELD_FROM_ISR(x)        \
  do {                               \
    if ((x) != pdFALSE) vPortYieldFromISR(); \
  } while (0)
#define portEND_SWITCHING_ISR(x) portYIELD_FROM_ISR(x)

/* ------------------------------------------------------------------------ */
/* Application hooks (defined by the application)                            */
/* ------------------------------------------------------------------------ */

/* Memory of the idle task (stack at least configMINIMAL_STACK_SIZE words)
 * and of the timer task. Called once each by vTaskStartScheduler(). */
void vApplicationGetIdleTaskMemory(StaticTask_t** ppxIdleTaskTCBBuffer,
                                   StackType_t** ppxIdleTaskStackBuffer,
                                   uint32_t* pulIdleTaskStackSize);
void vApplicationGetTimerTaskMemory(StaticTask_t** ppxTimerTaskTCBBuffer,
                                    StackType_t** ppxTimerTaskStackBuffer,
                                    uint32_t* pulTimerTaskStackSize);

#ifdef __cplusplus
}
#endif

#endif /* VANTREE_LIB_KERNEL_KERNEL_H */
