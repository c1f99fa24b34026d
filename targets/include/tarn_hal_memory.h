#pragma once

// Memory regions of the hardware layer: the heap region, the optional
// extra pool, and the heap-tracking mode threads start with.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalMemoryRegionIdHeap = 0,
    TarnHalMemoryRegionIdMax,
} TarnHalMemoryRegionId;

typedef struct {
    void* start;
    size_t size_bytes;
} TarnHalMemoryRegion;

typedef enum {
    TarnHalMemoryHeapTrackModeNone = 0, // no thread is traced
    TarnHalMemoryHeapTrackModeMain = 1,
    TarnHalMemoryHeapTrackModeTree = 2, // threads inherit tracing from their creator
    TarnHalMemoryHeapTrackModeAll = 3,  // every thread is traced
} TarnHalMemoryHeapTrackMode;

// Only the heap region (index 0) exists; other indexes are a fatal check.
const TarnHalMemoryRegion* tarn_hal_memory_get_region(TarnHalMemoryRegionId index);
// Memory from the extra pool; null when the pool has none (always, on this
// board: pool requests fall back to the heap).
void* tarn_hal_memory_alloc(size_t size);
TarnHalMemoryHeapTrackMode tarn_hal_memory_get_heap_track_mode(void);

// Marks heap memory that nobody may touch (free blocks) and gives it back.
// Nothing on the device (the memory manager's weak defaults serve there); a
// memory checker on a host that has one, so that use of freed heap memory
// is reported where it happens.
void tarn_hal_memory_poison(void* start, size_t size);
void tarn_hal_memory_unpoison(void* start, size_t size);

// The address at which the DMA controllers reach `memory` (the processor's
// own address on the device). Memory outside the heap region is fatal.
uint32_t tarn_hal_memory_bus_address(const void* memory);

#ifdef __cplusplus
}
#endif
