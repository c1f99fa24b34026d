// Allocate/free pairs of mixed sizes: the heap algorithm alone, the system
// heap as firmware code calls it (scheduler suspension included), and the
// C library's allocator for comparison. Prints nanoseconds per pair.

#include "core/memmgr.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "tests/core/support/firmware_heap.h"

namespace {

// A repeatable mix: mostly small objects and strings, some buffers, a few
// stacks; a window of live blocks, each allocation freeing a random older one.
struct Mix {
    std::vector<size_t> sizes;
    std::vector<unsigned> victims;
    explicit Mix(size_t window) {
        std::mt19937 random(42);
        for(int i = 0; i < 4096; i++) {
            unsigned pick = random() % 100;
            sizes.push_back(pick < 60 ? 8 + random() % 57 : pick < 90 ? 64 + random() % 449 : 512 + random() % 3585);
            victims.push_back(random() % window);
        }
    }
};

constexpr size_t kWindow = 64;

template <typename Alloc, typename Free>
void run_pairs(benchmark::State& state, Alloc alloc, Free release) {
    Mix mix(kWindow);
    std::vector<void*> live(kWindow, nullptr);
    size_t i = 0;
    for(auto _ : state) {
        size_t n = i++ & 4095;
        void*& slot = live[mix.victims[n]];
        release(slot);
        slot = alloc(mix.sizes[n]);
        benchmark::DoNotOptimize(slot);
    }
    for(void* p : live) release(p);
    state.SetItemsProcessed(state.iterations());
}

void heap_algorithm(benchmark::State& state) {
    alignas(8) static uint8_t region[2098464];
    static MemmgrHeap heap;
    memmgr_heap_init(&heap, region, sizeof(region));
    run_pairs(
        state, [](size_t size) { return memmgr_heap_alloc(&heap, size, nullptr); },
        [](void* p) { memmgr_heap_free(&heap, p, nullptr); });
}
BENCHMARK(heap_algorithm);

void system_heap(benchmark::State& state) {
    run_pairs(state, vantree_fw_malloc, vantree_fw_free);
}
BENCHMARK(system_heap);

void c_library(benchmark::State& state) {
    run_pairs(state, malloc, free);
}
BENCHMARK(c_library);

} // namespace

BENCHMARK_MAIN();
