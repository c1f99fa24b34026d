// Event groups: 24 bits that tasks wait on, any or all, with optional
// clearing of the awaited bits when the wait is satisfied.
#include <string.h>

#include "lib/kernel/kernel_i.h"

using namespace kernel;

namespace {

// Asserts on a null handle or a wrong magic value; vEventGroupDelete zeroes the magic, so any
// later use of a deleted group fails here.
inline KernelEventGroup* check_group(EventGroupHandle_t g) {
  configASSERT(g != nullptr && g->magic == kEventMagic);
  return g;
}

// With bits 0b0101 and wanted 0b0011, "all" is false (bit 1 is missing) and "any" is true (bit 0
// is set).
inline bool satisfied(EventBits_t bits, EventBits_t wanted, bool all) {
  return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Sets bits and releases every waiter whose condition now holds. Returns
// true when one of them should preempt the running task.
bool set_bits(KernelEventGroup* g, EventBits_t bits) {
  configASSERT((bits & ~eventGROUP_USABLE_BITS) == 0);
  g->bits |= bits;
  EventBits_t to_clear = 0;
  bool woken = false;
  // Every waiter is judged against the same bits, because clear-on-exit bits are only gathered
  // here and removed after the loop. Two waiters on one bit are both released.
  KernelListItem* item = g->waiters.head;
  while (item) {
    // The next item is read before wake_task, which may take this item off the waiters list.
    KernelListItem* next = item->next;
    KernelTask* t = item->owner;
    if (satisfied(g->bits, t->event_wait_bits, t->event_wait_all)) {
      // The waiter receives the bits as they were when its condition held, before any
      // clear-on-exit.
      t->event_result = g->bits;
      if (t->event_clear_on_exit) to_clear |= t->event_wait_bits;
      woken |= wake_task(t, WakeReason::Signalled);
    }
    item = next;
  }
  g->bits &= ~to_clear;
  return woken;
}

}  // namespace

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
  configASSERT(!kernel_port_in_isr());
  if (!pxEventGroupBuffer) return nullptr;
  KernelEventGroup* g = reinterpret_cast<KernelEventGroup*>(pxEventGroupBuffer);
  memset(g, 0, sizeof(*g));
  g->magic = kEventMagic;
  list_init(&g->waiters);
  return g;
}

void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
  KernelEventGroup* g = check_group(xEventGroup);
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  configASSERT(list_empty(&g->waiters));
  g->magic = 0;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet) {
  KernelEventGroup* g = check_group(xEventGroup);
  MaskGuard guard;
  // The returned bits already have the woken waiters' clear-on-exit bits removed.
  set_bits(g, uxBitsToSet);
  return g->bits;
}

BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
  KernelEventGroup* g = check_group(xEventGroup);
  MaskGuard guard;
  note_woken(set_bits(g, uxBitsToSet), pxHigherPriorityTaskWoken);
  return pdPASS;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear) {
  KernelEventGroup* g = check_group(xEventGroup);
  configASSERT((uxBitsToClear & ~eventGROUP_USABLE_BITS) == 0);
  MaskGuard guard;
  EventBits_t before = g->bits;
  g->bits &= ~uxBitsToClear;
  return before;
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear) {
  // Runs the task form directly, so the clear takes effect at once rather than being deferred.
  xEventGroupClearBits(xEventGroup, uxBitsToClear);
  return pdPASS;
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
  KernelEventGroup* g = check_group(xEventGroup);
  MaskGuard guard;
  return g->bits;
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToWaitFor,
                                BaseType_t xClearOnExit, BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait) {
  KernelEventGroup* g = check_group(xEventGroup);
  configASSERT(uxBitsToWaitFor != 0 && (uxBitsToWaitFor & ~eventGROUP_USABLE_BITS) == 0);
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  check_may_block(guard, xTicksToWait);
  const bool all = xWaitForAllBits != pdFALSE;
  const bool clear = xClearOnExit != pdFALSE;
  const uint64_t deadline = deadline_after(xTicksToWait);
  KernelTask* me = current();
  // The first pass tests the bits without blocking. Each later pass follows a wake, a timeout or
  // an abort, which is why wake_reason is checked before anything else.
  for (bool waited = false;; waited = true) {
    // set_bits may already have cleared the awaited bits, so re-testing g->bits here could wrongly
    // report a timeout.
    if (waited && me->wake_reason == WakeReason::Signalled) {
      // The setter checked the condition and cleared on our behalf.
      return me->event_result;
    }
    if (satisfied(g->bits, uxBitsToWaitFor, all)) {
      EventBits_t result = g->bits;
      if (clear) g->bits &= ~uxBitsToWaitFor;
      return result;
    }
    // On timeout or abort the current bits are returned uncleared. The caller tells this from
    // success by testing them.
    if (xTicksToWait == 0 || (deadline != kNever && tick_now() >= deadline) ||
        (waited && me->wake_reason == WakeReason::Aborted)) {
      return g->bits;
    }
    // set_bits reads these fields to decide whether to release this task and what to clear.
    me->event_wait_bits = uxBitsToWaitFor;
    me->event_wait_all = all;
    me->event_clear_on_exit = clear;
    block_current(&g->waiters, deadline);
    guard.let_switch();
  }
}

}  // extern "C"
