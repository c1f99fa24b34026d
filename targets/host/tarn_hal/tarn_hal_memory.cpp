// Memory of the host hardware layer. The heap region is a static array of
// the device's heap size, so the firmware sees the same 2 MiB heap, with the
// same figures, as on the board. There is no extra pool. In the sanitizer
// build, free heap blocks are poisoned for the address checker, so firmware
// that touches freed memory is stopped at the access.

#include "targets/include/tarn_hal_memory.h"
#include "targets/host/tarn_hal/tarn_hal_memory_host.h"

#include <atomic>
#include <stdint.h>

#include "core/check.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARN_HAL_MEMORY_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_HAL_MEMORY_CHECKER 1
#endif
#endif

#ifdef TARN_HAL_MEMORY_CHECKER
#include <sanitizer/asan_interface.h>
#endif

namespace {

// From the end of the device's static data to 1 KiB below its initial stack
// pointer.
constexpr size_t kHeapSize = 2098464; // 0x200520

alignas(8) uint8_t heap_region[kHeapSize];

// Where the heap sits in the device's SRAM (after the image's data).
constexpr uint32_t kBusHeapStart = 0x20070000;

const TarnHalMemoryRegion regions[TarnHalMemoryRegionIdMax] = {
    {heap_region, sizeof(heap_region)},
};

std::atomic<TarnHalMemoryHeapTrackMode> heap_track_mode{TarnHalMemoryHeapTrackModeNone};

} // namespace

const TarnHalMemoryRegion* tarn_hal_memory_get_region(TarnHalMemoryRegionId index) {
    tarn_check(index == TarnHalMemoryRegionIdHeap);
    return &regions[index];
}

void* tarn_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

TarnHalMemoryHeapTrackMode tarn_hal_memory_get_heap_track_mode(void) {
    return heap_track_mode.load();
}

void tarn_hal_memory_host_set_heap_track_mode(TarnHalMemoryHeapTrackMode mode) {
    heap_track_mode.store(mode);
}

void tarn_hal_memory_poison(void* start, size_t size) {
#ifdef TARN_HAL_MEMORY_CHECKER
    ASAN_POISON_MEMORY_REGION(start, size);
#else
    (void)start;
    (void)size;
#endif
}

void tarn_hal_memory_unpoison(void* start, size_t size) {
#ifdef TARN_HAL_MEMORY_CHECKER
    ASAN_UNPOISON_MEMORY_REGION(start, size);
#else
    (void)start;
    (void)size;
#endif
}

// The DMA controllers' view of the heap: the device's SRAM addresses, with
// the heap region at kBusHeapStart.
uint32_t tarn_hal_memory_bus_address(const void* memory) {
    const uint8_t* p = (const uint8_t*)memory;
    tarn_check(p >= heap_region && p < heap_region + kHeapSize);
    return kBusHeapStart + (uint32_t)(p - heap_region);
}

void* tarn_hal_memory_host_from_bus_address(uint32_t address, size_t size) {
    if(address < kBusHeapStart || address - kBusHeapStart > kHeapSize || size > kHeapSize - (address - kBusHeapStart)) {
        return nullptr;
    }
    return heap_region + (address - kBusHeapStart);
}
