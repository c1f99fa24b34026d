// Software timers and the timer task that runs them. Every change to a timer
// is a command through the timer task's queue, so timers are only ever
// touched by one task and commands take effect in the order sent.
#include <stddef.h>
#include <string.h>

#include "lib/kernel/kernel_i.h"

using namespace kernel;

namespace {

// One queued request for the timer task. id selects the action, and value is read only by the
// change-period commands.
struct TimerCommand {
  BaseType_t id;
  KernelTimer* timer;
  TickType_t value;
  uint64_t sent_tick;  // periods count from here
};

// Holds the single shared timer state. ready guards the lazy set-up, so the queue and the list are
// built once by whichever caller arrives first.
struct TimerService {
  bool ready;
  StaticQueue_t queue_buffer;
  TimerCommand queue_storage[configTIMER_QUEUE_LENGTH];
  QueueHandle_t queue;
  KernelList active;  // sorted by expiry tick; FIFO among equal ticks
  TaskHandle_t task;
};

TimerService service;

// Does the check and the set-up under the mask, so two callers racing here cannot both build the
// queue.
void ensure_service() {
  MaskGuard guard;
  if (service.ready) return;
  service.queue = xQueueGenericCreateStatic(configTIMER_QUEUE_LENGTH, sizeof(TimerCommand),
                                            reinterpret_cast<uint8_t*>(service.queue_storage),
                                            &service.queue_buffer, queueQUEUE_TYPE_BASE);
  list_init(&service.active);
  service.ready = true;
}

// Asserts that the handle is a live timer. A delete clears magic, so a stale handle trips the
// assert here.
inline KernelTimer* check_timer(TimerHandle_t t) {
  configASSERT(t != nullptr && t->magic == kTimerMagic);
  return t;
}

// Turns a list node back into its timer by subtracting the offset of the node embedded inside
// KernelTimer.
inline KernelTimer* timer_of(KernelListItem* item) {
  return reinterpret_cast<KernelTimer*>(reinterpret_cast<char*>(item) - offsetof(KernelTimer, item));
}

// Mask held.
void arm(KernelTimer* t, uint64_t expiry) {
  // Unlinks first, so re-arming a timer that is already active moves it to its new sorted
  // position.
  list_remove(&t->item);
  t->item.value = expiry;
  list_insert_sorted(&service.active, &t->item);
  t->active = true;
}

void apply(const TimerCommand& c) {
  MaskGuard guard;
  KernelTimer* t = c.timer;
  if (t->magic != kTimerMagic) return;  // deleted after the command was sent
  switch (c.id) {
    case tmrCOMMAND_START:
    case tmrCOMMAND_RESET:
    case tmrCOMMAND_START_FROM_ISR:
    case tmrCOMMAND_RESET_FROM_ISR:
      // Expiry counts from when the command was sent, not from when it is applied. Sent at 1000
      // with a period of 50, it expires at 1050 even if applied at 1020.
      arm(t, c.sent_tick + t->period);
      break;
    case tmrCOMMAND_CHANGE_PERIOD:
    case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
      // Changing the period also restarts the timer, counting from the send tick.
      t->period = c.value;
      arm(t, c.sent_tick + t->period);
      break;
    case tmrCOMMAND_STOP:
    case tmrCOMMAND_STOP_FROM_ISR:
      list_remove(&t->item);
      t->active = false;
      break;
    case tmrCOMMAND_DELETE:
      list_remove(&t->item);
      t->active = false;
      // Clearing magic makes apply drop any commands still queued for this timer, and makes
      // check_timer assert on later calls.
      t->magic = 0;
      break;
    default:
      configASSERT(false);
  }
}

// Runs forever, alternating two steps: fire every due timer, then block on the queue until the
// next expiry or until a command arrives.
void timer_task(void*) {
  for (;;) {
    // Run every timer that is due, earliest first.
    TickType_t wait;
    for (;;) {
      KernelTimer* due = nullptr;
      {
        MaskGuard guard;
        const uint64_t now = tick_now();
        KernelListItem* head = service.active.head;
        // Only the head needs checking, because the list is sorted by expiry.
        if (head && head->value <= now) {
          due = timer_of(head);
          list_remove(head);
          if (due->auto_reload) {
            // Reloads from the old expiry rather than from now, so lateness does not drift. Expiry
            // 1050 with period 50, handled at 1053, re-arms at 1100.
            arm(due, head->value + due->period);
          } else {
            due->active = false;
          }
        } else {
          // The timeout is the ticks left until the head expires. With no timers armed, the task
          // blocks until a command comes.
          wait = head ? (TickType_t)(head->value - now) : portMAX_DELAY;
        }
      }
      if (!due) break;
      // The callback runs outside the mask and after the re-arm, so it can send commands that see
      // the timer's new state.
      due->callback(due);
    }
    TimerCommand command;
    // After one command arrives, the rest are drained without blocking. The outer loop then
    // re-checks for due timers, since applied commands may have changed the head.
    if (xQueueReceive(service.queue, &command, wait) == pdPASS) {
      apply(command);
      while (xQueueReceive(service.queue, &command, 0) == pdPASS) apply(command);
    }
  }
}

}  // namespace

namespace kernel {

// Builds the service first, then creates the task on memory supplied by the application hook.
void timer_create_task() {
  ensure_service();
  StaticTask_t* tcb = nullptr;
  StackType_t* stack = nullptr;
  uint32_t depth = 0;
  vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
  configASSERT(tcb != nullptr && stack != nullptr && depth > 0);
  service.task = xTaskCreateStatic(timer_task, "Timers", depth, nullptr, configTIMER_TASK_PRIORITY,
                                   stack, tcb);
}

// Zeroing clears ready, so the next ensure_service rebuilds the queue and the list.
void timer_reset() { memset(&service, 0, sizeof(service)); }

TaskHandle_t timer_task_handle() { return service.task; }

}  // namespace kernel

extern "C" {

// Fills the caller's buffer in place as a KernelTimer and leaves it stopped. Zeroing first means
// active is false and the list node starts unlinked with expiry 0, until a start command arrives
// through the queue.
TimerHandle_t xTimerCreateStatic(const char* pcTimerName, TickType_t xTimerPeriodInTicks,
                                 UBaseType_t uxAutoReload, void* pvTimerID,
                                 TimerCallbackFunction_t pxCallbackFunction,
                                 StaticTimer_t* pxTimerBuffer) {
  configASSERT(!kernel_port_in_isr());
  configASSERT(xTimerPeriodInTicks > 0);
  configASSERT(pxCallbackFunction != nullptr);
  // A null buffer returns nullptr, after the asserts above have already been checked.
  if (!pxTimerBuffer) return nullptr;
  ensure_service();
  KernelTimer* t = reinterpret_cast<KernelTimer*>(pxTimerBuffer);
  memset(t, 0, sizeof(*t));
  t->magic = kTimerMagic;
  t->name = pcTimerName;
  t->period = xTimerPeriodInTicks;
  t->auto_reload = uxAutoReload != pdFALSE;
  t->id = pvTimerID;
  t->callback = pxCallbackFunction;
  return t;
}

BaseType_t xTimerGenericCommand(TimerHandle_t xTimer, BaseType_t xCommandID,
                                TickType_t xOptionalValue,
                                BaseType_t* pxHigherPriorityTaskWoken, TickType_t xTicksToWait) {
  check_timer(xTimer);
  // The id must lie within the known command range; apply asserts on any value it does not handle.
  configASSERT(xCommandID >= tmrCOMMAND_START && xCommandID <= tmrCOMMAND_CHANGE_PERIOD_FROM_ISR);
  if (xCommandID == tmrCOMMAND_CHANGE_PERIOD || xCommandID == tmrCOMMAND_CHANGE_PERIOD_FROM_ISR) {
    configASSERT(xOptionalValue > 0);
  }
  ensure_service();
  TimerCommand command{xCommandID, xTimer, xOptionalValue, 0};
  bool running;
  {
    MaskGuard guard;
    // The send tick and the scheduler state are read together under the mask.
    command.sent_tick = tick_now();
    running = scheduler_running();
  }
  // Commands from interrupts use the interrupt-context send, which never waits and reports through
  // pxHigherPriorityTaskWoken.
  if (xCommandID >= tmrFIRST_FROM_ISR_COMMAND) {
    return xQueueGenericSendFromISR(service.queue, &command, pxHigherPriorityTaskWoken,
                                    queueSEND_TO_BACK);
  }
  // Before the scheduler runs nobody could make room: never wait then.
  return xQueueGenericSend(service.queue, &command, running ? xTicksToWait : 0, queueSEND_TO_BACK);
}

void* pvTimerGetTimerID(TimerHandle_t xTimer) {
  KernelTimer* t = check_timer(xTimer);
  MaskGuard guard;
  return t->id;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
  KernelTimer* t = check_timer(xTimer);
  MaskGuard guard;
  t->id = pvNewID;
}

const char* pcTimerGetName(TimerHandle_t xTimer) { return check_timer(xTimer)->name; }

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
  KernelTimer* t = check_timer(xTimer);
  MaskGuard guard;
  return t->period;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
  KernelTimer* t = check_timer(xTimer);
  MaskGuard guard;
  // Returns the last armed expiry, cast to TickType_t.
  return (TickType_t)t->item.value;
}

BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
  KernelTimer* t = check_timer(xTimer);
  MaskGuard guard;
  return t->active ? pdTRUE : pdFALSE;
}

// This stays null until timer_create_task has run.
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) { return service.task; }

}  // extern "C"
