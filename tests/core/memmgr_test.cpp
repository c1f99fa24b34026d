// The memory manager: the allocator over a small region of the test's own
// (block sizes, first fit, splitting, coalescing, zero-fill, records), and
// the system heap behind the firmware's malloc family (crash messages,
// realloc, the split between firmware and host allocations).

#include "core/memmgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "lib/kernel/kernel.h"
#include "tests/core/support/crash_capture.h"
#include "tests/core/support/firmware_heap.h"
#include "tests/core/support/runtime_harness.h"

namespace {

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

TarnThreadId thread_a = reinterpret_cast<TarnThreadId>(0x1000);
TarnThreadId thread_b = reinterpret_cast<TarnThreadId>(0x2000);

class HeapTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memmgr_heap_init(&heap, region, sizeof(region)));
        initial_free = memmgr_heap_free_bytes(&heap);
    }

    void* alloc(size_t size, TarnThreadId owner = nullptr) { return memmgr_heap_alloc(&heap, size, owner); }
    void release(void* p, TarnThreadId owner = nullptr) { memmgr_heap_free(&heap, p, owner); }
    size_t free_bytes() { return memmgr_heap_free_bytes(&heap); }
    static bool all_zero(const void* p, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(p);
        for(size_t i = 0; i < n; i++) {
            if(bytes[i]) return false;
        }
        return true;
    }

    alignas(8) uint8_t region[4096];
    MemmgrHeap heap;
    size_t initial_free = 0;
};

TEST_F(HeapTest, RegionLayout) {
    // The whole region but the 8-byte end marker is one free block.
    EXPECT_EQ(initial_free, sizeof(region) - 8);
    EXPECT_EQ(memmgr_heap_minimum_free_bytes(&heap), initial_free);
    // An unaligned start is rounded up and the size shrinks with it.
    MemmgrHeap odd;
    ASSERT_TRUE(memmgr_heap_init(&odd, region + 3, 1000));
    EXPECT_EQ(memmgr_heap_total(&odd), 995u);
    void* p = memmgr_heap_alloc(&odd, 1, nullptr);
    EXPECT_EQ((uintptr_t)p % 8, 0u);
}

TEST_F(HeapTest, BlockSizeIsHeaderPlusRoundedPayload) {
    struct Case {
        size_t wanted, consumed;
    };
    for(Case c : {Case{1, 16}, Case{8, 16}, Case{9, 24}, Case{16, 24}, Case{100, 112}}) {
        size_t before = free_bytes();
        void* p = alloc(c.wanted);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 8, 0u);
        EXPECT_EQ(before - free_bytes(), c.consumed) << c.wanted;
        EXPECT_EQ(memmgr_heap_block_payload(&heap, p), c.consumed - 8);
    }
}

TEST_F(HeapTest, RequestsThatCannotBeServedGiveNull) {
    EXPECT_EQ(alloc(0), nullptr);
    EXPECT_EQ(alloc(SIZE_MAX), nullptr); // top bit set
    EXPECT_EQ(alloc(initial_free), nullptr);
    EXPECT_NE(alloc(initial_free - 8), nullptr); // exactly everything
    EXPECT_EQ(free_bytes(), 0u);
    EXPECT_EQ(alloc(1), nullptr);
}

TEST_F(HeapTest, FreedNeighboursMergeIntoOneBlock) {
    void* a = alloc(100);
    void* b = alloc(100);
    void* c = alloc(100);
    release(b);
    release(a);
    // a and b are one free block of 224 bytes now: 216 bytes of payload fit
    // where a was, and nothing more does.
    void* ab = alloc(216);
    EXPECT_EQ(ab, a);
    release(ab);
    void* too_big = alloc(224);
    EXPECT_GT(too_big, c);
    release(too_big);
    // Freeing c joins everything, including the rest of the region.
    release(c);
    EXPECT_EQ(free_bytes(), initial_free);
    EXPECT_EQ(alloc(initial_free - 8), a);
}

TEST_F(HeapTest, FirstFitTakesTheLowestHoleThatFits) {
    void* small_hole = alloc(16);
    void* keep1 = alloc(16);
    void* big_hole = alloc(64);
    void* keep2 = alloc(16);
    release(small_hole);
    release(big_hole);
    EXPECT_EQ(alloc(40), big_hole); // does not fit the 24-byte hole
    EXPECT_EQ(alloc(16), small_hole);
    (void)keep1;
    (void)keep2;
}

TEST_F(HeapTest, SmallRemaindersAreNotSplitOff) {
    void* hole = alloc(56); // a 64-byte block
    void* keep = alloc(8);
    release(hole);
    size_t before = free_bytes();
    // 40 bytes take a 48-byte block; the 16 left over stay with it.
    EXPECT_EQ(alloc(40), hole);
    EXPECT_EQ(before - free_bytes(), 64u);
    release(hole);
    // 32 bytes take 40; the 24 left over become a free block of their own.
    before = free_bytes();
    EXPECT_EQ(alloc(32), hole);
    EXPECT_EQ(before - free_bytes(), 40u);
    (void)keep;
}

TEST_F(HeapTest, EveryAllocationIsZeroEvenOverOldHeaders) {
    // After a and b merge, b's old header lies inside the merged block. A
    // block handed out there must still be all zero, rounding tail included.
    void* a = alloc(8);
    void* b = alloc(8);
    void* keep = alloc(8);
    memset(a, 0xA5, 8);
    memset(b, 0x5A, 8);
    release(b);
    release(a);
    void* p = alloc(20); // 24-byte payload covering b's old header
    ASSERT_EQ(p, a);
    EXPECT_TRUE(all_zero(p, memmgr_heap_block_payload(&heap, p)));
    (void)keep;
}

TEST_F(HeapTest, WatermarkKeepsTheLowestFreeFigure) {
    void* a = alloc(1000);
    void* b = alloc(1000);
    size_t lowest = free_bytes();
    release(a);
    release(b);
    EXPECT_EQ(memmgr_heap_minimum_free_bytes(&heap), lowest);
    EXPECT_EQ(free_bytes(), initial_free);
}

TEST_F(HeapTest, RecordsCountTheBlocksAThreadHolds) {
    EXPECT_EQ(memmgr_heap_trace_get(&heap, thread_a), SIZE_MAX);
    memmgr_heap_trace_enable(&heap, thread_a);
    size_t baseline = memmgr_heap_trace_get(&heap, thread_a);
    EXPECT_EQ(baseline, 0u);

    void* p = alloc(100, thread_a);
    EXPECT_EQ(memmgr_heap_trace_get(&heap, thread_a), 112u);
    void* other = alloc(100, thread_b); // not traced
    release(p, thread_a);
    EXPECT_EQ(memmgr_heap_trace_get(&heap, thread_a), 0u);

    // Freed by another thread: stays recorded, but counts only while live.
    void* q = alloc(40, thread_a);
    EXPECT_EQ(memmgr_heap_trace_get(&heap, thread_a), 48u);
    release(q, thread_b);
    EXPECT_EQ(memmgr_heap_trace_get(&heap, thread_a), 0u);
    release(other, thread_b);

    memmgr_heap_trace_disable(&heap, thread_a);
    EXPECT_EQ(memmgr_heap_trace_get(&heap, thread_a), SIZE_MAX);
    // The records' own memory is back too.
    EXPECT_EQ(free_bytes(), initial_free);
}

TEST_F(HeapTest, RecordsStayExactThroughManyAllocationsAndFrees) {
    // Enough entries to grow the record table several times and to remove
    // entries from the middle of probe chains.
    alignas(8) static uint8_t big_region[256 * 1024];
    ASSERT_TRUE(memmgr_heap_init(&heap, big_region, sizeof(big_region)));
    memmgr_heap_trace_enable(&heap, thread_a);
    std::mt19937 random(7);
    std::map<void*, size_t> held;
    size_t expected = 0;
    for(int i = 0; i < 5000; i++) {
        if(held.empty() || (held.size() < 400 && random() % 3 != 0)) {
            size_t size = 1 + random() % 200;
            void* p = alloc(size, thread_a);
            ASSERT_NE(p, nullptr);
            // The block, with any remainder too small to split off.
            size_t block = 8 + memmgr_heap_block_payload(&heap, p);
            ASSERT_GE(block, 8 + ((size + 7) & ~(size_t)7));
            held[p] = block;
            expected += block;
        } else {
            auto it = held.begin();
            std::advance(it, random() % held.size());
            expected -= it->second;
            release(it->first, thread_a);
            held.erase(it);
        }
        ASSERT_EQ(memmgr_heap_trace_get(&heap, thread_a), expected) << "step " << i;
    }
}

TEST_F(HeapTest, MisuseCrashes) {
    void* p = alloc(32);
    release(p);
    struct Case {
        const char* what;
        void (*body)(MemmgrHeap*, void*);
        const char* message;
    };
    const Case cases[] = {
        {"double free", [](MemmgrHeap* h, void* q) { memmgr_heap_free(h, q, nullptr); }, "FreeRTOS Assert"},
        {"inside a block", [](MemmgrHeap* h, void* q) { memmgr_heap_free(h, (uint8_t*)q + 8, nullptr); },
         "FreeRTOS Assert"},
        {"foreign pointer", [](MemmgrHeap* h, void*) { static uint64_t x; memmgr_heap_free(h, &x, nullptr); },
         "FreeRTOS Assert"},
        {"tracing twice",
         [](MemmgrHeap* h, void*) {
             memmgr_heap_trace_enable(h, thread_a);
             memmgr_heap_trace_enable(h, thread_a);
         },
         "tarn_check failed"},
        {"untracing a stranger", [](MemmgrHeap* h, void*) { memmgr_heap_trace_disable(h, thread_b); },
         "tarn_check failed"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(
            {
                tarn_log_add_handler(crash_capture::stderr_handler());
                c.body(&heap, p);
            },
            kCrashed, c.message)
            << c.what;
    }
}

// ---- The system heap, as firmware code reaches it ---------------------------

TEST(SystemHeapTest, RegionIsTheDeviceHeap) {
    runtime_harness::run([] {
        EXPECT_EQ(xPortGetTotalHeapSize(), 2098464u);
        EXPECT_LE(xPortGetMinimumEverFreeHeapSize(), xPortGetFreeHeapSize());
    });
}

TEST(SystemHeapTest, FirmwareAllocationsComeFromTheHeapHostOnesDoNot) {
    runtime_harness::run([] {
        size_t before = xPortGetFreeHeapSize();
        void* fw = vantree_fw_malloc(1);
        size_t taken = 8 + memmgr_heap_get_payload_size(fw);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), taken);
        void* object = vantree_fw__Znwm(0); // operator new(0): a distinct block
        taken += 8 + memmgr_heap_get_payload_size(object);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), taken);
        char* copy = vantree_fw_strdup("firmware");
        EXPECT_STREQ(copy, "firmware");
        char* part = vantree_fw_strndup("firmware", 4);
        EXPECT_STREQ(part, "firm");

        size_t during = xPortGetFreeHeapSize();
        void* host = malloc(1000); // the test's own: the C library's
        EXPECT_EQ(xPortGetFreeHeapSize(), during);
        free(host);

        vantree_fw_free(part);
        vantree_fw_free(copy);
        vantree_fw__ZdlPv(object);
        vantree_fw_free(fw);
        vantree_fw_free(nullptr);
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
    });
}

TEST(SystemHeapTest, CallocAndRealloc) {
    runtime_harness::run([] {
        auto* zeros = static_cast<uint8_t*>(vantree_fw_calloc(10, 10));
        for(int i = 0; i < 100; i++) ASSERT_EQ(zeros[i], 0);
        vantree_fw_free(zeros);

        auto* p = static_cast<char*>(vantree_fw_realloc(nullptr, 10));
        memcpy(p, "0123456789", 10);
        auto* q = static_cast<char*>(vantree_fw_realloc(p, 20));
        EXPECT_NE(q, p); // the block always moves
        EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
        for(int i = 10; i < 20; i++) EXPECT_EQ(q[i], 0) << i;

        auto* r = static_cast<char*>(vantree_fw_realloc(q, 4));
        EXPECT_EQ(memcmp(r, "0123", 4), 0);
        size_t before = xPortGetFreeHeapSize();
        size_t block = 8 + memmgr_heap_get_payload_size(r);
        EXPECT_EQ(vantree_fw_realloc(r, 0), nullptr);
        EXPECT_EQ(xPortGetFreeHeapSize() - before, block);
    });
}

TEST(SystemHeapTest, PoolMemoryComesFromTheHeap) {
    runtime_harness::run([] {
        size_t before = xPortGetFreeHeapSize();
        void* stack = memmgr_alloc_from_pool(512);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), 8 + memmgr_heap_get_payload_size(stack));
        EXPECT_GE(memmgr_heap_get_payload_size(stack), 512u);
        vantree_fw_free(stack);
    });
}

TEST(SystemHeapTest, ThreadRecords) {
    runtime_harness::run([] {
        TarnThreadId self = tarn_thread_get_current_id();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), SIZE_MAX);
        memmgr_heap_enable_thread_trace(self);
        void* p = vantree_fw_malloc(100);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112u);
        vantree_fw_free(p);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        memmgr_heap_disable_thread_trace(self);
    });
}

TEST(SystemHeapDeathTest, FatalRequests) {
    struct Case {
        const char* what;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"malloc(0)", [] { vantree_fw_malloc(0); }, "malloc\\(0\\)"},
        {"calloc zero count", [] { vantree_fw_calloc(0, 8); }, "malloc\\(0\\)"},
        {"calloc zero size", [] { vantree_fw_calloc(8, 0); }, "malloc\\(0\\)"},
        {"more than free", [] { vantree_fw_malloc(xPortGetFreeHeapSize() + 1); }, "out of memory"},
        // count x size wraps around to 16: must not hand out a 16-byte block.
        {"calloc overflow", [] { vantree_fw_calloc(((size_t)1 << (sizeof(size_t) * 8 - 4)) + 1, 16); },
         "out of memory"},
        {"double free",
         [] {
             void* p = vantree_fw_malloc(8);
             vantree_fw_free(p);
             vantree_fw_free(p);
         },
         "FreeRTOS Assert"},
        {"realloc of a stranger", [] { static uint64_t x[4]; vantree_fw_realloc(&x[1], 8); }, "FreeRTOS Assert"},
        {"strdup(null)", [] { vantree_fw_strdup(nullptr); }, "tarn_check failed"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(runtime_harness::run(c.body), kCrashed, c.message) << c.what;
    }
}

TEST(SystemHeapDeathTest, InterruptHandlersMayNotAllocate) {
    EXPECT_EXIT(runtime_harness::run([] { runtime_harness::run_isr([] { vantree_fw_malloc(8); }); }), kCrashed,
                "memmgt in ISR");
    EXPECT_EXIT(runtime_harness::run([] {
                    void* p = vantree_fw_malloc(8);
                    runtime_harness::run_isr([p] { vantree_fw_free(p); });
                }),
                kCrashed, "memmgt in ISR");
}

TEST(SystemHeapDeathTest, OutOfMemoryReportShowsTheHeapFigures) {
    EXPECT_EXIT(runtime_harness::run([] { vantree_fw_malloc(3u << 20); }), kCrashed,
                "out of memory.*heap total: 2098464\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+");
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// In the sanitizer build free heap memory is poisoned: firmware that writes
// to a block it has freed is stopped at the write.
TEST(SystemHeapDeathTest, FreedMemoryIsPoisonedForTheChecker) {
    EXPECT_DEATH(runtime_harness::run([] {
                     auto* p = static_cast<volatile char*>(vantree_fw_malloc(64));
                     vantree_fw_free((void*)p);
                     p[10] = 1;
                 }),
                 "use-after-poison");
}
#endif
