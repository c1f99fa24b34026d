// Queues and what is built on them: binary and counting semaphores, mutexes
// (with priority inheritance) and recursive mutexes.
#include <string.h>

#include "lib/kernel/kernel_i.h"

using namespace kernel;

namespace {

// Every entry point checks its handle here, and vQueueDelete zeroes magic, so any later use of a
// deleted queue fails this assert.
inline KernelQueue* check_queue(QueueHandle_t q) {
  configASSERT(q != nullptr && q->magic == kQueueMagic);
  return q;
}

// Mutexes track ownership in holder and recursion. Their count is 1 while free and 0 while held,
// and they carry no item storage.
inline bool is_mutex(const KernelQueue* q) {
  return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// deadline_after gives an absolute 64-bit tick, and kNever (from portMAX_DELAY) does not expire. A
// deadline of 105 has passed once tick_now() reaches 105.
inline bool deadline_passed(uint64_t deadline) {
  return deadline != kNever && tick_now() >= deadline;
}

// One more wait is allowed: not a poll, not run out, not aborted.
inline bool may_wait_more(TickType_t ticks, uint64_t deadline) {
  // A poll (ticks 0) fails here before any blocking. Aborted is set by xTaskAbortDelay or
  // vTaskSuspend on a blocked task and ends the caller's retry loop.
  return ticks != 0 && !deadline_passed(deadline) && current()->wake_reason != WakeReason::Aborted;
}

// The ring holds count items starting at read_index. The back slot is (read_index + count) %
// length, and the front slot is the one before read_index. Example: length 4, read_index 0, count
// 2: send to back writes slot 2, send to front moves read_index to 3 and writes there. Semaphores
// have item_size 0, so only count moves.
void copy_in(KernelQueue* q, const void* item, BaseType_t position) {
  if (position == queueOVERWRITE && q->count == q->length) {
    // Length-1 queue holding an item: replace it.
    if (q->item_size) memcpy(q->storage + q->read_index * q->item_size, item, q->item_size);
    return;
  }
  if (position == queueSEND_TO_FRONT) {
    q->read_index = (q->read_index + q->length - 1) % q->length;
    if (q->item_size) memcpy(q->storage + q->read_index * q->item_size, item, q->item_size);
  } else {
    UBaseType_t write = (q->read_index + q->count) % q->length;
    if (q->item_size) memcpy(q->storage + write * q->item_size, item, q->item_size);
  }
  q->count++;
}

// buffer may be null for semaphore takes. With remove false (a peek), read_index and count are
// left unchanged.
void copy_out(KernelQueue* q, void* buffer, bool remove) {
  if (q->item_size && buffer) memcpy(buffer, q->storage + q->read_index * q->item_size, q->item_size);
  if (remove) {
    q->read_index = (q->read_index + 1) % q->length;
    q->count--;
  }
}

// The mutex goes on the front of the task's held list. update_priority walks that list to find the
// highest waiter over every mutex the task holds.
void link_held(KernelQueue* q, KernelTask* t) {
  q->holder = t;
  q->next_held = t->held_mutexes;
  t->held_mutexes = q;
}

// The walk uses a pointer-to-pointer, so removing the list head needs no special case. A mutex
// without a holder is left unchanged.
void unlink_held(KernelQueue* q) {
  KernelTask* t = q->holder;
  if (!t) return;
  for (KernelQueue** at = &t->held_mutexes; *at; at = &(*at)->next_held) {
    if (*at == q) {
      *at = q->next_held;
      break;
    }
  }
  q->next_held = nullptr;
  q->holder = nullptr;
}

// Gives a mutex away: to the highest-priority waiter directly, so nobody can
// take it in between, or back to free.
void release_mutex(KernelQueue* q) {
  // The old holder is saved before unlinking so its priority can be recomputed once q is off its
  // held list.
  KernelTask* old_holder = q->holder;
  unlink_held(q);
  q->recursion = 0;
  if (!list_empty(&q->receivers)) {
    // The receivers head is taken as the top waiter in wait_key order. It becomes the holder while
    // still blocked, and count stays 0, so the mutex is never seen free.
    KernelTask* next = q->receivers.head->owner;
    link_held(q, next);
    q->recursion = 1;
    q->count = 0;
    next->waiting_mutex = nullptr;
    wake_task(next, WakeReason::Signalled);
    // The new holder may inherit from the waiters that remain on q.
    update_priority(next);
  } else {
    q->count = 1;
  }
  // This runs after unlink_held, so any priority the old holder inherited through q's waiters is
  // dropped. Example: a holder at base 1 raised to 3 by a waiter returns to 1.
  update_priority(old_holder);
}

BaseType_t take_mutex(KernelQueue* q, TickType_t ticks, bool recursive) {
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  KernelTask* me = current();
  configASSERT(me != nullptr);
  // For a recursive mutex, a take by its holder only adds depth. xQueueGiveMutexRecursive releases
  // the mutex when the depth falls back to zero.
  if (recursive && q->holder == me) {
    q->recursion++;
    return pdPASS;
  }
  check_may_block(guard, ticks);
  // Waiting for ever on a mutex the caller holds can only deadlock.
  configASSERT(!(q->holder == me && ticks == portMAX_DELAY));
  const uint64_t deadline = deadline_after(ticks);
  // A stale Aborted from an earlier call would otherwise end this wait at the first may_wait_more.
  me->wake_reason = WakeReason::None;
  bool waited = false;
  for (;;) {
    if (q->holder == nullptr) {
      link_held(q, me);
      q->recursion = 1;
      q->count = 0;
      return pdPASS;
    }
    // release_mutex makes a woken waiter the holder before it runs, so it returns here seeing
    // holder == me rather than a free mutex.
    if (waited && q->holder == me) return pdPASS;  // handed over by the giver
    if (!may_wait_more(ticks, deadline)) return pdFAIL;
    KernelTask* holder = q->holder;
    // waiting_mutex lets update_priority pass inheritance on from this task, and lets wake_task
    // recompute the holder if this wait ends by timeout or abort.
    me->waiting_mutex = q;
    block_current(&q->receivers, deadline);
    // Example: a holder at priority 1 with this task waiting at 3 runs at 3 until it gives the
    // mutex.
    update_priority(holder);  // the holder inherits our priority
    waited = true;
    // A wake only makes the task ready, so the loop checks the mutex state again. A timeout or
    // abort ends it through may_wait_more.
    guard.let_switch();
  }
}

// The queue is built in place inside the caller's StaticQueue_t. The memset zeroes count,
// read_index, holder, recursion and the held-list link. The asserts run before the null-buffer
// check.
KernelQueue* create(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                    StaticQueue_t* buffer, uint8_t type) {
  configASSERT(length > 0);
  configASSERT(item_size == 0 || storage != nullptr);
  configASSERT(type <= queueQUEUE_TYPE_RECURSIVE_MUTEX);
  if (!buffer) return nullptr;
  KernelQueue* q = reinterpret_cast<KernelQueue*>(buffer);
  memset(q, 0, sizeof(*q));
  q->magic = kQueueMagic;
  q->type = type;
  q->storage = storage;
  q->length = length;
  q->item_size = item_size;
  list_init(&q->senders);
  list_init(&q->receivers);
  return q;
}

}  // namespace

extern "C" {

QueueHandle_t xQueueGenericCreateStatic(UBaseType_t uxQueueLength, UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        uint8_t ucQueueType) {
  configASSERT(!kernel_port_in_isr());
  return create(uxQueueLength, uxItemSize, pucQueueStorage, pxStaticQueue, ucQueueType);
}

QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
  configASSERT(ucQueueType == queueQUEUE_TYPE_MUTEX || ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX);
  configASSERT(!kernel_port_in_isr());
  KernelQueue* q = create(1, 0, nullptr, pxStaticQueue, ucQueueType);
  // A new mutex starts free (count 1); a take sets count to 0.
  if (q) q->count = 1;
  return q;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t uxMaxCount, UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue) {
  configASSERT(uxMaxCount > 0 && uxInitialCount <= uxMaxCount);
  configASSERT(!kernel_port_in_isr());
  // The length is the maximum count and items have size 0. Example: max 5, initial 2: two takes
  // succeed at once, and a give at count 5 reports errQUEUE_FULL or waits.
  KernelQueue* q =
      create(uxMaxCount, 0, nullptr, pxStaticQueue, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
  if (q) q->count = uxInitialCount;
  return q;
}

// This empties the ring and wakes every blocked sender so each retries against the empty queue.
// Blocked receivers stay blocked, and the second parameter is ignored.
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(!is_mutex(q));
  MaskGuard guard;
  q->count = 0;
  q->read_index = 0;
  while (!list_empty(&q->senders)) wake_first(&q->senders);
  return pdPASS;
}

void vQueueDelete(QueueHandle_t xQueue) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  // Deletion requires that no task waits. For a mutex, q leaves its holder's held list so
  // update_priority no longer walks into it.
  configASSERT(list_empty(&q->senders) && list_empty(&q->receivers));
  if (is_mutex(q)) unlink_held(q);
  q->magic = 0;
}

BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* pvItemToQueue,
                             TickType_t xTicksToWait, BaseType_t xCopyPosition) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(pvItemToQueue != nullptr || q->item_size == 0);
  configASSERT(xCopyPosition != queueOVERWRITE || q->length == 1);
  configASSERT(!kernel_port_in_isr());
  // A mutex give does not block and ignores the item and xTicksToWait. Giving a free mutex returns
  // pdFAIL.
  if (is_mutex(q)) {
    // The give of a mutex: only by its holder.
    MaskGuard guard;
    if (q->holder == nullptr) return pdFAIL;
    configASSERT(q->holder == current());
    release_mutex(q);
    return pdPASS;
  }
  MaskGuard guard;
  check_may_block(guard, xTicksToWait);
  const uint64_t deadline = deadline_after(xTicksToWait);
  if (current()) current()->wake_reason = WakeReason::None;
  for (;;) {
    // queueOVERWRITE succeeds even when full, so it does not block.
    if (q->count < q->length || xCopyPosition == queueOVERWRITE) {
      copy_in(q, pvItemToQueue, xCopyPosition);
      // One receiver is woken per item; it checks count again in its own loop.
      wake_first(&q->receivers);
      return pdPASS;
    }
    if (!may_wait_more(xTicksToWait, deadline)) return errQUEUE_FULL;
    block_current(&q->senders, deadline);
    guard.let_switch();
  }
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* pvItemToQueue,
                                    BaseType_t* pxHigherPriorityTaskWoken,
                                    BaseType_t xCopyPosition) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(!is_mutex(q));
  configASSERT(pvItemToQueue != nullptr || q->item_size == 0);
  configASSERT(xCopyPosition != queueOVERWRITE || q->length == 1);
  MaskGuard guard;
  // This call does not block. note_woken only sets the flag to pdTRUE, so callers must clear it
  // beforehand.
  if (q->count >= q->length && xCopyPosition != queueOVERWRITE) return errQUEUE_FULL;
  copy_in(q, pvItemToQueue, xCopyPosition);
  note_woken(wake_first(&q->receivers), pxHigherPriorityTaskWoken);
  return pdPASS;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(q->item_size == 0);
  return xQueueGenericSendFromISR(xQueue, nullptr, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

static BaseType_t receive(KernelQueue* q, void* buffer, TickType_t ticks, bool remove) {
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  check_may_block(guard, ticks);
  const uint64_t deadline = deadline_after(ticks);
  if (current()) current()->wake_reason = WakeReason::None;
  for (;;) {
    // A peek passes the wake to the next receiver. Otherwise a second blocked reader could sit
    // waiting while an item is in the queue.
    if (q->count > 0) {
      copy_out(q, buffer, remove);
      if (remove) {
        wake_first(&q->senders);
      } else {
        // A peek leaves the item for the next reader.
        wake_first(&q->receivers);
      }
      return pdPASS;
    }
    if (!may_wait_more(ticks, deadline)) return errQUEUE_EMPTY;
    block_current(&q->receivers, deadline);
    guard.let_switch();
  }
}

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(!is_mutex(q));
  configASSERT(pvBuffer != nullptr || q->item_size == 0);
  return receive(q, pvBuffer, xTicksToWait, true);
}

BaseType_t xQueuePeek(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(!is_mutex(q));
  configASSERT(pvBuffer != nullptr || q->item_size == 0);
  return receive(q, pvBuffer, xTicksToWait, false);
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer,
                                BaseType_t* pxHigherPriorityTaskWoken) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(!is_mutex(q));
  configASSERT(pvBuffer != nullptr || q->item_size == 0);
  MaskGuard guard;
  if (q->count == 0) return errQUEUE_EMPTY;
  copy_out(q, pvBuffer, true);
  note_woken(wake_first(&q->senders), pxHigherPriorityTaskWoken);
  return pdPASS;
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
  KernelQueue* q = check_queue(xQueue);
  configASSERT(q->item_size == 0);
  // Binary and counting semaphores are zero-size receives. Plain mutexes go to take_mutex, and
  // recursive ones must use xQueueTakeMutexRecursive.
  if (is_mutex(q)) {
    configASSERT(q->type == queueQUEUE_TYPE_MUTEX);
    return take_mutex(q, xTicksToWait, false);
  }
  return receive(q, nullptr, xTicksToWait, true);
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
  KernelQueue* q = check_queue(xMutex);
  configASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
  return take_mutex(q, xTicksToWait, true);
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
  KernelQueue* q = check_queue(xMutex);
  configASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  if (q->holder == nullptr || q->holder != current()) return pdFAIL;
  // Example: take, take, give leaves recursion at 1 with the mutex still held; the second give
  // releases it.
  if (--q->recursion == 0) release_mutex(q);
  return pdPASS;
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
  KernelQueue* q = check_queue(xSemaphore);
  MaskGuard guard;
  // A non-mutex queue reports no holder.
  return is_mutex(q) ? q->holder : nullptr;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
  return xQueueGetMutexHolder(xSemaphore);
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue) {
  KernelQueue* q = check_queue(xQueue);
  MaskGuard guard;
  return q->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue) { return uxQueueMessagesWaiting(xQueue); }

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue) {
  KernelQueue* q = check_queue(xQueue);
  MaskGuard guard;
  // For a semaphore, this is how many gives fit before the count reaches its maximum.
  return q->length - q->count;
}

}  // extern "C"
