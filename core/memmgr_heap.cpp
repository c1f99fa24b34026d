// The heap allocator (first fit, address-ordered free list, coalescing) and
// the system heap built on it.
//
// Block layout: an 8-byte header { next, size } right before the payload.
// `next` links free blocks in address order; it is stored as the block's
// offset from the region start plus 8, so that 0 means "no link" and the
// header stays 8 bytes wide on a 64-bit host as on the device. `size` is
// the whole block (header included); its top bit marks an allocated block,
// whose link is always 0. The list ends in a zero-sized end marker in the
// last 8 bytes of the region.
//
// The payloads of free blocks are poisoned through the hardware layer (a
// memory checker on the host, nothing on the device). Headers never are:
// the allocator walks them. The two functions that may read a header
// inside a free payload (a stale one, or a foreign pointer's) check it
// themselves and are exempt from the checker.

#include "core/memmgr_heap.h"

#include <string.h>

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "targets/include/tarn_hal_memory.h"

namespace {

struct BlockHeader {
    uint32_t next;
    uint32_t size;
};
static_assert(sizeof(BlockHeader) == MEMMGR_HEAP_HEADER_SIZE, "the block header is 8 bytes");

constexpr uint32_t kAllocatedBit = MEMMGR_HEAP_BLOCK_ALLOCATED_BIT;
constexpr size_t kAlignment = MEMMGR_HEAP_ALIGNMENT;
constexpr size_t kHeader = MEMMGR_HEAP_HEADER_SIZE;
// A remainder of this size or less is not split off.
constexpr size_t kMinimumSplit = 16;
constexpr size_t kSizeTopBit = ~((size_t)-1 >> 1);

[[noreturn]] void heap_assert_failed() {
    __tarn_crash_implementation("FreeRTOS Assert");
}

BlockHeader* block_of(const MemmgrHeap* heap, uint32_t link) {
    return link ? reinterpret_cast<BlockHeader*>(heap->base + link - kHeader) : nullptr;
}

uint32_t link_of(const MemmgrHeap* heap, const BlockHeader* block) {
    return (uint32_t)(reinterpret_cast<const uint8_t*>(block) - heap->base + kHeader);
}

BlockHeader* end_marker(const MemmgrHeap* heap) {
    return reinterpret_cast<BlockHeader*>(heap->base + heap->end_offset);
}

uint8_t* payload_of(BlockHeader* block) {
    return reinterpret_cast<uint8_t*>(block) + kHeader;
}

// The link that follows `previous` (null: the list head).
uint32_t& next_link(MemmgrHeap* heap, BlockHeader* previous) {
    return previous ? previous->next : heap->start_link;
}

// Inserts a free block in address order, merging it with free neighbours;
// returns the free block it ended up in.
BlockHeader* insert_free_block(MemmgrHeap* heap, BlockHeader* block) {
    // The last free block below the returned one (null: the list head).
    BlockHeader* previous = nullptr;
    uint32_t block_link = link_of(heap, block);
    while(next_link(heap, previous) < block_link) {
        previous = block_of(heap, next_link(heap, previous));
    }
    uint32_t following_link = next_link(heap, previous);
    BlockHeader* following = block_of(heap, following_link);

    bool merged_with_previous = false;
    if(previous && reinterpret_cast<uint8_t*>(previous) + previous->size == reinterpret_cast<uint8_t*>(block)) {
        previous->size += block->size;
        block = previous;
        merged_with_previous = true;
    }

    if(reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(following) &&
       following != end_marker(heap)) {
        block->size += following->size;
        block->next = following->next;
    } else {
        block->next = following_link;
    }

    if(!merged_with_previous) {
        next_link(heap, previous) = link_of(heap, block);
    }
    return block;
}

void poison_payload(BlockHeader* block) {
    tarn_hal_memory_poison(payload_of(block), block->size - kHeader);
}

// ---- Per-thread records -----------------------------------------------------
//
// One record per traced thread: an open-addressing table from payload
// address to block size. The records' own memory comes from the same heap
// while trace_depth is raised, so it is never recorded itself.

struct TraceEntry {
    uintptr_t address; // 0: empty slot
    uint32_t size;
};

} // namespace

struct MemmgrHeapThreadTrace {
    TarnThreadId thread;
    MemmgrHeapThreadTrace* next;
    TraceEntry* entries;
    uint32_t capacity; // a power of two, or 0
    uint32_t count;
};

namespace {

// Allocation for the records themselves; running out here is running out.
void* trace_alloc(MemmgrHeap* heap, size_t size) {
    heap->trace_depth++;
    void* p = memmgr_heap_alloc(heap, size, nullptr);
    heap->trace_depth--;
    if(!p) __tarn_crash_implementation("out of memory");
    return p;
}

void trace_free(MemmgrHeap* heap, void* p) {
    heap->trace_depth++;
    memmgr_heap_free(heap, p, nullptr);
    heap->trace_depth--;
}

MemmgrHeapThreadTrace* trace_find(MemmgrHeap* heap, TarnThreadId thread) {
    for(MemmgrHeapThreadTrace* t = heap->traces; t; t = t->next) {
        if(t->thread == thread) return t;
    }
    return nullptr;
}

uint32_t trace_slot(uintptr_t address, uint32_t capacity) {
    uint64_t h = (uint64_t)(address >> 3) * 0x9E3779B97F4A7C15ull;
    return (uint32_t)(h >> 32) & (capacity - 1);
}

void trace_put(MemmgrHeap* heap, MemmgrHeapThreadTrace* trace, uintptr_t address, uint32_t size);

void trace_grow(MemmgrHeap* heap, MemmgrHeapThreadTrace* trace) {
    uint32_t old_capacity = trace->capacity;
    TraceEntry* old_entries = trace->entries;
    uint32_t capacity = old_capacity ? old_capacity * 2 : 16;
    trace->entries = static_cast<TraceEntry*>(trace_alloc(heap, capacity * sizeof(TraceEntry)));
    trace->capacity = capacity;
    trace->count = 0;
    for(uint32_t i = 0; i < old_capacity; i++) {
        if(old_entries[i].address) {
            trace_put(heap, trace, old_entries[i].address, old_entries[i].size);
        }
    }
    if(old_entries) trace_free(heap, old_entries);
}

void trace_put(MemmgrHeap* heap, MemmgrHeapThreadTrace* trace, uintptr_t address, uint32_t size) {
    if((trace->count + 1) * 4 > trace->capacity * 3) {
        trace_grow(heap, trace);
    }
    uint32_t mask = trace->capacity - 1;
    for(uint32_t i = trace_slot(address, trace->capacity);; i = (i + 1) & mask) {
        TraceEntry& e = trace->entries[i];
        if(e.address == address) {
            e.size = size;
            return;
        }
        if(e.address == 0) {
            e.address = address;
            e.size = size;
            trace->count++;
            return;
        }
    }
}

void trace_erase(MemmgrHeapThreadTrace* trace, uintptr_t address) {
    if(!trace->capacity) return;
    uint32_t mask = trace->capacity - 1;
    uint32_t i = trace_slot(address, trace->capacity);
    while(trace->entries[i].address != address) {
        if(trace->entries[i].address == 0) return;
        i = (i + 1) & mask;
    }
    // Backward-shift deletion keeps every probe chain unbroken.
    uint32_t hole = i;
    for(uint32_t j = (i + 1) & mask; trace->entries[j].address; j = (j + 1) & mask) {
        uint32_t home = trace_slot(trace->entries[j].address, trace->capacity);
        // Move entry j into the hole when its home is not between the hole
        // (exclusive) and j (inclusive), cyclically.
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if(!stays) {
            trace->entries[hole] = trace->entries[j];
            hole = j;
        }
    }
    trace->entries[hole] = TraceEntry{0, 0};
    trace->count--;
}

void record(MemmgrHeap* heap, TarnThreadId owner, void* payload, uint32_t size, bool allocated) {
    if(!owner || heap->trace_depth > 0) return;
    heap->trace_depth++;
    MemmgrHeapThreadTrace* trace = trace_find(heap, owner);
    if(trace) {
        if(allocated) {
            trace_put(heap, trace, (uintptr_t)payload, size);
        } else {
            trace_erase(trace, (uintptr_t)payload);
        }
    }
    heap->trace_depth--;
}

__attribute__((no_sanitize_address)) bool block_is_live(const MemmgrHeap* heap, uintptr_t address) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
    if(p < heap->base + kHeader || p >= heap->base + heap->end_offset) return false;
    const BlockHeader* block = reinterpret_cast<const BlockHeader*>(p - kHeader);
    return (block->size & kAllocatedBit) && block->next == 0;
}

// The header of a live block, or the "FreeRTOS Assert" crash for anything
// else (a foreign pointer, a block freed already).
__attribute__((no_sanitize_address)) BlockHeader* live_block(const MemmgrHeap* heap, const void* pointer) {
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    if(p < heap->base + kHeader || p >= heap->base + heap->end_offset ||
       ((uintptr_t)p - (uintptr_t)heap->base) % kAlignment != 0) {
        heap_assert_failed();
    }
    auto* block = reinterpret_cast<BlockHeader*>(const_cast<uint8_t*>(p) - kHeader);
    if(!(block->size & kAllocatedBit) || block->next != 0) {
        heap_assert_failed();
    }
    size_t size = block->size & ~kAllocatedBit;
    if(size <= 7 || size > (size_t)(heap->base + heap->end_offset - reinterpret_cast<uint8_t*>(block))) {
        heap_assert_failed();
    }
    return block;
}

} // namespace

bool memmgr_heap_init(MemmgrHeap* heap, void* start, size_t size) {
    uintptr_t address = (uintptr_t)start;
    uintptr_t aligned = (address + kAlignment - 1) & ~(uintptr_t)(kAlignment - 1);
    if(size < aligned - address) return false;
    size -= aligned - address;
    // Room for one smallest block and the end marker; offsets are 32-bit.
    if(size < 3 * kHeader || size > 0x7FFFFFF0u) return false;

    memset(heap, 0, sizeof(*heap));
    tarn_hal_memory_unpoison(reinterpret_cast<void*>(aligned), size);
    heap->base = reinterpret_cast<uint8_t*>(aligned);
    heap->size = size;
    heap->end_offset = (uint32_t)((size - kHeader) & ~(kAlignment - 1));

    BlockHeader* end = end_marker(heap);
    end->next = 0;
    end->size = 0;

    auto* first = reinterpret_cast<BlockHeader*>(heap->base);
    first->size = heap->end_offset;
    first->next = link_of(heap, end);
    heap->start_link = link_of(heap, first);

    heap->free_bytes = first->size;
    heap->minimum_ever_free_bytes = first->size;
    poison_payload(first);
    return true;
}

void* memmgr_heap_alloc(MemmgrHeap* heap, size_t wanted, TarnThreadId owner) {
    if(wanted == 0 || (wanted & kSizeTopBit)) return nullptr;
    size_t block_size = kHeader + ((wanted + kAlignment - 1) & ~(kAlignment - 1));
    if(block_size > heap->free_bytes) return nullptr;

    // First fit in address order; the end marker (size 0) stops the walk.
    BlockHeader* previous = nullptr;
    BlockHeader* block = block_of(heap, heap->start_link);
    while(block->size < block_size && block->next != 0) {
        previous = block;
        block = block_of(heap, block->next);
    }
    if(block == end_marker(heap)) return nullptr;

    next_link(heap, previous) = block->next;
    tarn_hal_memory_unpoison(payload_of(block), block->size - kHeader);

    if(block->size - block_size > kMinimumSplit) {
        auto* rest = reinterpret_cast<BlockHeader*>(reinterpret_cast<uint8_t*>(block) + block_size);
        if(((uintptr_t)rest - (uintptr_t)heap->base) % kAlignment != 0) heap_assert_failed();
        rest->size = block->size - (uint32_t)block_size;
        rest->next = 0;
        block->size = (uint32_t)block_size;
        poison_payload(insert_free_block(heap, rest));
    }

    heap->free_bytes -= block->size;
    if(heap->free_bytes < heap->minimum_ever_free_bytes) {
        heap->minimum_ever_free_bytes = heap->free_bytes;
    }
    uint32_t size = block->size;
    block->size |= kAllocatedBit;
    block->next = 0;

    uint8_t* payload = payload_of(block);
    if(((uintptr_t)payload - (uintptr_t)heap->base) % kAlignment != 0) heap_assert_failed();
    record(heap, owner, payload, size, true);

    // The whole payload, not only the requested bytes: merged free blocks
    // keep the headers of their former parts inside, and callers such as
    // realloc read the rounded-up tail too.
    memset(payload, 0, size - kHeader);
    return payload;
}

void memmgr_heap_free(MemmgrHeap* heap, void* pointer, TarnThreadId owner) {
    if(!pointer) return;
    BlockHeader* block = live_block(heap, pointer);
    block->size &= ~kAllocatedBit;
    heap->free_bytes += block->size;
    record(heap, owner, pointer, 0, false);
    memset(pointer, 0, block->size - kHeader);
    poison_payload(insert_free_block(heap, block));
}

size_t memmgr_heap_block_payload(const MemmgrHeap* heap, const void* pointer) {
    return (live_block(heap, pointer)->size & ~kAllocatedBit) - kHeader;
}

size_t memmgr_heap_total(const MemmgrHeap* heap) {
    return heap->size;
}

size_t memmgr_heap_free_bytes(const MemmgrHeap* heap) {
    return heap->free_bytes;
}

size_t memmgr_heap_minimum_free_bytes(const MemmgrHeap* heap) {
    return heap->minimum_ever_free_bytes;
}

void memmgr_heap_trace_enable(MemmgrHeap* heap, TarnThreadId thread_id) {
    tarn_check(thread_id);
    tarn_check(trace_find(heap, thread_id) == nullptr);
    auto* trace = static_cast<MemmgrHeapThreadTrace*>(trace_alloc(heap, sizeof(MemmgrHeapThreadTrace)));
    trace->thread = thread_id;
    trace->next = heap->traces;
    heap->traces = trace;
}

void memmgr_heap_trace_disable(MemmgrHeap* heap, TarnThreadId thread_id) {
    MemmgrHeapThreadTrace** link = &heap->traces;
    while(*link && (*link)->thread != thread_id) {
        link = &(*link)->next;
    }
    tarn_check(*link != nullptr);
    MemmgrHeapThreadTrace* trace = *link;
    *link = trace->next;
    if(trace->entries) trace_free(heap, trace->entries);
    trace_free(heap, trace);
}

size_t memmgr_heap_trace_get(MemmgrHeap* heap, TarnThreadId thread_id) {
    MemmgrHeapThreadTrace* trace = trace_find(heap, thread_id);
    if(!trace) return (size_t)-1;
    size_t total = 0;
    for(uint32_t i = 0; i < trace->capacity; i++) {
        const TraceEntry& e = trace->entries[i];
        // A block freed by another thread stays in the allocator's record;
        // it counts only while it is allocated.
        if(e.address && block_is_live(heap, e.address)) {
            total += e.size;
        }
    }
    return total;
}

// A hardware layer without a memory checker need not provide the poisoning
// hooks: these defaults do nothing.
extern "C" __attribute__((weak)) void tarn_hal_memory_poison(void* start, size_t size) {
    (void)start;
    (void)size;
}

extern "C" __attribute__((weak)) void tarn_hal_memory_unpoison(void* start, size_t size) {
    (void)start;
    (void)size;
}

// ---- The system heap ----------------------------------------------------------
//
// Guarded by suspending the scheduler, not by masking interrupts, which is
// why interrupt handlers may not allocate.

namespace {

MemmgrHeap system_heap;
bool system_heap_ready = false;

// Call with the scheduler suspended.
void system_heap_prepare() {
    if(system_heap_ready) return;
    const TarnHalMemoryRegion* region = tarn_hal_memory_get_region(TarnHalMemoryRegionIdHeap);
    tarn_check(region);
    tarn_check(memmgr_heap_init(&system_heap, region->start, region->size_bytes));
    system_heap_ready = true;
}

struct SchedulerSuspension {
    SchedulerSuspension() { vTaskSuspendAll(); }
    ~SchedulerSuspension() { xTaskResumeAll(); }
};

TarnThreadId current_thread() {
    return (TarnThreadId)xTaskGetCurrentTaskHandle();
}

} // namespace

void* pvPortMalloc(size_t xWantedSize) {
    if(xPortIsInsideInterrupt()) {
        __tarn_crash_implementation("memmgt in ISR");
    }
    void* p;
    {
        SchedulerSuspension suspended;
        system_heap_prepare();
        p = memmgr_heap_alloc(&system_heap, xWantedSize, current_thread());
    }
    if(!p) {
        __tarn_crash_implementation(xWantedSize == 0 ? "malloc(0)" : "out of memory");
    }
    return p;
}

void vPortFree(void* pv) {
    if(xPortIsInsideInterrupt()) {
        __tarn_crash_implementation("memmgt in ISR");
    }
    if(!pv) return;
    SchedulerSuspension suspended;
    system_heap_prepare();
    memmgr_heap_free(&system_heap, pv, current_thread());
}

size_t xPortGetTotalHeapSize(void) {
    const TarnHalMemoryRegion* region = tarn_hal_memory_get_region(TarnHalMemoryRegionIdHeap);
    tarn_assert(region);
    return region->size_bytes;
}

size_t xPortGetFreeHeapSize(void) {
    return system_heap.free_bytes;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return system_heap.minimum_ever_free_bytes;
}

size_t memmgr_heap_get_payload_size(const void* pointer) {
    SchedulerSuspension suspended;
    system_heap_prepare();
    return memmgr_heap_block_payload(&system_heap, pointer);
}

void memmgr_heap_enable_thread_trace(TarnThreadId thread_id) {
    SchedulerSuspension suspended;
    system_heap_prepare();
    memmgr_heap_trace_enable(&system_heap, thread_id);
}

void memmgr_heap_disable_thread_trace(TarnThreadId thread_id) {
    SchedulerSuspension suspended;
    system_heap_prepare();
    memmgr_heap_trace_disable(&system_heap, thread_id);
}

size_t memmgr_heap_get_thread_memory(TarnThreadId thread_id) {
    SchedulerSuspension suspended;
    system_heap_prepare();
    return memmgr_heap_trace_get(&system_heap, thread_id);
}
