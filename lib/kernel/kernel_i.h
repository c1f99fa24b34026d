// Kernel internals shared by the core's source files: control blocks,
// intrusive lists and the scheduler's internal calls. Not a public header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/port.h"

// ---- Intrusive doubly linked lists ------------------------------------------

struct KernelList;

struct KernelListItem {
  KernelListItem* next;
  KernelListItem* prev;
  KernelList* container;  // null when not linked
  KernelTask* owner;
  uint64_t value;  // sort key: wake tick, or inverted priority for wait lists
};

struct KernelList {
  KernelListItem* head;
  KernelListItem* tail;
  UBaseType_t count;
};

namespace kernel {

inline void list_init(KernelList* list) {
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

inline bool list_empty(const KernelList* list) { return list->count == 0; }

inline void list_push_front(KernelList* list, KernelListItem* item) {
  item->prev = nullptr;
  item->next = list->head;
  if (list->head) {
    list->head->prev = item;
  } else {
    list->tail = item;
  }
  list->head = item;
  item->container = list;
  list->count++;
}

inline void list_push_back(KernelList* list, KernelListItem* item) {
  item->next = nullptr;
  item->prev = list->tail;
  if (list->tail) {
    list->tail->next = item;
  } else {
    list->head = item;
  }
  list->tail = item;
  item->container = list;
  list->count++;
}

// Inserts after every item whose value is lower or equal: FIFO among equals.
inline void list_insert_sorted(KernelList* list, KernelListItem* item) {
  KernelListItem* at = list->tail;
  while (at && at->value > item->value) at = at->prev;
  if (!at) {
    item->prev = nullptr;
    item->next = list->head;
    if (list->head) {
      list->head->prev = item;
    } else {
      list->tail = item;
    }
    list->head = item;
  } else {
    item->prev = at;
    item->next = at->next;
    if (at->next) {
      at->next->prev = item;
    } else {
      list->tail = item;
    }
    at->next = item;
  }
  item->container = list;
  list->count++;
}

inline void list_remove(KernelListItem* item) {
  KernelList* list = item->container;
  if (!list) return;
  if (item->prev) {
    item->prev->next = item->next;
  } else {
    list->head = item->next;
  }
  if (item->next) {
    item->next->prev = item->prev;
  } else {
    list->tail = item->prev;
  }
  item->next = nullptr;
  item->prev = nullptr;
  item->container = nullptr;
  list->count--;
}

}  // namespace kernel

// ---- Control blocks ------------------------------------------------------------

enum class TaskState : uint8_t { Ready, Blocked, Suspended, Deleted };
enum class WakeReason : uint8_t { None, Signalled, Timeout, Aborted };
enum class NotifyState : uint8_t { Idle, Waiting, Pending };

struct KernelQueue;

struct KernelTask {
  void* port;  // the port's context slot
  uint32_t magic;
  KernelListItem state_item;  // ready list, delayed list or suspended list
  KernelListItem event_item;  // wait list of an object
  KernelTask* all_next;       // every live task, in creation order
  KernelTask* all_prev;
  StackType_t* stack;
  uint32_t stack_words;
  TaskFunction_t entry;
  void* argument;
  UBaseType_t priority;       // effective priority (base or inherited)
  UBaseType_t base_priority;
  KernelQueue* held_mutexes;  // mutexes this task holds (linked through the queue)
  KernelQueue* waiting_mutex; // the mutex this task is blocked on, if any
  void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
  uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
  NotifyState notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
  TaskState state;
  WakeReason wake_reason;
  bool in_delayed_list;
  // Event-group wait: the bits and mode asked for, and the bits seen when the
  // condition held.
  EventBits_t event_wait_bits;
  EventBits_t event_result;
  bool event_wait_all;
  bool event_clear_on_exit;
  char name[configMAX_TASK_NAME_LEN];
};

struct KernelQueue {
  uint32_t magic;
  uint8_t type;
  uint8_t* storage;
  UBaseType_t length;
  UBaseType_t item_size;
  UBaseType_t count;
  UBaseType_t read_index;
  KernelList senders;    // tasks waiting for room (not used by mutexes)
  KernelList receivers;  // tasks waiting for an item, a count or the mutex
  KernelTask* holder;    // mutexes: the holding task
  UBaseType_t recursion; // recursive mutexes: takes by the holder
  KernelQueue* next_held;
};

struct KernelEventGroup {
  uint32_t magic;
  EventBits_t bits;
  KernelList waiters;
};

struct KernelStreamBuffer {
  uint32_t magic;
  uint8_t* storage;
  size_t size;  // bytes of storage; holds size - 1
  size_t head;  // read position
  size_t tail;  // write position
  size_t trigger;
  KernelList readers;
  KernelList writers;
  StreamBufferCallbackFunction_t send_done;
  StreamBufferCallbackFunction_t receive_done;
};

struct KernelTimer {
  uint32_t magic;
  const char* name;
  TickType_t period;
  bool auto_reload;
  bool active;
  void* id;
  TimerCallbackFunction_t callback;
  KernelListItem item;  // in the active list, sorted by expiry tick
};

static_assert(sizeof(KernelTask) <= sizeof(StaticTask_t), "StaticTask_t too small");
static_assert(sizeof(KernelQueue) <= sizeof(StaticQueue_t), "StaticQueue_t too small");
static_assert(sizeof(KernelEventGroup) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");
static_assert(sizeof(KernelStreamBuffer) <= sizeof(StaticStreamBuffer_t), "StaticStreamBuffer_t too small");
static_assert(sizeof(KernelTimer) <= sizeof(StaticTimer_t), "StaticTimer_t too small");
static_assert(alignof(KernelTask) <= alignof(StaticTask_t), "StaticTask_t misaligned");
static_assert(alignof(KernelTimer) <= alignof(StaticTimer_t), "StaticTimer_t misaligned");

namespace kernel {

constexpr uint32_t kTaskMagic = 0x5441534bu;   // "TASK"
constexpr uint32_t kQueueMagic = 0x51554555u;  // "QUEU"
constexpr uint32_t kEventMagic = 0x45564e54u;  // "EVNT"
constexpr uint32_t kStreamMagic = 0x53545242u; // "STRB"
constexpr uint32_t kTimerMagic = 0x544d5253u;  // "TMRS"
constexpr uint64_t kNever = UINT64_MAX;

// The interrupt mask as a scope. Every core operation runs inside one.
class MaskGuard {
 public:
  MaskGuard() : saved_(kernel_port_mask()) {}
  ~MaskGuard() { kernel_port_unmask(saved_); }
  MaskGuard(const MaskGuard&) = delete;
  MaskGuard& operator=(const MaskGuard&) = delete;
  // True when the caller already had interrupts masked (it may not block).
  bool nested() const { return saved_ != 0; }
  // Lets a pending task switch happen, then masks again: the blocking step.
  void let_switch() {
    kernel_port_unmask(saved_);
    saved_ = kernel_port_mask();
  }

 private:
  uint32_t saved_;
};

// ---- Scheduler internals (task.cpp); all need the mask held ----------------

KernelTask* current();
uint64_t tick_now();
bool scheduler_running();
// Absolute wake tick for a timeout given now (kNever for portMAX_DELAY).
uint64_t deadline_after(TickType_t ticks);
// Takes the running task off the ready list and blocks it on wait_list
// (may be null) until wake_tick (kNever: no timeout), then requests a switch.
// The caller then calls MaskGuard::let_switch() and re-checks its condition.
void block_current(KernelList* wait_list, uint64_t wake_tick);
// Ends a task's wait (taken off the wait list and the delayed list) and makes
// it ready. Returns true when it should preempt the running task; then, in
// task context, a switch has been requested, and in interrupt context the
// caller reports it through its woken flag.
bool wake_task(KernelTask* task, WakeReason reason);
// Wakes the first task of a wait list, if any; same result as wake_task.
bool wake_first(KernelList* wait_list);
// Inverted priority key used by wait lists (highest priority first).
inline uint64_t wait_key(UBaseType_t priority) { return (uint64_t)(configMAX_PRIORITIES - 1 - priority); }
// Reports a woken higher-priority task from interrupt context.
void note_woken(bool woken, BaseType_t* higher_priority_task_woken);
// Recomputes a task's effective priority from its base priority and the
// waiters of the mutexes it holds; follows chains of mutex holders.
void update_priority(KernelTask* task);
// Asserts that the caller may block now.
void check_may_block(const MaskGuard& guard, TickType_t ticks);

// Timer task (timer.cpp).
void timer_create_task();
void timer_reset();
TaskHandle_t timer_task_handle();

}  // namespace kernel
