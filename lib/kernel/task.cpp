// Tasks and the scheduler: ready lists, delays, the tick, suspension,
// deletion, priorities (with inheritance), notifications and task-local
// storage. Port-independent; every operation runs with interrupts masked.
#include <string.h>

#include "lib/kernel/kernel_i.h"

namespace kernel {
namespace {

// Every word of a new stack gets this value; uxTaskGetStackHighWaterMark counts the words that
// still hold it.
constexpr StackType_t kStackFill = 0xA5A5A5A5u;

// There is one FIFO ready list per priority. ready_bits has bit p set while ready[p] is non-empty:
// add_ready sets it and unlink_state clears it. The running task stays in its ready list, and
// kernel_core_switch_context picks the head of the highest one.
struct Scheduler {
  KernelList ready[configMAX_PRIORITIES];
  uint32_t ready_bits;
  KernelList delayed;    // sorted by wake tick
  KernelList suspended;
  KernelTask* current;
  KernelTask* all_head;
  KernelTask* all_tail;
  UBaseType_t task_count;
  // The 64-bit count keeps deadlines from wrapping; TickType_t results are truncated views of it.
  uint64_t ticks;
  uint64_t pended_ticks;  // ticks that arrived while suspended
  // Nesting depth of vTaskSuspendAll. While it is non-zero, ticks are pended and switches are only
  // recorded.
  UBaseType_t suspend_depth;
  // A switch recorded while suspended or in an interrupt. switch_due and process_tick honour it,
  // and kernel_core_switch_context clears it.
  bool yield_pending;
  bool running;
  KernelTask* idle;
};

// Zero is a valid empty state (empty lists, nothing running), so the
// scheduler is ready before any constructor runs.
Scheduler s;

void reset_scheduler() {
  // kernel_core_reset uses this between host test runs; the lists are re-initialised after
  // zeroing.
  memset(&s, 0, sizeof(s));
  for (auto& list : s.ready) list_init(&list);
  list_init(&s.delayed);
  list_init(&s.suspended);
}

inline KernelTask* task_or_current(TaskHandle_t handle) {
  // A null handle means the calling task. vTaskDelete zeroes magic, so a deleted handle fails this
  // assert.
  KernelTask* t = handle ? handle : s.current;
  configASSERT(t != nullptr && t->magic == kTaskMagic);
  return t;
}

inline UBaseType_t highest_ready() {
  // Example: ready_bits 0b1010 gives 31 - clz = 3. With no bits set it returns 0, so callers test
  // ready_bits first.
  return s.ready_bits ? (UBaseType_t)(31 - __builtin_clz(s.ready_bits)) : 0;
}

void add_ready(KernelTask* t, bool front = false) {
  t->state = TaskState::Ready;
  // front is used for the running task on a priority change so it keeps its place at the head.
  if (front) {
    list_push_front(&s.ready[t->priority], &t->state_item);
  } else {
    list_push_back(&s.ready[t->priority], &t->state_item);
  }
  s.ready_bits |= 1u << t->priority;
}

// Takes the task off whatever list its state item is in.
void unlink_state(KernelTask* t) {
  // container is null when the state item is in no list. The ready bit is cleared only when the
  // list lies within s.ready and is now empty.
  KernelList* list = t->state_item.container;
  if (!list) return;
  list_remove(&t->state_item);
  if (list >= &s.ready[0] && list < &s.ready[configMAX_PRIORITIES] && list_empty(list)) {
    s.ready_bits &= ~(1u << (list - &s.ready[0]));
  }
  // The delayed list is one of the lists handled above, so this flag is kept in step here.
  t->in_delayed_list = false;
}

void request_switch() {
  // While suspended, the switch is only recorded for xTaskResumeAll. In an interrupt it is
  // recorded and also requested, and the port performs it once the interrupt ends.
  if (s.suspend_depth > 0 || kernel_port_in_isr()) {
    s.yield_pending = true;
    if (kernel_port_in_isr()) kernel_port_request_switch();
  } else {
    kernel_port_request_switch();
  }
}

bool switch_due() {
  // Before any task is current, any ready task is enough. A current task that blocked, was
  // suspended or was deleted must be switched out.
  if (!s.current) return s.ready_bits != 0;
  if (s.yield_pending) return true;
  if (s.current->state != TaskState::Ready) return true;
  return s.ready_bits && highest_ready() > s.current->priority;
}

void set_effective_priority(KernelTask* t, UBaseType_t priority) {
  if (t->priority == priority) return;
  // A ready task moves between ready lists. A blocked task is re-sorted within its wait list so
  // wake_first and release_mutex still take the waiter at the head of the new order.
  if (t->state == TaskState::Ready) {
    unlink_state(t);
    t->priority = priority;
    add_ready(t, t == s.current);
  } else {
    t->priority = priority;
    if (t->event_item.container) {
      KernelList* list = t->event_item.container;
      list_remove(&t->event_item);
      t->event_item.value = wait_key(priority);
      list_insert_sorted(list, &t->event_item);
    }
  }
}

bool process_tick() {
  s.ticks++;
  bool need = false;
  // The delayed list is sorted by wake tick, so the scan stops at the first future entry. Example:
  // at tick 10 with entries 9, 10, 12, the first two wake.
  while (!list_empty(&s.delayed) && s.delayed.head->value <= s.ticks) {
    need |= wake_task(s.delayed.head->owner, WakeReason::Timeout);
  }
  if (s.current && s.current->state == TaskState::Ready) {
    if (s.ready_bits && highest_ready() > s.current->priority) {
      need = true;
    } else if (configUSE_TIME_SLICING && s.ready[s.current->priority].count > 1) {
      // Time slice over: the running task goes behind its equals.
      unlink_state(s.current);
      add_ready(s.current);
      need = true;
    }
  }
  if (s.yield_pending) need = true;
  return need;
}

void task_trampoline(void* argument) {
  // The port calls this with the control block that create_task passed as the argument.
  KernelTask* t = static_cast<KernelTask*>(argument);
  t->entry(t->argument);
  // A task function must not return; it deletes itself instead.
  configASSERT(false);
  vTaskDelete(nullptr);
}

void idle_task(void*) {
  for (;;) {
    TickType_t expected;
    bool others;
    {
      MaskGuard guard;
      // idle itself sits in ready[0], so a count above 1 means another priority-0 task is ready.
      // Yielding to it avoids sleeping in kernel_port_idle while it waits.
      others = s.ready[0].count > 1;
      expected = kernel_core_ticks_to_next_timeout();
    }
    if (others) {
      vPortYield();
    } else {
      kernel_port_idle(expected);
    }
  }
}

KernelTask* create_task(TaskFunction_t code, const char* name, uint32_t depth, void* parameters,
                        UBaseType_t priority, StackType_t* stack, StaticTask_t* buffer) {
  configASSERT(code != nullptr);
  configASSERT(priority < configMAX_PRIORITIES);
  configASSERT(depth > 0);
  if (!stack || !buffer) return nullptr;
  KernelTask* t = reinterpret_cast<KernelTask*>(buffer);
  memset(t, 0, sizeof(*t));
  t->magic = kTaskMagic;
  t->state_item.owner = t;
  t->event_item.owner = t;
  t->stack = stack;
  t->stack_words = depth;
  // The stack is filled before kernel_port_task_create, so anything the port places on it is not
  // overwritten afterwards.
  for (uint32_t i = 0; i < depth; i++) stack[i] = kStackFill;
  t->entry = code;
  t->argument = parameters;
  t->priority = priority;
  t->base_priority = priority;
  // A null name leaves the zeroed name from the memset; longer names are cut to
  // configMAX_TASK_NAME_LEN - 1 characters.
  if (name) {
    strncpy(t->name, name, configMAX_TASK_NAME_LEN - 1);
    t->name[configMAX_TASK_NAME_LEN - 1] = '\0';
  }
  kernel_port_task_create(&t->port, stack, depth, task_trampoline, t);
  MaskGuard guard;
  t->all_prev = s.all_tail;
  if (s.all_tail) {
    s.all_tail->all_next = t;
  } else {
    s.all_head = t;
  }
  s.all_tail = t;
  s.task_count++;
  add_ready(t);
  // Only a strictly higher priority preempts; an equal-priority task waits for a slice or a yield.
  if (s.running && s.current && priority > s.current->priority) request_switch();
  return t;
}

}  // namespace

// ---- Internal calls -----------------------------------------------------------

KernelTask* current() { return s.current; }
uint64_t tick_now() { return s.ticks; }
bool scheduler_running() { return s.running; }

uint64_t deadline_after(TickType_t ticks) {
  // Example: at tick 100 a wait of 5 gives 105, and process_tick wakes the task when ticks reach
  // 105.
  if (ticks == portMAX_DELAY) return kNever;
  return s.ticks + ticks;
}

// A timed wait places the task on two lists at once: event_item in wait_list by wait_key and
// state_item in the delayed list by wake tick. wake_task takes it off both. A null wait_list is a
// plain delay. The switch is only requested; it takes effect when the caller's mask ends.
void block_current(KernelList* wait_list, uint64_t wake_tick) {
  KernelTask* t = s.current;
  unlink_state(t);
  t->state = TaskState::Blocked;
  t->wake_reason = WakeReason::None;
  if (wait_list) {
    t->event_item.value = wait_key(t->priority);
    list_insert_sorted(wait_list, &t->event_item);
  }
  if (wake_tick != kNever) {
    t->state_item.value = wake_tick;
    list_insert_sorted(&s.delayed, &t->state_item);
    t->in_delayed_list = true;
  }
  request_switch();
}

bool wake_task(KernelTask* t, WakeReason reason) {
  // The same path serves signal, timeout and abort. Only a Blocked task is made ready.
  list_remove(&t->event_item);
  if (t->in_delayed_list) unlink_state(t);
  t->wake_reason = reason;
  if (t->state == TaskState::Blocked) add_ready(t);
  KernelQueue* mutex = t->waiting_mutex;
  t->waiting_mutex = nullptr;
  // A waiter leaving by timeout or abort no longer counts for inheritance, so its mutex holder is
  // recomputed.
  if (mutex && mutex->holder && mutex->holder != t) update_priority(mutex->holder);
  bool preempt = s.running && s.current && t->state == TaskState::Ready &&
                 t->priority > s.current->priority;
  if (preempt) request_switch();
  // True only when the woken task outranks the running one; FromISR callers pass this through
  // note_woken.
  return preempt;
}

bool wake_first(KernelList* wait_list) {
  if (list_empty(wait_list)) return false;
  return wake_task(wait_list->head->owner, WakeReason::Signalled);
}

void note_woken(bool woken, BaseType_t* higher_priority_task_woken) {
  if (woken && higher_priority_task_woken) *higher_priority_task_woken = pdTRUE;
}

void update_priority(KernelTask* t) {
  // The effective priority is the base priority raised to the head waiter of each held mutex. The
  // loop follows the chain through waiting_mutex, ends at the first unchanged priority and is
  // bounded by configMAX_PRIORITIES steps. Example: A(1) holds M1, B(2) holds M2 and waits on M1,
  // C(3) waits on M2. update_priority(B) raises B to 3, then A to 3.
  for (int depth = 0; t && depth < configMAX_PRIORITIES; depth++) {
    UBaseType_t priority = t->base_priority;
    for (KernelQueue* m = t->held_mutexes; m; m = m->next_held) {
      if (!list_empty(&m->receivers)) {
        UBaseType_t waiter = m->receivers.head->owner->priority;
        if (waiter > priority) priority = waiter;
      }
    }
    if (priority == t->priority) break;
    set_effective_priority(t, priority);
    // The change travels to the holder of the mutex this task waits for.
    t = t->waiting_mutex ? t->waiting_mutex->holder : nullptr;
  }
  // This is not requested in interrupt context; there, callers report through their woken flag.
  if (s.running && switch_due() && !kernel_port_in_isr()) request_switch();
}

void check_may_block(const MaskGuard& guard, TickType_t ticks) {
  // A poll is allowed anywhere. A real wait needs the outermost mask, no scheduler suspension and
  // a running current task, or the requested switch could not happen.
  if (ticks == 0) return;
  configASSERT(!kernel_port_in_isr());
  configASSERT(!guard.nested());
  configASSERT(s.suspend_depth == 0);
  configASSERT(s.running && s.current != nullptr);
}

}  // namespace kernel

using namespace kernel;

// ---- Port interface: what the core offers -------------------------------------

extern "C" {

TaskHandle_t kernel_core_current(void) { return s.current; }

void** kernel_core_port_slot(TaskHandle_t task) { return &task->port; }

void kernel_core_switch_context(void) {
  // While suspended the current task keeps running and the switch stays recorded. After the start,
  // the idle task keeps ready_bits non-zero.
  if (s.suspend_depth > 0) {
    s.yield_pending = true;
    return;
  }
  s.yield_pending = false;
  configASSERT(s.ready_bits != 0);
  s.current = s.ready[highest_ready()].head->owner;
}

bool kernel_core_tick(void) {
  // Ticks pended here are replayed one at a time by xTaskResumeAll.
  if (s.suspend_depth > 0) {
    s.pended_ticks++;
    return false;
  }
  return process_tick();
}

TickType_t kernel_core_ticks_to_next_timeout(void) {
  if (list_empty(&s.delayed)) return portMAX_DELAY;
  uint64_t wake = s.delayed.head->value;
  // An overdue head rounds up to 1, and a distant one is clamped to portMAX_DELAY - 1 so that
  // portMAX_DELAY keeps meaning no timeout. Example: tick 100 with the head at 103 gives 3.
  if (wake <= s.ticks) return 1;
  uint64_t n = wake - s.ticks;
  return n >= portMAX_DELAY ? portMAX_DELAY - 1 : (TickType_t)n;
}

bool kernel_core_skip_ticks(TickType_t n) {
  configASSERT(n >= 1);
  if (s.suspend_depth > 0) {
    s.pended_ticks += n;
    return false;
  }
  // Example: tick 100 and n 5 requires no wake before 105. Ticks move to 104, then process_tick
  // makes 105 and wakes what is due there.
  configASSERT(list_empty(&s.delayed) || s.delayed.head->value >= s.ticks + n);
  s.ticks += n - 1;
  return process_tick();
}

bool kernel_core_switch_due(void) { return switch_due(); }

bool kernel_core_scheduler_suspended(void) { return s.suspend_depth > 0; }

bool kernel_core_is_system_task(TaskHandle_t task) {
  return task != nullptr && (task == s.idle || task == timer_task_handle());
}

const char* kernel_core_task_name(TaskHandle_t task) { return task ? task->name : ""; }

void kernel_core_reset(void) {
  reset_scheduler();
  timer_reset();
}

// ---- Scheduler ------------------------------------------------------------------

void vTaskStartScheduler(void) {
  configASSERT(!s.running);
  StaticTask_t* tcb = nullptr;
  StackType_t* stack = nullptr;
  uint32_t depth = 0;
  vApplicationGetIdleTaskMemory(&tcb, &stack, &depth);
  configASSERT(tcb != nullptr && stack != nullptr && depth > 0);
  // The priority-0 idle task keeps at least one task ready for kernel_core_switch_context.
  s.idle = create_task(idle_task, "IDLE", depth, nullptr, 0, stack, tcb);
  timer_create_task();
  {
    MaskGuard guard;
    s.running = true;
    // With current cleared, switch_context picks the highest ready task as the first one the port
    // resumes.
    s.current = nullptr;
    kernel_core_switch_context();
  }
  // This returns only after kernel_port_end_scheduler.
  kernel_port_start_scheduler();
  MaskGuard guard;
  s.running = false;
}

void vTaskEndScheduler(void) { kernel_port_end_scheduler(); }

BaseType_t xTaskGetSchedulerState(void) {
  MaskGuard guard;
  if (!s.running) return taskSCHEDULER_NOT_STARTED;
  return s.suspend_depth > 0 ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

void vTaskSuspendAll(void) {
  MaskGuard guard;
  s.suspend_depth++;
}

BaseType_t xTaskResumeAll(void) {
  MaskGuard guard;
  configASSERT(s.suspend_depth > 0);
  if (--s.suspend_depth > 0) return pdFALSE;
  // Pended ticks are replayed one by one so each delayed task wakes at its own tick; a switch owed
  // by any of them is kept in yield_pending.
  while (s.pended_ticks > 0) {
    s.pended_ticks--;
    if (process_tick()) s.yield_pending = true;
  }
  if (s.running && s.current && switch_due()) {
    kernel_port_request_switch();
    // pdTRUE tells the caller that a switch was requested.
    return pdTRUE;
  }
  return pdFALSE;
}

TickType_t xTaskGetTickCount(void) {
  MaskGuard guard;
  // The 64-bit count is cut to TickType_t, so callers see it wrap.
  return (TickType_t)s.ticks;
}

TickType_t xTaskGetTickCountFromISR(void) {
  MaskGuard guard;
  return (TickType_t)s.ticks;
}

// ---- Tasks -----------------------------------------------------------------------

TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, uint32_t ulStackDepth,
                               void* pvParameters, UBaseType_t uxPriority,
                               StackType_t* puxStackBuffer, StaticTask_t* pxTaskBuffer) {
  configASSERT(!kernel_port_in_isr());
  return create_task(pxTaskCode, pcName, ulStackDepth, pvParameters, uxPriority, puxStackBuffer,
                     pxTaskBuffer);
}

void vTaskDelete(TaskHandle_t xTaskToDelete) {
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  KernelTask* t = task_or_current(xTaskToDelete);
  // Deleting the running task counts as self-deletion only after the start; before it, no context
  // is running.
  const bool self = (t == s.current) && s.running;
  configASSERT(t != s.idle);
  unlink_state(t);
  list_remove(&t->event_item);
  if (t->waiting_mutex) {
    KernelQueue* mutex = t->waiting_mutex;
    t->waiting_mutex = nullptr;
    // The event item was removed above, so this task no longer counts as a waiter when its mutex
    // holder is recomputed.
    if (mutex->holder) update_priority(mutex->holder);
  }
  // Mutexes it holds stay taken; the list through them is dropped so the
  // control block can be reused.
  for (KernelQueue* m = t->held_mutexes; m;) {
    KernelQueue* next = m->next_held;
    m->next_held = nullptr;
    m = next;
  }
  t->held_mutexes = nullptr;
  if (t->all_prev) {
    t->all_prev->all_next = t->all_next;
  } else {
    s.all_head = t->all_next;
  }
  if (t->all_next) {
    t->all_next->all_prev = t->all_prev;
  } else {
    s.all_tail = t->all_prev;
  }
  s.task_count--;
  t->state = TaskState::Deleted;
  // The cleared magic makes later use of this handle assert in task_or_current.
  t->magic = 0;
  if (self) {
    // Self-deletion needs the outermost mask and no suspension so the switch happens when the
    // guard ends.
    configASSERT(!guard.nested() && s.suspend_depth == 0);
    kernel_port_task_delete(&t->port, true);
    request_switch();
    // The switch at the end of the guard never comes back here.
  } else {
    kernel_port_task_delete(&t->port, false);
  }
}

void vTaskDelay(TickType_t xTicksToDelay) {
  // A zero delay is a yield to equal-priority tasks.
  if (xTicksToDelay == 0) {
    vPortYield();
    return;
  }
  MaskGuard guard;
  check_may_block(guard, xTicksToDelay);
  block_current(nullptr, deadline_after(xTicksToDelay));
  guard.let_switch();
}

BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement) {
  configASSERT(pxPreviousWakeTime != nullptr && xTimeIncrement > 0);
  MaskGuard guard;
  // The stored TickType_t wake time is widened to 64 bits by subtracting its wrapped distance from
  // the current tick. Example: tick 1000, previous 990, increment 20 blocks until 1010 and stores
  // 1010. With increment 5 the wake is 995, already past, so it returns pdFALSE without blocking.
  uint64_t previous = s.ticks - (TickType_t)((TickType_t)s.ticks - *pxPreviousWakeTime);
  uint64_t wake = previous + xTimeIncrement;
  *pxPreviousWakeTime = (TickType_t)wake;
  if (wake <= s.ticks) return pdFALSE;
  // Passing 1 forces the same checks as any real wait.
  check_may_block(guard, 1);
  block_current(nullptr, wake);
  guard.let_switch();
  return pdTRUE;
}

void vPortYield(void) {
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  if (!s.running || !s.current) return;
  KernelTask* t = s.current;
  if (t->state == TaskState::Ready) {
    // Moving to the back of its ready list lets an equal-priority task at the head run next.
    unlink_state(t);
    add_ready(t);
  }
  request_switch();
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) {
  MaskGuard guard;
  return task_or_current(xTask)->priority;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask) { return uxTaskPriorityGet(xTask); }

void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
  configASSERT(uxNewPriority < configMAX_PRIORITIES);
  MaskGuard guard;
  KernelTask* t = task_or_current(xTask);
  // Only the base priority is set; update_priority then keeps any higher inherited priority until
  // the mutex is given.
  t->base_priority = uxNewPriority;
  UBaseType_t old = t->priority;
  update_priority(t);
  if (t->priority == old && s.running && switch_due()) request_switch();
}

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
  MaskGuard guard;
  KernelTask* t = task_or_current(xTaskToSuspend);
  if (t->state == TaskState::Suspended) return;
  // wake_task with Aborted takes the task off its wait and delayed lists; it is then moved to the
  // suspended list.
  if (t->state == TaskState::Blocked) {
    // Taken off its wait: the call it was blocked in fails when resumed.
    wake_task(t, WakeReason::Aborted);
  }
  unlink_state(t);
  t->state = TaskState::Suspended;
  list_push_back(&s.suspended, &t->state_item);
  if (t == s.current && s.running) {
    configASSERT(!guard.nested() && s.suspend_depth == 0);
    request_switch();
  }
}

void vTaskResume(TaskHandle_t xTaskToResume) {
  MaskGuard guard;
  KernelTask* t = task_or_current(xTaskToResume);
  // Suspended tasks return to the back of their ready list; resuming the caller itself is ignored.
  if (t->state != TaskState::Suspended || t == s.current) return;
  unlink_state(t);
  add_ready(t);
  if (s.running && s.current && t->priority > s.current->priority) request_switch();
}

BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
  MaskGuard guard;
  KernelTask* t = task_or_current(xTaskToResume);
  if (t->state != TaskState::Suspended) return pdFALSE;
  unlink_state(t);
  add_ready(t);
  bool woken = s.running && s.current && t->priority > s.current->priority;
  // No switch is requested here; it is carried by yield_pending and the pdTRUE result.
  if (woken) s.yield_pending = true;
  return woken ? pdTRUE : pdFALSE;
}

BaseType_t xTaskAbortDelay(TaskHandle_t xTask) {
  MaskGuard guard;
  KernelTask* t = task_or_current(xTask);
  if (t->state != TaskState::Blocked) return pdFAIL;
  // The woken task's wait loop sees Aborted and returns failure instead of retrying.
  wake_task(t, WakeReason::Aborted);
  return pdPASS;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
  MaskGuard guard;
  return s.current;
}

TaskHandle_t xTaskGetIdleTaskHandle(void) { return s.idle; }

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
  MaskGuard guard;
  return task_or_current(xTaskToQuery)->name;
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
  MaskGuard guard;
  // Deleted tasks are recognised by their cleared magic, so a handle whose storage was reused may
  // read differently.
  if (!xTask || xTask->magic != kTaskMagic) return eDeleted;
  if (xTask == s.current && s.running) return eRunning;
  switch (xTask->state) {
    case TaskState::Ready: return eReady;
    case TaskState::Blocked: return eBlocked;
    case TaskState::Suspended: return eSuspended;
    case TaskState::Deleted: return eDeleted;
  }
  return eInvalid;
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
  MaskGuard guard;
  return s.task_count;
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
  KernelTask* t;
  {
    MaskGuard guard;
    t = task_or_current(xTask);
  }
  // The stack grows down: untouched fill words remain at the low end.
  UBaseType_t free_words = 0;
  while (free_words < t->stack_words && t->stack[free_words] == kStackFill) free_words++;
  return free_words;
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
  configASSERT(xIndex >= 0 && xIndex < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
  MaskGuard guard;
  task_or_current(xTaskToSet)->tls[xIndex] = pvValue;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
  configASSERT(xIndex >= 0 && xIndex < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
  MaskGuard guard;
  return task_or_current(xTaskToQuery)->tls[xIndex];
}

void vTaskSetTimeOutState(TimeOut_t* pxTimeOut) {
  configASSERT(pxTimeOut != nullptr);
  MaskGuard guard;
  // The 64-bit tick is split into its high half and its low TickType_t half.
  pxTimeOut->xOverflowCount = (BaseType_t)(s.ticks >> 32);
  pxTimeOut->xTimeOnEntering = (TickType_t)s.ticks;
}

BaseType_t xTaskCheckForTimeOut(TimeOut_t* pxTimeOut, TickType_t* pxTicksToWait) {
  configASSERT(pxTimeOut != nullptr && pxTicksToWait != nullptr);
  MaskGuard guard;
  if (*pxTicksToWait == portMAX_DELAY) return pdFALSE;
  // Example: entered at 100 with a wait of 50. At 130 the wait becomes 20 and the entry restarts
  // at 130; at 150 it becomes 0 and pdTRUE is returned.
  uint64_t start = ((uint64_t)(uint32_t)pxTimeOut->xOverflowCount << 32) | pxTimeOut->xTimeOnEntering;
  uint64_t elapsed = s.ticks - start;
  if (elapsed >= *pxTicksToWait) {
    *pxTicksToWait = 0;
    return pdTRUE;
  }
  *pxTicksToWait -= (TickType_t)elapsed;
  pxTimeOut->xOverflowCount = (BaseType_t)(s.ticks >> 32);
  pxTimeOut->xTimeOnEntering = (TickType_t)s.ticks;
  return pdFALSE;
}

// ---- Notifications -----------------------------------------------------------------

namespace {

BaseType_t notify(KernelTask* t, UBaseType_t index, uint32_t value, eNotifyAction action,
                  uint32_t* previous, bool* woken) {
  configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  // previous gets the value before this action changes it.
  if (previous) *previous = t->notify_value[index];
  NotifyState before = t->notify_state[index];
  switch (action) {
    case eNoAction:
      break;
    case eSetBits:
      t->notify_value[index] |= value;
      break;
    case eIncrement:
      t->notify_value[index]++;
      break;
    case eSetValueWithOverwrite:
      t->notify_value[index] = value;
      break;
    case eSetValueWithoutOverwrite:
      // An unread notification is not overwritten and is reported as pdFAIL.
      if (before == NotifyState::Pending) return pdFAIL;
      t->notify_value[index] = value;
      break;
    default:
      configASSERT(false);
  }
  t->notify_state[index] = NotifyState::Pending;
  *woken = false;
  // Only a task blocked in a notify wait (Waiting) is woken; otherwise the Pending state waits for
  // its next wait call.
  if (before == NotifyState::Waiting && t->state == TaskState::Blocked) {
    *woken = wake_task(t, WakeReason::Signalled);
  }
  return pdPASS;
}

}  // namespace

BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                              uint32_t ulValue, eNotifyAction eAction,
                              uint32_t* pulPreviousNotificationValue) {
  MaskGuard guard;
  KernelTask* t = task_or_current(xTaskToNotify);
  bool woken;
  // No woken flag is needed from a task, because wake_task requests the switch itself.
  return notify(t, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &woken);
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
  MaskGuard guard;
  configASSERT(xTaskToNotify != nullptr && xTaskToNotify->magic == kTaskMagic);
  bool woken = false;
  BaseType_t result =
      notify(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &woken);
  note_woken(woken, pxHigherPriorityTaskWoken);
  return result;
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken) {
  xTaskGenericNotifyFromISR(xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr,
                            pxHigherPriorityTaskWoken);
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait) {
  configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  MaskGuard guard;
  check_may_block(guard, xTicksToWait);
  KernelTask* t = s.current;
  configASSERT(t != nullptr);
  const UBaseType_t i = uxIndexToWaitOn;
  // A notification already pending skips the entry clear and the wait.
  if (t->notify_state[i] != NotifyState::Pending) {
    t->notify_value[i] &= ~ulBitsToClearOnEntry;
    const uint64_t deadline = deadline_after(xTicksToWait);
    while (t->notify_state[i] != NotifyState::Pending && xTicksToWait != 0 &&
           t->wake_reason != WakeReason::Aborted && (deadline == kNever || s.ticks < deadline)) {
      t->notify_state[i] = NotifyState::Waiting;
      block_current(nullptr, deadline);
      guard.let_switch();
    }
  }
  if (pulNotificationValue) *pulNotificationValue = t->notify_value[i];
  const bool received = t->notify_state[i] == NotifyState::Pending;
  // Bits are cleared on exit only when a notification arrived; the state returns to Idle either
  // way.
  if (received) t->notify_value[i] &= ~ulBitsToClearOnExit;
  t->notify_state[i] = NotifyState::Idle;
  t->wake_reason = WakeReason::None;
  return received ? pdTRUE : pdFALSE;
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait) {
  configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  MaskGuard guard;
  check_may_block(guard, xTicksToWait);
  KernelTask* t = s.current;
  const UBaseType_t i = uxIndexToWaitOn;
  const uint64_t deadline = deadline_after(xTicksToWait);
  t->wake_reason = WakeReason::None;
  // The wait continues until the value is non-zero, the timeout passes or an abort arrives.
  while (t->notify_value[i] == 0 && xTicksToWait != 0 && t->wake_reason != WakeReason::Aborted &&
         (deadline == kNever || s.ticks < deadline)) {
    t->notify_state[i] = NotifyState::Waiting;
    block_current(nullptr, deadline);
    guard.let_switch();
  }
  uint32_t value = t->notify_value[i];
  // The value before the take is returned. Example: with value 3 and no clear, 3 is returned and 2
  // is left; on timeout it returns 0.
  if (value != 0) t->notify_value[i] = xClearCountOnExit ? 0 : value - 1;
  t->notify_state[i] = NotifyState::Idle;
  t->wake_reason = WakeReason::None;
  return value;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
  configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  MaskGuard guard;
  KernelTask* t = task_or_current(xTask);
  if (t->notify_state[uxIndexToClear] != NotifyState::Pending) return pdFALSE;
  t->notify_state[uxIndexToClear] = NotifyState::Idle;
  return pdTRUE;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear) {
  configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
  MaskGuard guard;
  KernelTask* t = task_or_current(xTask);
  uint32_t before = t->notify_value[uxIndexToClear];
  // The bits held before clearing are returned.
  t->notify_value[uxIndexToClear] &= ~ulBitsToClear;
  return before;
}

// ---- Critical sections (forwarded to the port) -------------------------------------

void vPortEnterCritical(void) {
  // Interrupts use ulSetInterruptMask instead of this nesting task-level section.
  configASSERT(!kernel_port_in_isr());
  kernel_port_critical_enter();
}
void vPortExitCritical(void) { kernel_port_critical_exit(); }
uint32_t ulSetInterruptMask(void) { return kernel_port_mask(); }
void vClearInterruptMask(uint32_t ulNewMaskValue) { kernel_port_unmask(ulNewMaskValue); }
void vPortDisableInterrupts(void) { kernel_port_disable_interrupts(); }
void vPortEnableInterrupts(void) { kernel_port_enable_interrupts(); }
BaseType_t xPortIsInsideInterrupt(void) { return kernel_port_in_isr() ? pdTRUE : pdFALSE; }
// The switch is requested directly; from an interrupt the port runs it when the interrupt ends.
void vPortYieldFromISR(void) { kernel_port_request_switch(); }

}  // extern "C"
