#pragma once

// The system's memory: one first-fit heap serves every allocation of the
// firmware. malloc, calloc, realloc, free, strdup and new/delete end in
// the heap (core/memmgr_heap.h): they never return null (exhaustion is the
// "out of memory" crash, a zero-byte malloc the "malloc(0)" crash), always
// hand out zero-filled memory and refuse interrupt handlers ("memmgt in
// ISR").
//
// How firmware allocations reach this heap:
//   - device: the definitions in core/memmgr replace the C library's, and
//     its re-entrant hooks are wrapped at link time
//     (-Wl,--wrap=_malloc_r,--wrap=_free_r,--wrap=_calloc_r,--wrap=_realloc_r
//     reach __wrap__malloc_r and friends below).
//   - host: the firmware's static libraries are rewritten after they are
//     archived (targets/host/firmware_symbols.cmake): in every firmware
//     library that is the runtime or links it, each reference to, and
//     definition of, malloc, free, calloc, realloc, strdup, strndup, abort,
//     the assertion routine and the C++ allocation operators gets the
//     prefix "vantree_fw_" (sprintf, snprintf and vsnprintf go to the
//     formatter's wrappers). The firmware therefore calls the definitions
//     in this module, while the host's own code (test framework, host
//     threads of the kernel port and of peripheral models, the host tools'
//     C++ runtime) keeps the C library's allocator, in the sanitizer build
//     and the release build alike. The heap itself is a static array of the
//     device's heap size in the host hardware layer. Test code reaches the
//     firmware's entry points under their prefixed names.
//
// Memory must go back to the allocator it came from: a block from the
// firmware's malloc handed to host code's free (or the other way round) is
// a foreign pointer ("FreeRTOS Assert").

#include <stddef.h>

#include "core/memmgr_heap.h"

#ifdef __cplusplus
extern "C" {
#endif

// Memory that is never given back (thread stacks and control blocks of the
// kernel's tasks and of services): from the hardware layer's extra pool,
// or from the heap when the pool yields nothing.
void* memmgr_alloc_from_pool(size_t size);

// Total heap size, free bytes and the lowest free figure ever (bytes).
size_t memmgr_get_total_heap(void);
size_t memmgr_get_free_heap(void);
size_t memmgr_get_minimum_free_heap(void);

#ifdef __cplusplus
}
#endif
