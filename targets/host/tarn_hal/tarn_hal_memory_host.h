#pragma once

// Host-only control of the memory layer, for tests and the simulator.

#include "targets/include/tarn_hal_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

// The heap-tracking mode reported to threads created from now on (the
// board always reports None; the host defaults to None as well).
void tarn_hal_memory_host_set_heap_track_mode(TarnHalMemoryHeapTrackMode mode);

// The heap memory at a DMA bus address (tarn_hal_memory_bus_address), or
// null when [address, address + size) is not all heap.
void* tarn_hal_memory_host_from_bus_address(uint32_t address, size_t size);

#ifdef __cplusplus
}
#endif
