// The event loop in virtual time: what wakes it, one callback per pass and
// round robin between ready objects, level, edge and once subscriptions,
// unsubscribing from callbacks, stop, tick catch-up, custom events from
// interrupts, pending callbacks, the thread signal, and misuse that halts.

#include "core/event_loop.h"
#include "core/event_loop_timer.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

using runtime_harness::run;
using runtime_harness::run_isr;

namespace {

// Matcher for EXPECT_EXIT in the death test below: a misuse case passes only if the child process
// ends with exit code TARN_CRASH_HOST_EXIT_STATUS and its output matches the case's message.
const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

// Waits for the start of the next tick and returns it, so that everything a
// test does before its loop sleeps happens within that one tick.
uint32_t align_to_tick() {
    tarn_delay_tick(1);
    // Read after the delay, so t0 is the tick the test then works in, and work done before the
    // loop first sleeps is journaled at offset 0.
    return tarn_get_tick();
}

// What happened and when, in ticks after `t0`: "name@ticks".
struct Journal {
    // Base for every entry; the unsigned subtraction in note() still gives the right offset if the
    // tick counter wraps between t0 and the note.
    uint32_t t0 = 0;
    std::vector<std::string> entries;

    void note(const std::string& what) {
        // For example, with t0 = 1000, a note("A1") made at tick 1010 appends "A1@10".
        entries.push_back(what + "@" + std::to_string(tarn_get_tick() - t0));
    }
};

// Runs the loop until `ticks` after now.
void run_for(TarnEventLoop* loop, uint32_t ticks) {
    // A one-shot timer whose capture-free callback stops the loop it gets as context, so
    // tarn_event_loop_run returns once the timer is due.
    TarnEventLoopTimer* timer = tarn_event_loop_timer_alloc(
        loop, [](void* context) { tarn_event_loop_stop((TarnEventLoop*)context); }, TarnEventLoopTimerTypeOnce, loop);
    // The timer tests show the interval counts from when the loop applies the start, here its
    // first pass, so run_for(loop, 10) called at t0 returns at t0 + 10.
    tarn_event_loop_timer_start(timer, ticks);
    tarn_event_loop_run(loop);
    // Freed before the caller frees the loop, because freeing a loop whose timer was not freed
    // halts.
    tarn_event_loop_timer_free(timer);
}

// Runs `action` in interrupt context at tick `at` (a model event half a
// tick into it).
void at_tick_from_isr(uint32_t at, std::function<void()> action) {
    // Heap copy because the host event runs after this function returns; the event callback
    // deletes it right after calling it, so each action is freed once it has run.
    auto* pending = new std::function<void()>(std::move(action));
    // Host time in nanoseconds: at = t0 + 10 gives t0 + 10 ticks plus half a tick, so the action
    // runs inside tick t0 + 10 and what it wakes is noted "@10".
    kernel_host_event_schedule(
        (uint64_t)at * KERNEL_HOST_TICK_NS + KERNEL_HOST_TICK_NS / 2,
        [](void* context) {
            auto* body = static_cast<std::function<void()>*>(context);
            (*body)();
            delete body;
        },
        pending);
}

bool has_in_subscriber(TarnMessageQueue* queue) {
    // The contract's link for the queue holds its In subscriber in item_in; non-null means an In
    // subscription is still attached, which shows whether Once or an unsubscribe removed it.
    return tarn_message_queue_event_loop_contract.get_link(queue)->item_in != nullptr;
}

TarnMessageQueue* queue_with(std::initializer_list<uint32_t> messages, uint32_t capacity = 4) {
    TarnMessageQueue* queue = tarn_message_queue_alloc(capacity, sizeof(uint32_t));
    // Timeout 0: a list longer than the capacity fails the expectation instead of blocking the
    // test thread.
    for(uint32_t m : messages) EXPECT_EQ(tarn_message_queue_put(queue, &m, 0), TarnStatusOk);
    return queue;
}

// A subscriber that takes `take` messages per call and notes the first.
struct Taker {
    // May be null when the callback is never expected to run, as in the free test below.
    Journal* journal;
    std::string name;
    // Zero makes the callback take nothing and note only the name, so a call on an emptied queue
    // does not fail the ASSERT.
    uint32_t take = 1;

    static void callback(TarnEventLoopObject* object, void* context) {
        Taker* self = static_cast<Taker*>(context);
        std::string what = self->name;
        for(uint32_t i = 0; i < self->take; i++) {
            uint32_t message = 0;
            // Timeout 0, so a call made without a message fails here; ASSERT_EQ returns from the
            // callback on failure.
            ASSERT_EQ(tarn_message_queue_get((TarnMessageQueue*)object, &message, 0), TarnStatusOk);
            // Only the first message taken goes into the entry: with take = 2 over messages 5 and
            // 6, name "A" notes "A5".
            if(i == 0) what += std::to_string(message);
        }
        self->journal->note(what);
    }
};

} // namespace

TEST(EventLoopDispatch, ReadyQueuesTakeTurnsOneMessagePerPass) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        // Both hold messages before they are subscribed: nothing new is put.
        TarnMessageQueue* a = queue_with({1, 2, 3});
        TarnMessageQueue* b = queue_with({1, 2, 3});
        Taker take_a{&journal, "A"};
        Taker take_b{&journal, "B"};
        // Subscribed in the order a, b, and each pass serves one message of one ready queue, so
        // the six entries alternate A, B; all are at 0 because the messages exist before the run
        // and the loop sleeps only once both queues are empty.
        tarn_event_loop_subscribe_message_queue(loop, a, TarnEventLoopEventIn, Taker::callback, &take_a);
        tarn_event_loop_subscribe_message_queue(loop, b, TarnEventLoopEventIn, Taker::callback, &take_b);

        run_for(loop, 10);

        EXPECT_EQ(
            journal.entries,
            std::vector<std::string>({"A1@0", "B1@0", "A2@0", "B2@0", "A3@0", "B3@0"}));
        // Both are unsubscribed before the free, because freeing a loop that still holds a
        // subscription halts.
        tarn_event_loop_unsubscribe(loop, a);
        tarn_event_loop_unsubscribe(loop, b);
        tarn_event_loop_free(loop);
        tarn_message_queue_free(a);
        tarn_message_queue_free(b);
    });
}

// Messages are put after subscribing (the loop is not running yet, so their
// notifications merge); `take_back` empties the queue again before the loop
// runs, which leaves a stale notification.
struct DispatchCase {
    const char* name;
    // Kept as uint32_t so In can be ORed with the Edge and Once flags; the test casts it back when
    // subscribing.
    uint32_t event;
    uint32_t puts;
    bool take_back;
    // How many journal entries, that is callback calls, the 5-tick run is to produce.
    uint32_t expected_calls;
    // Whether an In subscriber is still attached to the queue after the run.
    bool subscribed_after;
};

class EventLoopDispatchRules : public testing::TestWithParam<DispatchCase> {};

TEST_P(EventLoopDispatchRules, CallsPerNotification) {
    const DispatchCase c = GetParam();
    run([c] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        TarnMessageQueue* queue = queue_with({});
        // take_back cases take nothing per call, since the queue has been emptied and any call
        // finds no message.
        Taker taker{&journal, "call", c.take_back ? 0U : 1U};
        tarn_event_loop_subscribe_message_queue(loop, queue, (TarnEventLoopEvent)c.event, Taker::callback, &taker);
        // Puts 1 to c.puts with timeout 0; the queue holds 4, so a case may put at most 4.
        for(uint32_t i = 1; i <= c.puts; i++) ASSERT_EQ(tarn_message_queue_put(queue, &i, 0), TarnStatusOk);
        if(c.take_back) {
            uint32_t message;
            // Drains the queue with timeout 0 until a get fails on empty.
            while(tarn_message_queue_get(queue, &message, 0) == TarnStatusOk) {
            }
        }

        run_for(loop, 5);

        EXPECT_EQ(journal.entries.size(), c.expected_calls);
        EXPECT_EQ(has_in_subscriber(queue), c.subscribed_after);
        // The Once case has already lost its subscription, and unsubscribing an object that is not
        // subscribed halts.
        if(c.subscribed_after) tarn_event_loop_unsubscribe(loop, queue);
        tarn_event_loop_free(loop);
        tarn_message_queue_free(queue);
    });
}

// The name generator turns each case name into the test's suffix, e.g.
// CallsPerNotification/EdgeStale, which expects one call with nothing to take because edge
// dispatch does not check the level.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    EventLoopDispatchRules,
    testing::Values(
        // Level: served while messages remain, one per pass.
        DispatchCase{"Level", TarnEventLoopEventIn, 2, false, 2, true},
        // Level: the message is gone by the time the loop looks.
        DispatchCase{"LevelStale", TarnEventLoopEventIn, 1, true, 0, true},
        // Edge: the two notifications merged into one wake; the level is not
        // looked at, so the second message waits for the next notification.
        DispatchCase{"Edge", TarnEventLoopEventIn | TarnEventLoopEventFlagEdge, 2, false, 1, true},
        DispatchCase{"EdgeStale", TarnEventLoopEventIn | TarnEventLoopEventFlagEdge, 1, true, 1, true},
        // Once: the subscription goes with its first call.
        DispatchCase{"Once", TarnEventLoopEventIn | TarnEventLoopEventFlagOnce, 2, false, 1, false}),
    [](const testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

TEST(EventLoopDispatch, InterruptHandlersWakeTheLoopThroughEveryKind) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        // The callback's acquire with timeout 0 must succeed, and the only entry is at 10, so the
        // semaphore has nothing to acquire until the release there.
        TarnSemaphore* semaphore = tarn_semaphore_alloc(1, 0);
        // 16 bytes of storage and, per the comment below, a trigger level of 4.
        TarnStreamBuffer* stream = tarn_stream_buffer_alloc(16, 4);
        // Holds one message and starts full, so its Out subscriber has no room until the interrupt
        // at 30 takes 7 out.
        TarnMessageQueue* full = queue_with({7}, 1);

        tarn_event_loop_subscribe_semaphore(
            loop,
            semaphore,
            TarnEventLoopEventIn,
            [](TarnEventLoopObject* object, void* context) {
                ASSERT_EQ(tarn_semaphore_acquire((TarnSemaphore*)object, 0), TarnStatusOk);
                static_cast<Journal*>(context)->note("semaphore");
            },
            &journal);
        tarn_event_loop_subscribe_stream_buffer(
            loop,
            stream,
            TarnEventLoopEventIn,
            [](TarnEventLoopObject* object, void* context) {
                uint8_t data[16];
                // Takes up to 16 bytes with timeout 0; the entry shows 4: the 3 bytes sent at 20
                // plus the 1 sent at 25 that reaches the trigger level.
                size_t n = tarn_stream_buffer_receive((TarnStreamBuffer*)object, data, sizeof(data), 0);
                static_cast<Journal*>(context)->note("bytes" + std::to_string(n));
            },
            &journal);
        // Room to put: served when the interrupt takes the message out.
        tarn_event_loop_subscribe_message_queue(
            loop,
            full,
            TarnEventLoopEventOut,
            [](TarnEventLoopObject* object, void* context) {
                uint32_t message = 8;
                // Filling the one slot again with 8 leaves no room, so the level Out subscription
                // is not served again on the next pass.
                ASSERT_EQ(tarn_message_queue_put((TarnMessageQueue*)object, &message, 0), TarnStatusOk);
                static_cast<Journal*>(context)->note("room");
            },
            &journal);

        const uint8_t bytes[3] = {1, 2, 3};
        // [=] copies the pointers and the bytes array into each action, which runs later from its
        // host event, inside run_for.
        at_tick_from_isr(journal.t0 + 10, [=] { EXPECT_EQ(tarn_semaphore_release(semaphore), TarnStatusOk); });
        // Below the trigger level of 4: no wake yet.
        at_tick_from_isr(journal.t0 + 20, [=] { EXPECT_EQ(tarn_stream_buffer_send(stream, bytes, 3, 0), 3u); });
        at_tick_from_isr(journal.t0 + 25, [=] { EXPECT_EQ(tarn_stream_buffer_send(stream, bytes, 1, 0), 1u); });
        // Taking the message makes room in the full queue, which wakes the Out subscriber at 30.
        at_tick_from_isr(journal.t0 + 30, [=] {
            uint32_t message;
            EXPECT_EQ(tarn_message_queue_get(full, &message, 0), TarnStatusOk);
        });

        run_for(loop, 40);

        EXPECT_EQ(journal.entries, std::vector<std::string>({"semaphore@10", "bytes4@25", "room@30"}));
        tarn_event_loop_unsubscribe(loop, semaphore);
        tarn_event_loop_unsubscribe(loop, stream);
        tarn_event_loop_unsubscribe(loop, full);
        tarn_event_loop_free(loop);
        tarn_semaphore_free(semaphore);
        tarn_stream_buffer_free(stream);
        tarn_message_queue_free(full);
    });
}

TEST(EventLoopDispatch, CallbackUnsubscribingItselfAndAWaitingObjectRunsToItsEnd) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        // Shared with a's callback: the loop to unsubscribe from and b, the other queue to drop.
        struct Context {
            Journal* journal;
            TarnEventLoop* loop;
            TarnMessageQueue* other;
        };
        TarnEventLoop* loop = tarn_event_loop_alloc();
        TarnMessageQueue* a = queue_with({1, 2, 3});
        TarnMessageQueue* b = queue_with({1, 2, 3});
        Context context{&journal, loop, b};
        tarn_event_loop_subscribe_message_queue(
            loop,
            a,
            TarnEventLoopEventIn,
            [](TarnEventLoopObject* object, void* context) {
                Context* c = static_cast<Context*>(context);
                // Unsubscribes itself and then b, whose messages are waiting in the same pass; the
                // rest of this callback still runs, but b's Taker is never called.
                tarn_event_loop_unsubscribe(c->loop, object);
                tarn_event_loop_unsubscribe(c->loop, c->other);
                uint32_t message;
                ASSERT_EQ(tarn_message_queue_get((TarnMessageQueue*)object, &message, 0), TarnStatusOk);
                c->journal->note("A" + std::to_string(message));
            },
            &context);
        Taker take_b{&journal, "B"};
        tarn_event_loop_subscribe_message_queue(loop, b, TarnEventLoopEventIn, Taker::callback, &take_b);

        run_for(loop, 5);

        EXPECT_EQ(journal.entries, std::vector<std::string>({"A1@0"}));
        // a lost only the message taken in its single call; b kept all three.
        EXPECT_EQ(tarn_message_queue_get_count(a), 2u);
        EXPECT_EQ(tarn_message_queue_get_count(b), 3u);
        EXPECT_FALSE(has_in_subscriber(a));
        EXPECT_FALSE(has_in_subscriber(b));
        // No unsubscribe here: both are already gone, and another unsubscribe would halt.
        tarn_event_loop_free(loop);
        tarn_message_queue_free(a);
        tarn_message_queue_free(b);
    });
}

TEST(EventLoopStop, ItemsWaitingAtAStopAreServedAfterTheNextRunIsWoken) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();
        TarnMessageQueue* queue = queue_with({1, 2});
        Taker taker{&journal, "M"};
        tarn_event_loop_subscribe_message_queue(loop, queue, TarnEventLoopEventIn, Taker::callback, &taker);

        // The stop and the waiting messages arrive in one wake: the run ends
        // without serving them.
        tarn_event_loop_stop(loop);
        tarn_event_loop_run(loop);
        EXPECT_TRUE(journal.entries.empty());
        // The run consumed the stop and returned, leaving both messages queued.
        EXPECT_EQ(tarn_message_queue_get_count(queue), 2u);

        // They are still queued, and served once a notification wakes the loop.
        at_tick_from_isr(journal.t0 + 10, [=] {
            uint32_t message = 3;
            EXPECT_EQ(tarn_message_queue_put(queue, &message, 0), TarnStatusOk);
        });
        run_for(loop, 20);

        // All three are served at 10, one per pass, in queue order.
        EXPECT_EQ(journal.entries, std::vector<std::string>({"M1@10", "M2@10", "M3@10"}));
        tarn_event_loop_unsubscribe(loop, queue);
        tarn_event_loop_free(loop);
        tarn_message_queue_free(queue);
    });
}

TEST(EventLoopTick, PhaseStartsWithTheRunAndAnOverrunIsCaughtUpOnePerPass) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        struct Context {
            Journal* journal;
            TarnEventLoop* loop;
            int calls;
        };
        TarnEventLoop* loop = tarn_event_loop_alloc();
        // calls counts tick callbacks, so the callback knows which call blocks and which switches
        // the tick off.
        Context context{&journal, loop, 0};
        tarn_event_loop_tick_set(
            loop,
            100,
            [](void* context) {
                Context* c = static_cast<Context*>(context);
                c->journal->note("tick");
                // Sleeping in the callback blocks the loop thread: the first call at 130 returns
                // at 380, past the ticks due at 230 and 330.
                if(++c->calls == 1) tarn_delay_tick(250);
                // Interval 0 with a null callback switches the tick off; interval 0 with a
                // callback halts instead, as a misuse case shows.
                if(c->calls == 5) tarn_event_loop_tick_set(c->loop, 0, nullptr, nullptr);
            },
            &context);
        // Set at 0; the run starts the phase over at 30.
        tarn_delay_tick(30);

        // The run starts at 30, so the end timer is due at 830, after the last expected tick at
        // 530.
        run_for(loop, 800);

        // Due at 130, 230, 330, 430, 530: the callback at 130 returns at 380,
        // so 230 and 330 follow at once; then back on the grid. Switched off
        // after the fifth.
        EXPECT_EQ(
            journal.entries,
            std::vector<std::string>({"tick@130", "tick@380", "tick@380", "tick@430", "tick@530"}));
        tarn_event_loop_free(loop);
    });
}

TEST(EventLoopCustom, EventsPostedFromInterruptsBeforeTheCallbackAreDeliveredTogetherOnceItIsSet) {
    run([] {
        Journal journal;
        journal.t0 = align_to_tick();
        TarnEventLoop* loop = tarn_event_loop_alloc();

        // run_isr runs each post in interrupt context; the bits 0x1 and 0x4 are ORed into one
        // pending set while no callback is set.
        run_isr([=] { tarn_event_loop_set_custom_event(loop, 0x1); });
        run_isr([=] { tarn_event_loop_set_custom_event(loop, 0x4); });
        // Woken, but nobody to deliver to: the posts stay.
        run_for(loop, 5);

        tarn_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void* context) {
                char text[16];
                // events arrives as 0x5, which prints as "0x5" and fits the 16-byte buffer.
                snprintf(text, sizeof(text), "0x%x", (unsigned)events);
                static_cast<Journal*>(context)->note(text);
            },
            &journal);
        // The first run_for ended at 5, so the pending bits are delivered at the start of this
        // run, in one call.
        run_for(loop, 5);

        EXPECT_EQ(journal.entries, std::vector<std::string>({"0x5@5"}));
        tarn_event_loop_free(loop);
    });
}

namespace {

struct PendingContext {
    Journal* journal;
    TarnEventLoop* loop;
    // The thread that allocated the loop and runs it; note_pending checks each callback runs
    // there, including one posted from the Poster thread.
    TarnThreadId owner;
};

void note_pending(void* context, const char* name) {
    PendingContext* c = static_cast<PendingContext*>(context);
    EXPECT_EQ(tarn_thread_get_current_id(), c->owner);
    c->journal->note(name);
}

} // namespace

TEST(EventLoopPending, CallbacksRunOldestFirstInTheOwnerThreadUntilNoneAreLeft) {
    run([] {
        Journal journal;
        TarnEventLoop* loop = tarn_event_loop_alloc();
        PendingContext context{&journal, loop, tarn_thread_get_current_id()};

        // Posted by another thread first, then by the owner; the first one
        // posts a third while the queue is drained.
        TarnThread* poster = tarn_thread_alloc_ex(
            "Poster",
            4096,
            [](void* p) -> int32_t {
                tarn_event_loop_pend_callback(
                    static_cast<PendingContext*>(p)->loop,
                    [](void* p) {
                        note_pending(p, "first");
                        // A callback pended from inside a pending callback runs in the same drain,
                        // before the loop sleeps, so "third" also lands at 0.
                        tarn_event_loop_pend_callback(
                            static_cast<PendingContext*>(p)->loop, [](void* p) { note_pending(p, "third"); }, p);
                    },
                    p);
                return 0;
            },
            &context);
        tarn_thread_start(poster);
        // Joining before the owner posts fixes the order: "first" is queued before "second".
        tarn_thread_join(poster);
        tarn_thread_free(poster);
        // t0 is set only after the join, so the entries count from the tick the run starts in.
        journal.t0 = align_to_tick();
        tarn_event_loop_pend_callback(loop, [](void* p) { note_pending(p, "second"); }, &context);

        run_for(loop, 5);
        EXPECT_EQ(journal.entries, std::vector<std::string>({"first@0", "second@0", "third@0"}));

        // One still queued at the free is dropped, not called.
        tarn_event_loop_pend_callback(loop, [](void* p) { note_pending(p, "dropped"); }, &context);
        tarn_event_loop_free(loop);
        // Still three entries: the free discarded "dropped" without calling it.
        EXPECT_EQ(journal.entries.size(), 3u);
    });
}

TEST(EventLoopSignal, ExitStopsTheLoopAndTheFirstLoopKeepsTheHandler) {
    run([] {
        TarnThread* thread = tarn_thread_get_current();
        // No handler before this thread has any loop.
        ASSERT_EQ(tarn_thread_get_signal_callback(thread), nullptr);
        TarnEventLoop* loop = tarn_event_loop_alloc();
        // Allocating the loop installed a handler whose context is the loop.
        TarnThreadSignalCallback handler = tarn_thread_get_signal_callback(thread);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(tarn_thread_get_signal_context(thread), loop);

        // A second loop of the same thread leaves the handler alone.
        TarnEventLoop* second = tarn_event_loop_alloc();
        EXPECT_EQ(tarn_thread_get_signal_context(thread), loop);
        tarn_event_loop_free(second);
        // Freeing the second loop left the first loop's handler in place.
        EXPECT_EQ(tarn_thread_get_signal_callback(thread), handler);

        // The handler returns true only for the exit signal, and that call stops the loop.
        EXPECT_FALSE(handler(TarnSignalAboutToExit, nullptr, loop));
        EXPECT_FALSE(handler(TarnSignalCustom, nullptr, loop));
        EXPECT_TRUE(handler(TarnSignalExit, nullptr, loop));
        const uint32_t before = tarn_get_tick();
        tarn_event_loop_run(loop); // returns at once: the exit signal stopped it
        // No tick passed, so run returned without sleeping.
        EXPECT_EQ(tarn_get_tick(), before);

        tarn_event_loop_free(loop);
        // Freeing the loop that installed the handler removes it.
        EXPECT_EQ(tarn_thread_get_signal_callback(thread), nullptr);
    });
}

namespace {

// Guards log_text for the handler's appends and the read at the end of the test.
std::mutex log_lock;
std::string log_text;

void capture_log(const uint8_t* data, size_t size, void* context) {
    (void)context;
    std::lock_guard<std::mutex> guard(log_lock);
    log_text.append((const char*)data, size);
}

} // namespace

TEST(EventLoopFree, AWakeLeftUnprocessedIsReportedAtDebug) {
    run([] {
        const TarnLogHandler handler{capture_log, nullptr};
        const TarnLogLevel level = tarn_log_get_level();
        // Debug level is needed because the report checked below is a debug message; the old level
        // is restored afterwards.
        tarn_log_set_level(TarnLogLevelDebug);
        ASSERT_TRUE(tarn_log_add_handler(handler));

        TarnEventLoop* loop = tarn_event_loop_alloc();
        TarnMessageQueue* queue = queue_with({});
        // The null journal is never used: the loop never runs, so the callback is never called.
        Taker taker{nullptr, "never"};
        tarn_event_loop_subscribe_message_queue(loop, queue, TarnEventLoopEventIn, Taker::callback, &taker);
        uint32_t message = 1;
        // Put after subscribing, so the loop records an In event for the queue; the loop never
        // runs, so nothing consumes it.
        ASSERT_EQ(tarn_message_queue_put(queue, &message, 0), TarnStatusOk);
        // The recorded event outlives the unsubscribe: the free that follows reports it.
        tarn_event_loop_unsubscribe(loop, queue);
        tarn_event_loop_free(loop);

        // Restores the handler list and level, which are process-wide, before the text is checked.
        tarn_log_remove_handler(handler);
        tarn_log_set_level(level);
        tarn_message_queue_free(queue);
        std::lock_guard<std::mutex> guard(log_lock);
        // find() checks for substrings, so other output captured in log_text does not affect the
        // result.
        EXPECT_NE(log_text.find("[D][TarnEventLoop]"), std::string::npos) << log_text;
        EXPECT_NE(log_text.find("Some events were not processed: 0x1\r\n"), std::string::npos) << log_text;
    });
}

// Misuse halts with the crash report.

namespace {

// message is matched by EXPECT_EXIT against the dying child's output.
struct MisuseCase {
    const char* name;
    void (*body)();
    const char* message;
};

// No-op callback: each misuse below halts before any callback could run.
void nothing(TarnEventLoopObject*, void*) {
}

// Thread body that runs a loop allocated by another thread.
int32_t run_foreign_loop(void* loop) {
    tarn_event_loop_run((TarnEventLoop*)loop);
    return 0;
}

// Each body halts in a child process, so nothing it allocates is freed.
const MisuseCase misuse_cases[] = {
    {"subscribing an object twice in one loop",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnMessageQueue* queue = tarn_message_queue_alloc(1, 4);
         tarn_event_loop_subscribe_message_queue(loop, queue, TarnEventLoopEventIn, nothing, nullptr);
         // The second subscribe of the same queue in the same loop halts even though it asks for
         // Out, not In.
         tarn_event_loop_subscribe_message_queue(loop, queue, TarnEventLoopEventOut, nothing, nullptr);
     },
     "tarn_check failed"},
    {"a second In subscriber in another loop",
     [] {
         TarnEventLoop* first = tarn_event_loop_alloc();
         TarnEventLoop* second = tarn_event_loop_alloc();
         TarnMessageQueue* queue = tarn_message_queue_alloc(1, 4);
         tarn_event_loop_subscribe_message_queue(first, queue, TarnEventLoopEventIn, nothing, nullptr);
         // The same queue in another loop halts as a second In subscriber.
         tarn_event_loop_subscribe_message_queue(second, queue, TarnEventLoopEventIn, nothing, nullptr);
     },
     "tarn_check failed"},
    {"a subscription without a direction",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnSemaphore* semaphore = tarn_semaphore_alloc(1, 0);
         // Edge alone names neither In nor Out; this case halts with "Fatal Error" rather than the
         // check message.
         tarn_event_loop_subscribe_semaphore(loop, semaphore, TarnEventLoopEventFlagEdge, nothing, nullptr);
     },
     "Fatal Error"},
    {"unsubscribing an object that is not subscribed",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnMessageQueue* queue = tarn_message_queue_alloc(1, 4);
         tarn_event_loop_unsubscribe(loop, queue);
     },
     "tarn_check failed"},
    {"freeing a loop that still has a subscription",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         TarnMessageQueue* queue = tarn_message_queue_alloc(1, 4);
         tarn_event_loop_subscribe_message_queue(loop, queue, TarnEventLoopEventIn, nothing, nullptr);
         tarn_event_loop_free(loop);
     },
     "tarn_check failed"},
    {"freeing the loop from its own callback",
     [] {
         TarnEventLoop* loop = tarn_event_loop_alloc();
         // The pending callback frees the loop from inside its own run.
         tarn_event_loop_pend_callback(loop, [](void* loop) { tarn_event_loop_free((TarnEventLoop*)loop); }, loop);
         tarn_event_loop_run(loop);
     },
     "tarn_check failed"},
    {"a tick callback without an interval",
     [] { tarn_event_loop_tick_set(tarn_event_loop_alloc(), 0, [](void*) {}, nullptr); },
     "tarn_check failed"},
    {"a null custom-event callback",
     [] { tarn_event_loop_set_custom_event_callback(tarn_event_loop_alloc(), nullptr, nullptr); },
     "tarn_check failed"},
    {"running the loop of another thread",
     [] {
         // The loop is allocated by the test thread and handed to the Foreign thread, whose run
         // call halts.
         TarnThread* thread = tarn_thread_alloc_ex("Foreign", 4096, run_foreign_loop, tarn_event_loop_alloc());
         tarn_thread_start(thread);
         tarn_thread_join(thread);
     },
     "tarn_check failed"},
};

} // namespace

TEST(EventLoopDeathTest, MisuseHalts) {
    for(const MisuseCase& c : misuse_cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EXIT runs each body through run() in a separate child process, so one halting
        // case does not end the loop over the table; SCOPED_TRACE names the case that fails.
        EXPECT_EXIT(run(c.body), kCrashed, c.message);
    }
}
