// The standard allocation entry points of the firmware, all served by the
// system heap (core/memmgr_heap). See core/memmgr.h for how firmware calls
// reach these definitions on the device and on the host.

#include "core/memmgr.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/check.h"
#include "targets/include/tarn_hal_memory.h"

namespace {

// The C library declares strdup's argument non-null, which would let the
// compiler drop the null check; this hides the pointer from that reasoning.
const char* opaque(const char* p) {
    asm volatile("" : "+r"(p));
    return p;
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    return pvPortMalloc(size);
}

void free(void* ptr) {
    vPortFree(ptr);
}

void* calloc(size_t count, size_t size) {
    // A product that does not fit is more memory than there is, not a
    // smaller block.
    if(size != 0 && count > (size_t)-1 / size) {
        __tarn_crash_implementation("out of memory");
    }
    return pvPortMalloc(count * size); // already zero-filled
}

void* realloc(void* ptr, size_t size) {
    if(size == 0) {
        vPortFree(ptr);
        return nullptr;
    }
    // Checked before anything is allocated: a pointer that is not a live
    // block crashes here.
    size_t old_size = ptr ? memmgr_heap_get_payload_size(ptr) : 0;
    void* block = pvPortMalloc(size);
    if(ptr) {
        memcpy(block, ptr, old_size < size ? old_size : size);
        vPortFree(ptr);
    }
    return block;
}

char* strdup(const char* s) {
    s = opaque(s);
    tarn_check(s);
    size_t size = strlen(s) + 1;
    char* copy = static_cast<char*>(pvPortMalloc(size));
    memcpy(copy, s, size);
    return copy;
}

char* strndup(const char* s, size_t n) {
    s = opaque(s);
    tarn_check(s);
    const void* end = memchr(s, '\0', n);
    size_t length = end ? (size_t)(static_cast<const char*>(end) - s) : n;
    char* copy = static_cast<char*>(pvPortMalloc(length + 1));
    memcpy(copy, s, length);
    copy[length] = '\0';
    return copy;
}

// The device C library's re-entrant hooks, wrapped at link time
// (-Wl,--wrap=_malloc_r,--wrap=_free_r,--wrap=_calloc_r,--wrap=_realloc_r).
void* __wrap__malloc_r(void* reent, size_t size) {
    (void)reent;
    return malloc(size);
}

void __wrap__free_r(void* reent, void* ptr) {
    (void)reent;
    free(ptr);
}

void* __wrap__calloc_r(void* reent, size_t count, size_t size) {
    (void)reent;
    return calloc(count, size);
}

void* __wrap__realloc_r(void* reent, void* ptr, size_t size) {
    (void)reent;
    return realloc(ptr, size);
}

void* memmgr_alloc_from_pool(size_t size) {
    void* p = tarn_hal_memory_alloc(size);
    if(!p) {
        p = malloc(size);
    }
    return p;
}

size_t memmgr_get_total_heap(void) {
    return xPortGetTotalHeapSize();
}

size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

} // extern "C"

// C++ allocation: the same heap. Like the C++ library, an object of size 0
// still gets a distinct block. The heap aligns to 8 bytes; stricter
// alignment cannot be served.

namespace {

void* allocate_object(size_t size) {
    return pvPortMalloc(size ? size : 1);
}

void* allocate_aligned(size_t size, std::align_val_t alignment) {
    tarn_check((size_t)alignment <= 8);
    return allocate_object(size);
}

} // namespace

void* operator new(size_t size) {
    return allocate_object(size);
}

void* operator new[](size_t size) {
    return allocate_object(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate_object(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate_object(size);
}

void* operator new(size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}

void* operator new[](size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}

void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}

void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}

void operator delete(void* p) noexcept {
    vPortFree(p);
}

void operator delete[](void* p) noexcept {
    vPortFree(p);
}

void operator delete(void* p, size_t) noexcept {
    vPortFree(p);
}

void operator delete[](void* p, size_t) noexcept {
    vPortFree(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    vPortFree(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    vPortFree(p);
}

void operator delete(void* p, std::align_val_t) noexcept {
    vPortFree(p);
}

void operator delete[](void* p, std::align_val_t) noexcept {
    vPortFree(p);
}

void operator delete(void* p, size_t, std::align_val_t) noexcept {
    vPortFree(p);
}

void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    vPortFree(p);
}

void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    vPortFree(p);
}

void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    vPortFree(p);
}
