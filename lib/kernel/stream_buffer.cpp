// Stream buffers: a byte ring between one writer and one reader, with a
// trigger level that decides when a waiting reader is woken.
#include <string.h>

#include "lib/kernel/kernel_i.h"

using namespace kernel;

namespace {

inline KernelStreamBuffer* check_buffer(StreamBufferHandle_t sb) {
  // vStreamBufferDelete zeroes magic, so a deleted buffer fails this assert.
  configASSERT(sb != nullptr && sb->magic == kStreamMagic);
  return sb;
}

// One byte stays unused so that head == tail means empty, never full. A size-8 buffer holds at
// most 7 bytes.
inline size_t capacity(const KernelStreamBuffer* sb) { return sb->size - 1; }

inline size_t available(const KernelStreamBuffer* sb) {
  // tail is where writes go and head is where reads start; adding size keeps the difference
  // non-negative. Example: size 8, head 6, tail 2 gives (2 + 8 - 6) % 8 = 4 bytes.
  return (sb->tail + sb->size - sb->head) % sb->size;
}

inline size_t space(const KernelStreamBuffer* sb) { return capacity(sb) - available(sb); }

inline bool may_wait_more(TickType_t ticks, uint64_t deadline) {
  return ticks != 0 && !(deadline != kNever && tick_now() >= deadline) &&
         current()->wake_reason != WakeReason::Aborted;
}

// Copies in as much as fits; returns the bytes written and whether a waiting
// reader of higher priority was woken.
size_t write_bytes(KernelStreamBuffer* sb, const uint8_t* data, size_t length, bool* woken) {
  // The copy is clipped to the free space and split at the end of storage. Example: size 8, tail
  // 6, n 4 puts 2 bytes at 6..7 and 2 at 0..1, leaving tail at 2. When nothing wraps, the second
  // copy has length zero.
  size_t n = length < space(sb) ? length : space(sb);
  size_t first = sb->size - sb->tail;
  if (first > n) first = n;
  memcpy(sb->storage + sb->tail, data, first);
  memcpy(sb->storage, data + first, n - first);
  sb->tail = (sb->tail + n) % sb->size;
  *woken = false;
  // A blocked reader is woken only once the fill reaches the trigger level. Below it, the reader
  // waits for its timeout.
  if (n > 0 && available(sb) >= sb->trigger) *woken = wake_first(&sb->readers);
  return n;
}

size_t read_bytes(KernelStreamBuffer* sb, uint8_t* data, size_t length, bool* woken) {
  // Reads mirror write_bytes. Each read that drained bytes wakes one writer, since it may now have
  // room.
  size_t n = length < available(sb) ? length : available(sb);
  size_t first = sb->size - sb->head;
  if (first > n) first = n;
  memcpy(data, sb->storage + sb->head, first);
  memcpy(data + first, sb->storage, n - first);
  sb->head = (sb->head + n) % sb->size;
  *woken = false;
  if (n > 0) *woken = wake_first(&sb->writers);
  return n;
}

}  // namespace

extern "C" {

StreamBufferHandle_t xStreamBufferGenericCreateStatic(
    size_t xBufferSizeBytes, size_t xTriggerLevelBytes, BaseType_t xIsMessageBuffer,
    uint8_t* pucStreamBufferStorageArea, StaticStreamBuffer_t* pxStaticStreamBuffer,
    StreamBufferCallbackFunction_t pxSendCompletedCallback,
    StreamBufferCallbackFunction_t pxReceiveCompletedCallback) {
  configASSERT(!kernel_port_in_isr());
  // Message buffers are rejected. A trigger of 0 is raised to 1 and must fit in the size - 1
  // usable bytes.
  configASSERT(xIsMessageBuffer == pdFALSE);
  configASSERT(xBufferSizeBytes >= 2);
  if (xTriggerLevelBytes == 0) xTriggerLevelBytes = 1;
  configASSERT(xTriggerLevelBytes <= xBufferSizeBytes - 1);
  // The callbacks stored below are called by the send and receive paths outside their masked
  // blocks.
  if (!pucStreamBufferStorageArea || !pxStaticStreamBuffer) return nullptr;
  KernelStreamBuffer* sb = reinterpret_cast<KernelStreamBuffer*>(pxStaticStreamBuffer);
  memset(sb, 0, sizeof(*sb));
  sb->magic = kStreamMagic;
  sb->storage = pucStreamBufferStorageArea;
  sb->size = xBufferSizeBytes;
  sb->trigger = xTriggerLevelBytes;
  sb->send_done = pxSendCompletedCallback;
  sb->receive_done = pxReceiveCompletedCallback;
  list_init(&sb->readers);
  list_init(&sb->writers);
  return sb;
}

void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  configASSERT(!kernel_port_in_isr());
  MaskGuard guard;
  configASSERT(list_empty(&sb->readers) && list_empty(&sb->writers));
  sb->magic = 0;
}

size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer, const void* pvTxData,
                         size_t xDataLengthBytes, TickType_t xTicksToWait) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  configASSERT(pvTxData != nullptr || xDataLengthBytes == 0);
  configASSERT(!kernel_port_in_isr());
  size_t written;
  {
    MaskGuard guard;
    check_may_block(guard, xTicksToWait);
    const uint64_t deadline = deadline_after(xTicksToWait);
    // The wait target is capped at capacity so an oversized send can still proceed. Example: size
    // 8, send 10 waits for 7 free bytes, writes 7 and returns 7.
    const size_t wanted = xDataLengthBytes < capacity(sb) ? xDataLengthBytes : capacity(sb);
    if (current()) current()->wake_reason = WakeReason::None;
    // On timeout or abort the loop ends and write_bytes stores whatever fits, which may be fewer
    // bytes than asked, or none.
    while (space(sb) < wanted && may_wait_more(xTicksToWait, deadline)) {
      block_current(&sb->writers, deadline);
      guard.let_switch();
    }
    bool woken;
    written = write_bytes(sb, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes, &woken);
  }
  // The callback runs after the guard's block ends, so it runs unmasked from a task.
  if (written > 0 && sb->send_done) sb->send_done(sb, pdFALSE, nullptr);
  return written;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData,
                                size_t xDataLengthBytes, BaseType_t* pxHigherPriorityTaskWoken) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  configASSERT(pvTxData != nullptr || xDataLengthBytes == 0);
  size_t written;
  {
    MaskGuard guard;
    bool woken;
    // From an interrupt there is no waiting, so a partial or zero-length write is returned as is.
    written = write_bytes(sb, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes, &woken);
    note_woken(woken, pxHigherPriorityTaskWoken);
  }
  if (written > 0 && sb->send_done) sb->send_done(sb, pdTRUE, pxHigherPriorityTaskWoken);
  return written;
}

size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer, void* pvRxData,
                            size_t xBufferLengthBytes, TickType_t xTicksToWait) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  configASSERT(pvRxData != nullptr || xBufferLengthBytes == 0);
  configASSERT(!kernel_port_in_isr());
  size_t read;
  {
    MaskGuard guard;
    check_may_block(guard, xTicksToWait);
    const uint64_t deadline = deadline_after(xTicksToWait);
    if (current()) current()->wake_reason = WakeReason::None;
    // Writers wake us once the trigger level is reached; a timeout hands
    // over whatever arrived below it.
    while (available(sb) == 0 && may_wait_more(xTicksToWait, deadline)) {
      block_current(&sb->readers, deadline);
      guard.let_switch();
    }
    bool woken;
    read = read_bytes(sb, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes, &woken);
  }
  if (read > 0 && sb->receive_done) sb->receive_done(sb, pdFALSE, nullptr);
  return read;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData,
                                   size_t xBufferLengthBytes,
                                   BaseType_t* pxHigherPriorityTaskWoken) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  configASSERT(pvRxData != nullptr || xBufferLengthBytes == 0);
  size_t read;
  {
    MaskGuard guard;
    bool woken;
    // No waiting here; an empty buffer returns 0.
    read = read_bytes(sb, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes, &woken);
    note_woken(woken, pxHigherPriorityTaskWoken);
  }
  if (read > 0 && sb->receive_done) sb->receive_done(sb, pdTRUE, pxHigherPriorityTaskWoken);
  return read;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  MaskGuard guard;
  return available(sb);
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  MaskGuard guard;
  return space(sb);
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
  return xStreamBufferBytesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
  return xStreamBufferSpacesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  MaskGuard guard;
  // The buffer is refused while a reader or writer is blocked on it.
  if (!list_empty(&sb->readers) || !list_empty(&sb->writers)) return pdFAIL;
  sb->head = 0;
  sb->tail = 0;
  return pdPASS;
}

BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) {
  KernelStreamBuffer* sb = check_buffer(xStreamBuffer);
  MaskGuard guard;
  // A level above capacity could never be reached and is refused; 0 is raised to 1 as at creation.
  if (xTriggerLevel == 0) xTriggerLevel = 1;
  if (xTriggerLevel > capacity(sb)) return pdFAIL;
  sb->trigger = xTriggerLevel;
  return pdPASS;
}

}  // extern "C"
