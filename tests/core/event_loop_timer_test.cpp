// Event-loop timers in virtual time: requests applied at the loop's next
// pass, ordering among due timers and the tick, periodic catch-up that skips
// missed periods, restarts and frees from callbacks, stops, and misuse.

#include "core/event_loop_timer.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using runtime_harness::run;

namespace {

const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

// Waits for the start of the next tick and returns it, so that everything a
// test does before its loop sleeps happens within that one tick.
uint32_t align_to_tick() {
    tarn_delay_tick(1);
    return tarn_get_tick();
}

// What happened and when, in ticks after `t0`: "name@ticks".
struct Journal {
    uint32_t t0 = 0;
    std::vector<std::string> entries;

    void note(const std::string& what) {
        entries.push_back(what + "@" + std::to_string(tarn_get_tick() - t0));
    }
};

void stop_loop(void* loop) {
    tarn_event_loop_stop((TarnEventLoop*)loop);
}

// A one-shot timer that ends the run `ticks` after the loop applies it.
TarnEventLoopTimer* stop_after(TarnEventLoop* loop, uint32_t ticks) {
    TarnEventLoopTimer* timer = tarn_event_loop_timer_alloc(loop, stop_loop, TarnEventLoopTimerTypeOnce, loop);
    tarn_event_loop_timer_start(timer, ticks);
    return timer;
}

// A timer callback's context: notes its name, and what it does next.
struct Fired {
    Journal* journal;
    const char* name;
    TarnEventLoop* loop = nullptr;
    TarnEventLoopTimer* timer = nullptr;
    int calls = 0;

    static void note(void* context) {
        Fired* self = static_cast<Fired*>(context);
        self->calls++;
        self->journal->note(self->name);
    }
};

} // namespace

TEST(EventLoopTimer, ALaterStartReplacesTheQueuedOneAndRunsFromWhenTheLoopAppliesIt) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        Fired fired{&journal, "fired"};
        TarnEventLoopTimer* timer = tarn_event_loop_timer_alloc(loop, Fired::note, TarnEventLoopTimerTypeOnce, &fired);
        EXPECT_EQ(tarn_event_loop_timer_get_remaining_time(timer), 0u); // never started

        tarn_event_loop_timer_start(timer, 100);
        tarn_event_loop_timer_start(timer, 50);
        EXPECT_EQ(tarn_event_loop_timer_get_interval(timer), 0u); // nothing applied yet
        // The loop only applies the request when it runs, 30 ticks later.
        tarn_delay_tick(30);
        TarnEventLoopTimer* stop = stop_after(loop, 200);
        tarn_event_loop_run(loop);

        EXPECT_EQ(journal.entries, std::vector<std::string>({"fired@80"}));
        EXPECT_EQ(tarn_event_loop_timer_get_interval(timer), 50u);
        tarn_event_loop_timer_free(timer);
        tarn_event_loop_timer_free(stop);
        tarn_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, DueTimersFireInStartOrderOnePerPassAndTheTickComesAfterThem) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        Fired x{&journal, "X"}, y{&journal, "Y"}, z{&journal, "Z"};
        TarnEventLoopTimer* tx = tarn_event_loop_timer_alloc(loop, Fired::note, TarnEventLoopTimerTypeOnce, &x);
        TarnEventLoopTimer* ty = tarn_event_loop_timer_alloc(loop, Fired::note, TarnEventLoopTimerTypeOnce, &y);
        TarnEventLoopTimer* tz = tarn_event_loop_timer_alloc(loop, Fired::note, TarnEventLoopTimerTypeOnce, &z);
        // Y's second start replaces its first and puts it behind Z.
        tarn_event_loop_timer_start(ty, 500);
        tarn_event_loop_timer_start(tx, 100);
        tarn_event_loop_timer_start(tz, 100);
        tarn_event_loop_timer_start(ty, 100);
        tarn_event_loop_tick_set(loop, 100, [](void* j) { static_cast<Journal*>(j)->note("tick"); }, &journal);
        TarnEventLoopTimer* stop = stop_after(loop, 150);

        tarn_event_loop_run(loop);

        EXPECT_EQ(journal.entries, std::vector<std::string>({"X@100", "Z@100", "Y@100", "tick@100"}));
        for(TarnEventLoopTimer* timer : {tx, ty, tz}) tarn_event_loop_timer_free(timer);
        tarn_event_loop_timer_free(stop);
        tarn_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, PeriodicTimerBlockedPastSeveralPeriodsFiresOnceAndStaysOnItsGrid) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        Fired fired{&journal, "P", loop};
        TarnEventLoopTimer* timer = tarn_event_loop_timer_alloc(
            loop,
            [](void* context) {
                Fired* f = static_cast<Fired*>(context);
                Fired::note(f);
                if(f->calls == 1) tarn_delay_tick(350); // returns at 450
                if(f->calls == 4) tarn_event_loop_stop(f->loop);
            },
            TarnEventLoopTimerTypePeriodic,
            &fired);
        tarn_event_loop_timer_start(timer, 100);

        tarn_event_loop_run(loop);

        // 200, 300 and 400 were missed: one call for all of them at 450.
        EXPECT_EQ(journal.entries, std::vector<std::string>({"P@100", "P@450", "P@500", "P@600"}));
        EXPECT_EQ(tarn_event_loop_timer_get_remaining_time(timer), 100u);
        tarn_event_loop_timer_free(timer);
        tarn_event_loop_free(loop);
    });
}

// Data already waiting when a loop first runs: its handler restarts a
// watchdog whose start the loop has not applied yet. The restart keeps the
// interval of that start.
TEST(EventLoopTimer, ARestartBehindAQueuedStartKeepsItsInterval) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        Fired fired{&journal, "P"};
        TarnEventLoopTimer* timer =
            tarn_event_loop_timer_alloc(loop, Fired::note, TarnEventLoopTimerTypePeriodic, &fired);
        tarn_event_loop_timer_start(timer, 100);
        tarn_event_loop_timer_restart(timer);
        TarnEventLoopTimer* stop = stop_after(loop, 150);

        tarn_event_loop_run(loop);

        EXPECT_EQ(journal.entries, std::vector<std::string>({"P@100"}));
        tarn_event_loop_timer_free(stop);
        tarn_event_loop_timer_free(timer);
        tarn_event_loop_free(loop);
    });
}

TEST(EventLoopTimer, OneShotRestartedFromItsCallbackRunsAgainFromWhenTheRestartIsApplied) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        Fired fired{&journal, "O", loop};
        fired.timer = tarn_event_loop_timer_alloc(
            loop,
            [](void* context) {
                Fired* f = static_cast<Fired*>(context);
                Fired::note(f);
                if(f->calls == 3) {
                    // Frees itself from its own callback.
                    tarn_event_loop_timer_free(f->timer);
                    tarn_event_loop_stop(f->loop);
                    return;
                }
                tarn_event_loop_timer_restart(f->timer);
                // The restart is applied after the callback returns.
                tarn_delay_tick(20);
            },
            TarnEventLoopTimerTypeOnce,
            &fired);
        tarn_event_loop_timer_start(fired.timer, 100);

        tarn_event_loop_run(loop);

        EXPECT_EQ(journal.entries, std::vector<std::string>({"O@100", "O@220", "O@340"}));
        tarn_event_loop_free(loop); // the free request is applied here
    });
}

TEST(EventLoopTimer, AStopQueuedForADueTimerWinsEvenAcrossAStopOfTheLoop) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        Fired due{&journal, "due"};
        TarnEventLoopTimer* due_timer = tarn_event_loop_timer_alloc(loop, Fired::note, TarnEventLoopTimerTypeOnce, &due);
        Fired first{&journal, "first", loop, due_timer};
        // Due at the same time as `due_timer`, and first: it stops the other
        // one and the loop.
        TarnEventLoopTimer* first_timer = tarn_event_loop_timer_alloc(
            loop,
            [](void* context) {
                Fired* f = static_cast<Fired*>(context);
                Fired::note(f);
                tarn_event_loop_timer_stop(f->timer);
                tarn_event_loop_stop(f->loop);
            },
            TarnEventLoopTimerTypeOnce,
            &first);
        tarn_event_loop_timer_start(first_timer, 50);
        tarn_event_loop_timer_start(due_timer, 50);
        TarnEventLoopTimer* end = stop_after(loop, 100);
        tarn_event_loop_run(loop);
        EXPECT_EQ(journal.entries, std::vector<std::string>({"first@50"}));

        // The stop of the loop took the wake that carried the timer's stop
        // request. The next run, with nothing new requested, still applies it
        // instead of firing the timer, and sleeps until the end timer behind
        // it; an interrupt ends a loop that would not.
        KernelHostEventId guard =
            kernel_host_event_schedule((uint64_t)(journal.t0 + 200) * KERNEL_HOST_TICK_NS, stop_loop, loop);
        tarn_event_loop_run(loop);
        kernel_host_event_cancel(guard);

        EXPECT_EQ(tarn_get_tick() - journal.t0, 100u);
        EXPECT_EQ(journal.entries, std::vector<std::string>({"first@50"}));
        EXPECT_EQ(due.calls, 0);
        tarn_event_loop_timer_free(due_timer);
        tarn_event_loop_timer_free(first_timer);
        tarn_event_loop_timer_free(end);
        tarn_event_loop_free(loop);
    });
}

// Misuse halts with the crash report.

namespace {

struct MisuseCase {
    const char* name;
    void (*body)();
};

void nothing(void*) {
}

int32_t start_foreign_timer(void* timer) {
    tarn_event_loop_timer_start((TarnEventLoopTimer*)timer, 10);
    return 0;
}

const MisuseCase misuse_cases[] = {
    {"a request after a free",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnEventLoopTimer* timer = tarn_event_loop_timer_alloc(loop, nothing, TarnEventLoopTimerTypeOnce, nullptr);
         tarn_event_loop_timer_free(timer);
         tarn_event_loop_timer_start(timer, 10);
     }},
    // Its start time could never advance: it would be due for ever.
    {"a periodic timer with interval 0",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnEventLoopTimer* timer =
             tarn_event_loop_timer_alloc(loop, nothing, TarnEventLoopTimerTypePeriodic, nullptr);
         tarn_event_loop_timer_start(timer, 0);
     }},
    {"restarting a periodic timer that never had an interval",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnEventLoopTimer* timer =
             tarn_event_loop_timer_alloc(loop, nothing, TarnEventLoopTimerTypePeriodic, nullptr);
         tarn_event_loop_timer_restart(timer);
     }},
    {"an unknown timer type",
     [] { tarn_event_loop_timer_alloc(tarn_event_loop_alloc(), nothing, (TarnEventLoopTimerType)2, nullptr); }},
    {"freeing a loop whose timer was not freed",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         tarn_event_loop_timer_alloc(loop, nothing, TarnEventLoopTimerTypeOnce, nullptr);
         tarn_event_loop_free(loop);
     }},
    {"starting a timer from another thread",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnEventLoopTimer* timer = tarn_event_loop_timer_alloc(loop, nothing, TarnEventLoopTimerTypeOnce, nullptr);
         TarnThread* thread = tarn_thread_alloc_ex("Foreign", 4096, start_foreign_timer, timer);
         tarn_thread_start(thread);
         tarn_thread_join(thread);
     }},
};

} // namespace

TEST(EventLoopTimerDeathTest, MisuseHalts) {
    for(const MisuseCase& c : misuse_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run(c.body), kCrashed, "tarn_check failed");
    }
}

// A one-shot timer of interval 0 is simply due at once.
TEST(EventLoopTimer, OneShotWithIntervalZeroFiresAtTheNextPass) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        Fired fired{&journal, "now"};
        TarnEventLoopTimer* timer = tarn_event_loop_timer_alloc(loop, Fired::note, TarnEventLoopTimerTypeOnce, &fired);
        tarn_event_loop_timer_start(timer, 0);
        TarnEventLoopTimer* stop = stop_after(loop, 10);
        tarn_event_loop_run(loop);
        EXPECT_EQ(journal.entries, std::vector<std::string>({"now@0"}));
        tarn_event_loop_timer_free(timer);
        tarn_event_loop_timer_free(stop);
        tarn_event_loop_free(loop);
    });
}
