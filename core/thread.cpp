/*
 * Runs each thread as a kernel task built from memory the thread object owns: the task control
 * block is the object's first member, so the object's address is its task handle, and a task-local
 * storage slot maps a task back to its object. tarn_thread_start creates the task on
 * tarn_thread_body, which publishes the object in that slot, runs the callback, reports the heap
 * balance when tracing, flushes buffered output, posts itself on the scrub queue and suspends.
 * tarn_thread_scrub, looping in the Init thread, deletes that task, reports Stopped and clears
 * run_pending, which tarn_thread_join polls for. tarn_thread_init must create the queue before any
 * thread reaches the end of its body. Thread flags live in their own notification index and are
 * only consumed when a wait is satisfied.
 */
#include "core/thread.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_heap.h"
#include "core/message_queue.h"
#include "core/string.h"
#include "lib/kernel/kernel.h"
#include "targets/include/tarn_hal_memory.h"

#include <stdlib.h>
#include <string.h>

#define TAG "TarnThread"

// Task-local storage slot that holds a task's TarnThread.
#define TARN_THREAD_TLS_INDEX 1
// Task notification index that carries thread flags.
#define TARN_THREAD_FLAGS_INDEX 1
// Bit 31 of a flag word is reserved for error codes.
#define TARN_THREAD_FLAGS_INVALID_BITS 0x80000000U

// Finished threads queue here until Init deletes them; the put waits forever, so with 8 pointers
// already queued a finishing thread blocks until Init takes one.
#define TARN_THREAD_SCRUB_QUEUE_SIZE 8
// How often join looks at the state, in ticks.
#define TARN_THREAD_JOIN_POLL_TICKS 2
// Grace period before the heap balance of a finished thread is read: lets
// frees the thread handed to other threads settle.
#define TARN_THREAD_HEAP_BALANCE_DELAY_MS 33

typedef void (*TarnThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*TarnThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

// Output is collected in buffer and handed over in one piece by tarn_thread_flush_output: to
// write_callback with context, or to the log transport when no callback is set.
typedef struct {
    TarnThreadStdoutWriteCallback write_callback;
    TarnString* buffer;
    void* context;
} TarnThreadStdout;

typedef struct {
    TarnThreadStdinReadCallback read_callback;
    TarnString* unread_buffer;
    void* context;
} TarnThreadStdin;

struct TarnThread {
    // First member: the kernel task handle of the thread is its own address.
    StaticTask_t container;
    StackType_t* stack_buffer;

    // Written by the starter (Starting), by the task itself (Running, Stopping) and by Init
    // (Stopped); volatile so the polling loop in join rereads it each time.
    volatile TarnThreadState state;
    // From start until the Stopped callback has returned: join waits for
    // this rather than for the state, which is written before the callback.
    volatile bool run_pending;
    // Holds the callback's result; readable through tarn_thread_get_return_code only once Stopped.
    int32_t ret;

    TarnThreadCallback callback;
    void* context;

    TarnThreadStateCallback state_callback;
    void* state_context;

    TarnThreadSignalCallback signal_callback;
    void* signal_context;

    // Both are heap copies owned by the object; tarn_thread_free and the setters free them. appid
    // is always set by tarn_thread_init_common, name may stay null.
    char* name;
    char* appid;

    TarnThreadPriority priority;

    // In bytes; the kernel is given stack_size / sizeof(StackType_t) words.
    size_t stack_size;
    // Allocation balance measured at the end of a traced run; stays zero for untraced threads
    // because the object starts zeroed.
    size_t heap_size;

    TarnThreadStdout output;
    TarnThreadStdin input;

    // Service objects come from the pool: they cannot be freed, joined or given a new stack, and
    // their callback must not return.
    bool is_service;
    bool heap_trace_enabled;
};

// task_of, the check after xTaskCreateStatic and tarn_thread_get_id all rely on the object and its
// task handle sharing one address.
static_assert(offsetof(TarnThread, container) == 0);

namespace {

TarnMessageQueue* tarn_thread_scrub_queue = nullptr;

TaskHandle_t task_of(TarnThread* thread) {
    return (TaskHandle_t)&thread->container;
}

// The TarnThread of a kernel task; null for the kernel's own tasks.
TarnThread* thread_of(TaskHandle_t task) {
    // Passing null reads the slot of the calling task; the kernel's idle and timer tasks never set
    // it.
    return (TarnThread*)pvTaskGetThreadLocalStoragePointer(task, TARN_THREAD_TLS_INDEX);
}

// Before the scheduler runs there is no current task, so callers use this before asking the kernel
// which task is running.
bool scheduler_started() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

// Null stays null, so a setter can clear a name or application id.
char* copy_or_null(const char* text) {
    return text ? strdup(text) : nullptr;
}

// The state is stored before the callback runs, so the callback reads the new state; join
// therefore cannot rely on Stopped alone and also waits for run_pending.
void tarn_thread_set_state(TarnThread* thread, TarnThreadState state) {
    thread->state = state;
    if(thread->state_callback) {
        thread->state_callback(thread, state, thread->state_context);
    }
}

// What every allocation path does: string buffers, inherited application
// id, default priority and heap tracing.
void tarn_thread_init_common(TarnThread* thread) {
    thread->output.buffer = tarn_string_alloc();
    thread->input.unread_buffer = tarn_string_alloc();

    TarnThread* parent = nullptr;
    // Threads made before the scheduler starts belong to "driver"; later ones inherit the caller's
    // id, or "unknown" when the caller is no TarnThread or has none.
    if(!scheduler_started()) {
        thread->appid = strdup("driver");
    } else {
        parent = tarn_thread_get_current();
        thread->appid = strdup(parent && parent->appid ? parent->appid : "unknown");
    }

    thread->priority = TarnThreadPriorityNormal;

    // Tree mode traces a thread only when its creator is traced, so tracing passes to descendants;
    // with no parent (before the scheduler) it stays off.
    switch(tarn_hal_memory_get_heap_track_mode()) {
    case TarnHalMemoryHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    case TarnHalMemoryHeapTrackModeTree:
        thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

// Hands over the whole buffer at once; the reset afterwards also releases the heap block, so an
// idle thread keeps only the inline form.
void tarn_thread_flush_output(TarnThread* thread) {
    size_t size = tarn_string_size(thread->output.buffer);
    if(size == 0) return;
    const char* data = tarn_string_get_cstr(thread->output.buffer);
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        tarn_log_tx((const uint8_t*)data, size);
    }
    tarn_string_reset(thread->output.buffer);
}

// Entry of every kernel task created here.
void tarn_thread_body(void* context) {
    tarn_check(context);
    TarnThread* thread = (TarnThread*)context;

    // The object is published in the slot before anything else, so thread_of and
    // tarn_thread_get_current work inside the callback; the slot must still be unset.
    tarn_check(pvTaskGetThreadLocalStoragePointer(nullptr, TARN_THREAD_TLS_INDEX) == nullptr);
    vTaskSetThreadLocalStoragePointer(nullptr, TARN_THREAD_TLS_INDEX, thread);

    tarn_check(thread->state == TarnThreadStateStarting);
    tarn_thread_set_state(thread, TarnThreadStateRunning);

    TaskHandle_t task = task_of(thread);
    // Tracing is switched with the scheduler suspended, so no other task runs while the heap
    // module's trace state changes.
    if(thread->heap_trace_enabled) {
        vTaskSuspendAll();
        memmgr_heap_enable_thread_trace((TarnThreadId)task);
        xTaskResumeAll();
    }

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) {
        tarn_crash("Service threads MUST NOT return");
    }

    // A nonzero balance is logged as an error: a thread that allocates 64 bytes and never frees
    // them reports 64.
    if(thread->heap_trace_enabled) {
        tarn_delay_ms(TARN_THREAD_HEAP_BALANCE_DELAY_MS);
        vTaskSuspendAll();
        thread->heap_size = memmgr_heap_get_thread_memory((TarnThreadId)task);
        xTaskResumeAll();
        const char* name = thread->name ? thread->name : "Thread";
        if(thread->heap_size != 0) {
            TARN_LOG_E(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        } else {
            TARN_LOG_I(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        }
        vTaskSuspendAll();
        memmgr_heap_disable_thread_trace((TarnThreadId)task);
        xTaskResumeAll();
    }

    // Setters all require Stopped, so nothing but this task can have changed Running meanwhile.
    tarn_check(thread->state == TarnThreadStateRunning);

    // Flushed before Stopping is reported, so a state callback never sees a stopping thread with
    // text still buffered.
    tarn_thread_flush_output(thread);

    tarn_thread_set_state(thread, TarnThreadStateStopping);

    // From here on the Init thread owns the kernel task: it deletes it and
    // reports the thread Stopped.
    tarn_check(tarn_message_queue_put(tarn_thread_scrub_queue, &thread, TarnWaitForever) == TarnStatusOk);
    // Init deletes this task while it is suspended; reaching the next line means the task was
    // resumed by someone else.
    vTaskSuspend(nullptr);
    tarn_crash("You are doing it wrong");
}

} // namespace

// Must be called once, before the first thread finishes: tarn_thread_body posts on this queue
// unconditionally.
void tarn_thread_init(void) {
    tarn_check(tarn_thread_scrub_queue == nullptr);
    tarn_thread_scrub_queue = tarn_message_queue_alloc(TARN_THREAD_SCRUB_QUEUE_SIZE, sizeof(TarnThread*));
}

void tarn_thread_scrub(void) {
    tarn_check(tarn_thread_scrub_queue);
    for(;;) {
        TarnThread* thread = nullptr;
        tarn_check(tarn_message_queue_get(tarn_thread_scrub_queue, &thread, TarnWaitForever) == TarnStatusOk);
        tarn_check(thread);

        TaskHandle_t task = task_of(thread);
        // The slot is read before the task goes away: once deleted, its
        // control block is plain memory again.
        tarn_check(thread_of(task) == thread);
        // The task was created statically, so deleting it releases nothing of the object; its
        // container and stack stay with the owner.
        vTaskDelete(task);

        // The Stopped callback runs here, in Init, not in the finished thread.
        tarn_thread_set_state(thread, TarnThreadStateStopped);
        // A callback that started the thread again has begun a new run, and
        // that run is still pending. After this store the owner may free
        // the object: it is not touched again here.
        if(thread->state == TarnThreadStateStopped) thread->run_pending = false;
    }
}

// calloc leaves state at 0 (Stopped) and every pointer null; a stack must still be set before
// tarn_thread_start.
TarnThread* tarn_thread_alloc(void) {
    TarnThread* thread = (TarnThread*)calloc(1, sizeof(TarnThread));
    tarn_thread_init_common(thread);
    return thread;
}

TarnThread* tarn_thread_alloc_ex(const char* name, size_t stack_size, TarnThreadCallback callback, void* context) {
    TarnThread* thread = tarn_thread_alloc();
    tarn_thread_set_name(thread, name);
    tarn_thread_set_stack_size(thread, stack_size);
    tarn_thread_set_callback(thread, callback);
    tarn_thread_set_context(thread, context);
    return thread;
}

TarnThread*
    tarn_thread_alloc_service(const char* name, size_t stack_size, TarnThreadCallback callback, void* context) {
    // Stack rules are checked here because tarn_thread_set_stack_size refuses service threads.
    tarn_check(stack_size > 0 && stack_size <= TARN_THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);

    // Service threads live for the whole run: object and stack come from
    // the pool and are never given back.
    TarnThread* thread = (TarnThread*)memmgr_alloc_from_pool(sizeof(TarnThread));
    // Zeroing gives the same starting point as calloc: Stopped and all pointers null.
    memset((void*)thread, 0, sizeof(TarnThread));
    tarn_thread_init_common(thread);
    thread->stack_buffer = (StackType_t*)memmgr_alloc_from_pool(stack_size);
    thread->stack_size = stack_size;
    thread->is_service = true;

    tarn_thread_set_name(thread, name);
    tarn_thread_set_callback(thread, callback);
    tarn_thread_set_context(thread, context);
    return thread;
}

// Only a Stopped, non-service thread; join first so Init has finished with the object.
void tarn_thread_free(TarnThread* thread) {
    tarn_check(thread);
    tarn_check(!thread->is_service);
    tarn_check(thread->state == TarnThreadStateStopped);

    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    tarn_string_free(thread->output.buffer);
    tarn_string_free(thread->input.unread_buffer);
    free(thread);
}

void tarn_thread_set_name(TarnThread* thread, const char* name) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    free(thread->name);
    thread->name = copy_or_null(name);
}

void tarn_thread_set_appid(TarnThread* thread, const char* appid) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    free(thread->appid);
    thread->appid = copy_or_null(appid);
}

void tarn_thread_set_stack_size(TarnThread* thread, size_t stack_size) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    tarn_check(stack_size > 0);
    tarn_check(stack_size <= TARN_THREAD_STACK_SIZE_MAX);
    tarn_check(stack_size % 4 == 0);
    tarn_check(!thread->is_service);

    // The old stack is freed and a new one allocated even for the same size; the new stack is not
    // cleared.
    free(thread->stack_buffer);
    thread->stack_buffer = (StackType_t*)malloc(stack_size);
    thread->stack_size = stack_size;
}

void tarn_thread_set_callback(TarnThread* thread, TarnThreadCallback callback) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    thread->callback = callback;
}

void tarn_thread_set_context(TarnThread* thread, void* context) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    thread->context = context;
}

void tarn_thread_set_priority(TarnThread* thread, TarnThreadPriority priority) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    // Any value from 0 to 31 passes, not only the named priorities.
    tarn_check((uint32_t)priority <= TarnThreadPriorityIsr);
    thread->priority = priority;
}

void tarn_thread_set_state_callback(TarnThread* thread, TarnThreadStateCallback callback) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    thread->state_callback = callback;
}

void tarn_thread_set_state_context(TarnThread* thread, void* context) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    thread->state_context = context;
}

void tarn_thread_set_signal_callback(TarnThread* thread, TarnThreadSignalCallback callback, void* context) {
    tarn_check(thread);
    // The running thread may change its own signal handler; others must wait until it is Stopped.
    tarn_check(thread->state == TarnThreadStateStopped || thread == tarn_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

TarnThreadSignalCallback tarn_thread_get_signal_callback(const TarnThread* thread) {
    tarn_check(thread);
    return thread->signal_callback;
}

void* tarn_thread_get_signal_context(const TarnThread* thread) {
    tarn_check(thread);
    return thread->signal_context;
}

TarnThreadState tarn_thread_get_state(const TarnThread* thread) {
    tarn_check(thread);
    return thread->state;
}

int32_t tarn_thread_get_return_code(const TarnThread* thread) {
    tarn_check(thread);
    tarn_check(thread->state == TarnThreadStateStopped);
    return thread->ret;
}

TarnThreadId tarn_thread_get_id(const TarnThread* thread) {
    tarn_check(thread);
    return (TarnThreadId)thread;
}

void tarn_thread_start(TarnThread* thread) {
    tarn_check(thread);
    tarn_check(thread->callback);
    tarn_check(thread->state == TarnThreadStateStopped);
    tarn_check(thread->stack_size);
    tarn_check(thread->stack_buffer);

    // run_pending is raised before the state leaves Stopped, so a join in between never sees
    // Stopped with nothing pending; a restart from the Stopped callback leaves it raised, because
    // scrub then finds the state no longer Stopped.
    thread->run_pending = true;
    tarn_thread_set_state(thread, TarnThreadStateStarting);

    // The kernel uses the object's own stack and container, so nothing is allocated here; 4096
    // bytes with a 4-byte StackType_t give 1024 words.
    TaskHandle_t task = xTaskCreateStatic(
        tarn_thread_body,
        thread->name,
        (uint32_t)(thread->stack_size / sizeof(StackType_t)),
        thread,
        thread->priority,
        thread->stack_buffer,
        &thread->container);
    tarn_check(task == task_of(thread));
}

bool tarn_thread_join(TarnThread* thread) {
    tarn_check(thread);
    tarn_check(!thread->is_service);
    // A thread cannot join itself: it would poll its own state for ever.
    tarn_check(thread != tarn_thread_get_current());

    // Returns only when the state is Stopped and scrub has cleared run_pending after the Stopped
    // callback, so the caller may then free or restart the object.
    while(thread->state != TarnThreadStateStopped || thread->run_pending) {
        tarn_delay_tick(TARN_THREAD_JOIN_POLL_TICKS);
    }
    return true;
}

TarnThread* tarn_thread_get_current(void) {
    if(!scheduler_started()) return nullptr;
    return thread_of(nullptr);
}

// The raw kernel handle, also for tasks that are no TarnThread.
TarnThreadId tarn_thread_get_current_id(void) {
    return (TarnThreadId)xTaskGetCurrentTaskHandle();
}

const char* tarn_thread_get_appid(TarnThreadId thread_id) {
    // Interrupts and tasks without a TarnThread in the slot are reported as "system".
    if(xPortIsInsideInterrupt() || thread_id == nullptr) return "system";
    TarnThread* thread = thread_of((TaskHandle_t)thread_id);
    if(thread == nullptr || thread->appid == nullptr) return "system";
    return thread->appid;
}

const char* tarn_thread_get_name(TarnThreadId thread_id) {
    if(thread_id == nullptr) return nullptr;
    TarnThread* thread = thread_of((TaskHandle_t)thread_id);
    return thread ? thread->name : nullptr;
}

void tarn_thread_set_current_priority(TarnThreadPriority priority) {
    tarn_check((uint32_t)priority <= TarnThreadPriorityIsr);
    vTaskPrioritySet(nullptr, priority);
}

void tarn_thread_yield(void) {
    tarn_check(!xPortIsInsideInterrupt());
    taskYIELD();
}

uint32_t tarn_thread_flags_set(TarnThreadId thread_id, uint32_t flags) {
    // Bit 31 is rejected so a returned value with bit 31 set can only be an error code.
    if(thread_id == nullptr || (flags & TARN_THREAD_FLAGS_INVALID_BITS)) return TarnFlagErrorParameter;

    TaskHandle_t task = (TaskHandle_t)thread_id;
    uint32_t previous = 0;
    if(xPortIsInsideInterrupt()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(task, TARN_THREAD_FLAGS_INDEX, flags, eSetBits, &previous, &woken);
        // Switches tasks on interrupt exit when the notification woke a task of higher priority.
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, TARN_THREAD_FLAGS_INDEX, flags, eSetBits, &previous);
    }
    // The value after setting: previous 0x1 with flags 0x4 gives 0x5.
    return previous | flags;
}

uint32_t tarn_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(xPortIsInsideInterrupt()) return TarnFlagErrorISR;
    if(flags & TARN_THREAD_FLAGS_INVALID_BITS) return TarnFlagErrorParameter;

    const bool wait_all = options & TarnFlagWaitAll;
    const bool clear = !(options & TarnFlagNoClear);

    // The flags stay in the notification value until a wait is satisfied,
    // so bits that arrive one by one accumulate, and an unsatisfied wait
    // (timeout) takes nothing away from the next one.
    TimeOut_t time_out;
    vTaskSetTimeOutState(&time_out);
    TickType_t remaining = timeout;
    for(;;) {
        // A clear mask of 0 reads the value without consuming any bit.
        uint32_t value = ulTaskGenericNotifyValueClear(nullptr, TARN_THREAD_FLAGS_INDEX, 0);
        // With flags 0x3 and value 0x1, an any-wait is satisfied and a wait-all is not.
        const bool satisfied = wait_all ? (value & flags) == flags : (value & flags) != 0;
        if(satisfied) {
            if(clear) {
                // Clears only the requested bits and returns the value before clearing: value 0x7,
                // flags 0x3 returns 0x7 and leaves 0x4.
                value = ulTaskGenericNotifyValueClear(nullptr, TARN_THREAD_FLAGS_INDEX, flags);
            }
            return value;
        }
        // A timeout of 0 is a poll: an unsatisfied poll reports a resource error, not a timeout.
        if(timeout == 0) return TarnFlagErrorResource;
        // Updates remaining to what is left of the original timeout, so repeated wake-ups by
        // unrelated bits do not lengthen the wait.
        if(xTaskCheckForTimeOut(&time_out, &remaining) != pdFALSE) return TarnFlagErrorTimeout;
        // Sleeps until the next set (or the end of the remaining time); a
        // set that came in since the value was read is still pending, so
        // this returns at once.
        xTaskGenericNotifyWait(TARN_THREAD_FLAGS_INDEX, 0, 0, nullptr, remaining);
    }
}
