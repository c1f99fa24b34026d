#pragma once

// The heap allocator: first fit over one contiguous region, address-ordered
// free list with immediate coalescing, 8-byte alignment, zero-fill on
// allocation and on free, a low-water mark, and an optional per-thread
// record of the blocks a thread holds.
//
// Block header (8 bytes before every payload): the link to the next free
// block, kept as a 32-bit offset into the region so that the header stays
// 8 bytes on every target, and the block size (header included) whose top
// bit marks an allocated block.
//
// The system heap (pvPortMalloc and friends) takes its region from the
// hardware layer at the first allocation. A MemmgrHeap over a caller's
// region is the same allocator without the kernel around it (no scheduler
// suspension, no interrupt test): it returns null where the system heap
// crashes, which is how the algorithm is tested on its own.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Allocated-block marker in a block header's size word.
#define MEMMGR_HEAP_BLOCK_ALLOCATED_BIT 0x80000000U
// Size of the block header in front of every payload.
#define MEMMGR_HEAP_HEADER_SIZE 8U
// Payload alignment.
#define MEMMGR_HEAP_ALIGNMENT 8U

typedef struct MemmgrHeapThreadTrace MemmgrHeapThreadTrace;

// Allocator state; treat as opaque.
typedef struct {
    uint8_t* base;              // the region's first byte, aligned to 8
    size_t size;                // the region's size after alignment
    uint32_t start_link;        // link of the list head: offset of the lowest free block
    uint32_t end_offset;        // offset of the end marker
    size_t free_bytes;          // free bytes, free blocks' headers included
    size_t minimum_ever_free_bytes;
    MemmgrHeapThreadTrace* traces; // per-thread records
    uint32_t trace_depth;          // >0 while the records themselves allocate
} MemmgrHeap;

// Prepares `heap` over `size` bytes at `start`. False when the region is
// too small to hold a block or too large for 32-bit offsets.
bool memmgr_heap_init(MemmgrHeap* heap, void* start, size_t size);
// A zero-filled, 8-aligned block of at least `size` bytes, or null when the
// size is 0, has its top bit set or does not fit. `owner` (may be null) is
// the thread the block is recorded for when that thread is traced.
void* memmgr_heap_alloc(MemmgrHeap* heap, size_t size, TarnThreadId owner);
// Returns a block (null is ignored). A pointer that is not a live block of
// this heap crashes with "FreeRTOS Assert".
void memmgr_heap_free(MemmgrHeap* heap, void* pointer, TarnThreadId owner);
// Payload bytes of a live block (block size minus header).
size_t memmgr_heap_block_payload(const MemmgrHeap* heap, const void* pointer);
size_t memmgr_heap_total(const MemmgrHeap* heap);
size_t memmgr_heap_free_bytes(const MemmgrHeap* heap);
size_t memmgr_heap_minimum_free_bytes(const MemmgrHeap* heap);
// Per-thread records of `heap` (no locking; the system versions below run
// with the scheduler suspended). Enabling twice or disabling an untraced
// thread is a check failure.
void memmgr_heap_trace_enable(MemmgrHeap* heap, TarnThreadId thread_id);
void memmgr_heap_trace_disable(MemmgrHeap* heap, TarnThreadId thread_id);
// Sum of the block sizes the thread holds; SIZE_MAX when not traced.
size_t memmgr_heap_trace_get(MemmgrHeap* heap, TarnThreadId thread_id);

// The system heap (the kernel's heap interface).
void* pvPortMalloc(size_t xWantedSize);
void vPortFree(void* pv);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);
// Payload bytes of a live block of the system heap (what realloc may copy).
size_t memmgr_heap_get_payload_size(const void* pointer);

// Per-thread records of the system heap.
void memmgr_heap_enable_thread_trace(TarnThreadId thread_id);
void memmgr_heap_disable_thread_trace(TarnThreadId thread_id);
size_t memmgr_heap_get_thread_memory(TarnThreadId thread_id);

#ifdef __cplusplus
}
#endif
