// Threads: the state machine and who reports each state, join, restarts,
// application ids, the fatal preconditions and thread flags.

#include "core/check.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "core/timer.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using runtime_harness::run;
using runtime_harness::run_isr;

namespace {

struct StateRecord {
    TarnThreadState state;
    std::string reported_by; // name of the thread the callback ran in
};

void record_state(TarnThread* thread, TarnThreadState state, void* context) {
    (void)thread;
    const char* name = tarn_thread_get_name(tarn_thread_get_current_id());
    static_cast<std::vector<StateRecord>*>(context)->push_back({state, name ? name : "?"});
}

int32_t return_42(void* context) {
    (void)context;
    return 42;
}

int32_t return_context(void* context) {
    return (int32_t)(intptr_t)context;
}

} // namespace

TEST(Thread, FourStatesComeFromStarterThreadAndInit) {
    run([] {
        std::vector<StateRecord> states;
        TarnThread* worker = tarn_thread_alloc_ex("Worker", 2048, return_42, nullptr);
        tarn_thread_set_state_callback(worker, record_state);
        tarn_thread_set_state_context(worker, &states);

        tarn_thread_start(worker);
        EXPECT_TRUE(tarn_thread_join(worker));

        // join returns only once Init has reported Stopped.
        ASSERT_EQ(states.size(), 4u);
        EXPECT_EQ(states[0].state, TarnThreadStateStarting);
        EXPECT_EQ(states[0].reported_by, "Test");
        EXPECT_EQ(states[1].state, TarnThreadStateRunning);
        EXPECT_EQ(states[1].reported_by, "Worker");
        EXPECT_EQ(states[2].state, TarnThreadStateStopping);
        EXPECT_EQ(states[2].reported_by, "Worker");
        EXPECT_EQ(states[3].state, TarnThreadStateStopped);
        EXPECT_EQ(states[3].reported_by, "Init");

        EXPECT_EQ(tarn_thread_get_state(worker), TarnThreadStateStopped);
        EXPECT_EQ(tarn_thread_get_return_code(worker), 42);
        tarn_thread_free(worker);
    });
}

// Init writes Stopped before it calls the state callback. A joiner of higher
// priority that looked only at the state would return (and free the thread)
// while Init is still inside the callback; here the callback is held up by
// a sleep, as a preemption would hold it up on the device.
TEST(Thread, JoinWaitsUntilTheStoppedCallbackHasReturned) {
    run([] {
        static volatile bool callback_done;
        callback_done = false;
        TarnThread* worker = tarn_thread_alloc_ex("Worker", 2048, return_42, nullptr);
        tarn_thread_set_state_callback(worker, [](TarnThread*, TarnThreadState state, void*) {
            if(state != TarnThreadStateStopped) return;
            tarn_delay_ms(10);
            callback_done = true;
        });
        tarn_thread_start(worker);
        EXPECT_TRUE(tarn_thread_join(worker));
        EXPECT_TRUE(callback_done);
        tarn_thread_free(worker);

        // A thread started again from its own Stopped callback is joined at
        // the end of its second run, not between the two.
        static int runs;
        runs = 0;
        TarnThread* again = tarn_thread_alloc_ex("Again", 2048, return_42, nullptr);
        tarn_thread_set_state_callback(again, [](TarnThread* thread, TarnThreadState state, void*) {
            if(state == TarnThreadStateStopped && ++runs == 1) tarn_thread_start(thread);
        });
        tarn_thread_start(again);
        EXPECT_TRUE(tarn_thread_join(again));
        EXPECT_EQ(runs, 2);
        tarn_thread_free(again);
    });
}

TEST(Thread, StoppedThreadCanBeReconfiguredAndStartedAgain) {
    run([] {
        TarnThread* worker = tarn_thread_alloc_ex("Again", 2048, return_context, (void*)1);
        tarn_thread_start(worker);
        tarn_thread_join(worker);
        EXPECT_EQ(tarn_thread_get_return_code(worker), 1);

        tarn_thread_set_context(worker, (void*)2);
        tarn_thread_set_stack_size(worker, 4096);
        tarn_thread_start(worker);
        tarn_thread_join(worker);
        EXPECT_EQ(tarn_thread_get_return_code(worker), 2);
        tarn_thread_free(worker);
    });
}

TEST(Thread, HigherPriorityThreadRunsAsSoonAsStarted) {
    run([] {
        static volatile bool ran;
        ran = false;
        TarnThread* worker = tarn_thread_alloc_ex(
            "Eager",
            2048,
            [](void*) -> int32_t {
                ran = true;
                return 0;
            },
            nullptr);
        tarn_thread_set_priority(worker, TarnThreadPriorityHigh);
        tarn_thread_start(worker);
        // It preempted the starter before tarn_thread_start returned.
        EXPECT_TRUE(ran);
        EXPECT_NE(tarn_thread_get_state(worker), TarnThreadStateStarting);
        tarn_thread_join(worker);
        tarn_thread_free(worker);
    });
}

TEST(Thread, IdsAndCurrentThread) {
    run([] {
        TarnThread* self = tarn_thread_get_current();
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(tarn_thread_get_id(self), (TarnThreadId)self);
        EXPECT_EQ(tarn_thread_get_current_id(), (TarnThreadId)self);
        EXPECT_STREQ(tarn_thread_get_name(tarn_thread_get_current_id()), "Test");
    });
}

namespace {

struct AppidCase {
    const char* parent_appid; // appid of the creating thread
    const char* expected;     // appid its child gets
};

int32_t child_appid(void* context) {
    *static_cast<std::string*>(context) = tarn_thread_get_appid(tarn_thread_get_current_id());
    return 0;
}

int32_t create_child(void* context) {
    TarnThread* child = tarn_thread_alloc_ex("Child", 2048, child_appid, context);
    tarn_thread_start(child);
    tarn_thread_join(child);
    tarn_thread_free(child);
    return 0;
}

} // namespace

TEST(Thread, ApplicationIdIsInheritedFromCreator) {
    const AppidCase cases[] = {
        {"storage", "storage"},
        {nullptr, "unknown"},
    };
    for(const AppidCase& c : cases) {
        run([&] {
            std::string child;
            TarnThread* parent = tarn_thread_alloc_ex("Parent", 4096, create_child, &child);
            tarn_thread_set_appid(parent, c.parent_appid);
            tarn_thread_start(parent);
            tarn_thread_join(parent);
            tarn_thread_free(parent);
            EXPECT_EQ(child, c.expected) << (c.parent_appid ? c.parent_appid : "(null)");
        });
    }
}

TEST(Thread, ApplicationIdOfSystemContexts) {
    run([] {
        // Init was created before the scheduler started.
        std::string init_appid;
        TarnThread* worker = tarn_thread_alloc_ex("Worker", 2048, return_42, nullptr);
        tarn_thread_set_state_callback(worker, [](TarnThread*, TarnThreadState state, void* context) {
            if(state == TarnThreadStateStopped) {
                *static_cast<std::string*>(context) = tarn_thread_get_appid(tarn_thread_get_current_id());
            }
        });
        tarn_thread_set_state_context(worker, &init_appid);
        tarn_thread_start(worker);
        tarn_thread_join(worker);
        tarn_thread_free(worker);
        EXPECT_EQ(init_appid, "driver");

        EXPECT_STREQ(tarn_thread_get_appid(nullptr), "system");
        TarnThreadId self = tarn_thread_get_current_id();
        const char* from_isr = nullptr;
        run_isr([&] { from_isr = tarn_thread_get_appid(self); });
        EXPECT_STREQ(from_isr, "system");
    });
}

TEST(Thread, KernelTasksAreNoRuntimeThreads) {
    run([] {
        // A timer callback runs in the kernel's timer task.
        static TarnThread* current;
        static const char* appid;
        current = (TarnThread*)&current;
        appid = nullptr;
        TarnTimer* timer = tarn_timer_alloc(
            [](void*) {
                current = tarn_thread_get_current();
                appid = tarn_thread_get_appid(tarn_thread_get_current_id());
            },
            TarnTimerTypeOnce,
            nullptr);
        tarn_timer_start(timer, 1);
        tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 5);
        EXPECT_EQ(current, nullptr);
        EXPECT_STREQ(appid, "system");
        tarn_timer_free(timer);
    });
}

TEST(Thread, LargestStackSizeIsAccepted) {
    run([] {
        TarnThread* thread = tarn_thread_alloc();
        tarn_thread_set_stack_size(thread, 262140);
        tarn_thread_free(thread);
    });
}

namespace {

struct DeathCase {
    const char* name;
    void (*body)();
    const char* message;
};

int32_t forever(void*) {
    for(;;) tarn_thread_flags_wait(1, TarnFlagWaitAny, TarnWaitForever);
}

const DeathCase death_cases[] = {
    {"start without stack",
     [] {
         TarnThread* thread = tarn_thread_alloc();
         tarn_thread_set_callback(thread, return_42);
         tarn_thread_start(thread);
     },
     "tarn_check failed"},
    {"stack of 262144 bytes", [] { tarn_thread_set_stack_size(tarn_thread_alloc(), 262144); }, "tarn_check failed"},
    {"stack not a multiple of 4", [] { tarn_thread_set_stack_size(tarn_thread_alloc(), 1026); }, "tarn_check failed"},
    {"stack of 0 bytes", [] { tarn_thread_set_stack_size(tarn_thread_alloc(), 0); }, "tarn_check failed"},
    {"priority above 31",
     [] { tarn_thread_set_priority(tarn_thread_alloc(), (TarnThreadPriority)32); },
     "tarn_check failed"},
    {"join oneself", [] { tarn_thread_join(tarn_thread_get_current()); }, "tarn_check failed"},
    {"service thread returns",
     [] {
         TarnThread* service = tarn_thread_alloc_service("Svc", 2048, return_42, nullptr);
         tarn_thread_start(service);
         tarn_thread_yield();
         tarn_thread_flags_wait(1, TarnFlagWaitAny, 100);
     },
     "Service threads MUST NOT return"},
    {"join a service thread",
     [] {
         TarnThread* service = tarn_thread_alloc_service("Svc", 2048, forever, nullptr);
         tarn_thread_join(service);
     },
     "tarn_check failed"},
    {"setter on a running thread",
     [] {
         TarnThread* thread = tarn_thread_alloc_ex("Busy", 2048, forever, nullptr);
         tarn_thread_start(thread);
         tarn_thread_set_name(thread, "Renamed");
     },
     "tarn_check failed"},
    {"free a running thread",
     [] {
         TarnThread* thread = tarn_thread_alloc_ex("Busy", 2048, forever, nullptr);
         tarn_thread_start(thread);
         tarn_thread_free(thread);
     },
     "tarn_check failed"},
};

} // namespace

TEST(ThreadDeathTest, BrokenPreconditionsHalt) {
    for(const DeathCase& c : death_cases) {
        EXPECT_EXIT(run(c.body), ::testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), c.message) << c.name;
    }
}

// Thread flags

TEST(ThreadFlags, WaitAnyTakesTheFirstArrivingBitAndClearsOnlyAwaitedBits) {
    run([] {
        TarnThreadId self = tarn_thread_get_current_id();
        EXPECT_EQ(tarn_thread_flags_set(self, 0x5), 0x5u);
        EXPECT_EQ(tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 0), 0x5u);
        // 0x1 was taken, 0x4 stays.
        EXPECT_EQ(tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 0), TarnFlagErrorResource);
        EXPECT_EQ(tarn_thread_flags_wait(0x4, TarnFlagWaitAny | TarnFlagNoClear, 0), 0x4u);
        EXPECT_EQ(tarn_thread_flags_wait(0x4, TarnFlagWaitAny, 0), 0x4u);
        EXPECT_EQ(tarn_thread_flags_wait(0x4, TarnFlagWaitAny, 0), TarnFlagErrorResource);
    });
}

TEST(ThreadFlags, WaitAllCollectsBitsFromSeveralSetsAndTimesOutWithoutLosingThem) {
    run([] {
        TarnThreadId self = tarn_thread_get_current_id();
        struct Setter {
            TarnThreadId target;
            uint32_t bits;
        };
        static Setter first, second;
        first = {self, 0x1};
        second = {self, 0x2};
        auto set_later = [](void* context) -> int32_t {
            Setter* setter = static_cast<Setter*>(context);
            tarn_thread_flags_wait(0x100, TarnFlagWaitAny, 5); // sleep 5 ticks
            tarn_thread_flags_set(setter->target, setter->bits);
            return 0;
        };

        // Only 0x1 arrives: the wait for 0x3 times out after its 20 ticks and
        // leaves 0x1 where it was.
        TarnThread* a = tarn_thread_alloc_ex("SetA", 2048, set_later, &first);
        tarn_thread_start(a);
        uint32_t start = runtime_harness::tick();
        EXPECT_EQ(tarn_thread_flags_wait(0x3, TarnFlagWaitAll, 20), TarnFlagErrorTimeout);
        EXPECT_GE(runtime_harness::tick() - start, 20u);
        tarn_thread_join(a);

        TarnThread* b = tarn_thread_alloc_ex("SetB", 2048, set_later, &second);
        tarn_thread_start(b);
        EXPECT_EQ(tarn_thread_flags_wait(0x3, TarnFlagWaitAll, TarnWaitForever), 0x3u);
        EXPECT_EQ(tarn_thread_flags_wait(0x3, TarnFlagWaitAny, 0), TarnFlagErrorResource);
        tarn_thread_join(b);
        tarn_thread_free(a);
        tarn_thread_free(b);
    });
}

TEST(ThreadFlags, InterruptWakesWaiter) {
    run([] {
        TarnThreadId self = tarn_thread_get_current_id();
        uint32_t set_result = 0;
        TarnThread* trigger = tarn_thread_alloc_ex(
            "Trigger",
            2048,
            [](void* context) -> int32_t {
                auto* args = static_cast<std::pair<TarnThreadId, uint32_t*>*>(context);
                run_isr([&] { *args->second = tarn_thread_flags_set(args->first, 0x8); });
                return 0;
            },
            nullptr);
        std::pair<TarnThreadId, uint32_t*> args{self, &set_result};
        tarn_thread_set_context(trigger, &args);
        tarn_thread_start(trigger);
        EXPECT_EQ(tarn_thread_flags_wait(0x8, TarnFlagWaitAny, 1000), 0x8u);
        tarn_thread_join(trigger);
        tarn_thread_free(trigger);
        EXPECT_EQ(set_result, 0x8u);
    });
}

TEST(ThreadFlags, Errors) {
    run([] {
        TarnThreadId self = tarn_thread_get_current_id();
        EXPECT_EQ(tarn_thread_flags_set(nullptr, 1), TarnFlagErrorParameter);
        EXPECT_EQ(tarn_thread_flags_set(self, 0x80000000), TarnFlagErrorParameter);
        EXPECT_EQ(tarn_thread_flags_wait(0x80000000, TarnFlagWaitAny, 0), TarnFlagErrorParameter);
        uint32_t from_isr = 0;
        run_isr([&] { from_isr = tarn_thread_flags_wait(1, TarnFlagWaitAny, 0); });
        EXPECT_EQ(from_isr, TarnFlagErrorISR);
    });
}

// Heap balance of finished threads (heap tracking by the hardware layer's mode)

#include "core/log.h"
#include "targets/host/tarn_hal/tarn_hal_memory_host.h"
#include "tests/core/support/firmware_heap.h"

namespace {

void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append((const char*)data, size);
}

// Keeps `context` bytes of firmware heap for good (0: allocates and frees).
int32_t allocate(void* context) {
    size_t leak = (size_t)(uintptr_t)context;
    void* block = vantree_fw_malloc(leak ? leak : 64);
    if(!leak) vantree_fw_free(block);
    return 0;
}

} // namespace

TEST(ThreadHeapTrace, FinishedThreadReportsItsBalanceWhenTracked) {
    struct Case {
        TarnHalMemoryHeapTrackMode mode;
        size_t leak;
        const char* expected; // in the log, or null for no report
    };
    const Case cases[] = {
        {TarnHalMemoryHeapTrackModeAll, 100, "[E][TarnThread] \033[0mMeasured allocation balance: 112\r\n"},
        {TarnHalMemoryHeapTrackModeAll, 0, "[I][TarnThread] \033[0mMeasured allocation balance: 0\r\n"},
        // Tree: inherited from the creator, which is not traced here.
        {TarnHalMemoryHeapTrackModeTree, 100, nullptr},
        {TarnHalMemoryHeapTrackModeNone, 100, nullptr},
    };
    for(const Case& c : cases) {
        std::string log;
        run([&] {
            TarnLogHandler handler = {capture_log, &log};
            tarn_log_add_handler(handler);
            tarn_hal_memory_host_set_heap_track_mode(c.mode);
            TarnThread* thread = tarn_thread_alloc_ex("Measured", 2048, allocate, (void*)(uintptr_t)c.leak);
            tarn_hal_memory_host_set_heap_track_mode(TarnHalMemoryHeapTrackModeNone);
            tarn_thread_start(thread);
            tarn_thread_join(thread);
            tarn_thread_free(thread);
            tarn_log_remove_handler(handler);
        });
        if(c.expected) {
            EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("allocation balance"), std::string::npos) << log;
        }
    }
}
