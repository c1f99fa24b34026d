// Memory of the device: the heap is everything between the end of the
// image's zero-initialised data and the interrupt stack (see the linker
// script). There is no extra pool.

#include "targets/include/tarn_hal_memory.h"

#include <stdint.h>

#include "core/check.h"

extern "C" {
extern uint8_t __heap_start[];
extern uint8_t __heap_end[];
}

const TarnHalMemoryRegion* tarn_hal_memory_get_region(TarnHalMemoryRegionId index) {
    // Filled on first use: the bounds are link-time addresses.
    static TarnHalMemoryRegion heap_region;
    tarn_check(index == TarnHalMemoryRegionIdHeap);
    if(heap_region.start == nullptr) {
        heap_region.start = __heap_start;
        heap_region.size_bytes = (size_t)(__heap_end - __heap_start);
    }
    return &heap_region;
}

void* tarn_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

TarnHalMemoryHeapTrackMode tarn_hal_memory_get_heap_track_mode(void) {
    return TarnHalMemoryHeapTrackModeNone;
}

uint32_t tarn_hal_memory_bus_address(const void* memory) {
    const uint8_t* p = (const uint8_t*)memory;
    tarn_check(p >= __heap_start && p < __heap_end);
    return (uint32_t)(uintptr_t)p;
}
