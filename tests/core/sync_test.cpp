// Synchronisation primitives: status mapping, interrupt-context rules, the
// notifications they give their event-loop link, and misuse that halts.

#include "core/check.h"
#include "core/critical.h"
#include "core/event_flag.h"
#include "core/event_loop_link.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"
#include "core/timer.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

using runtime_harness::run;
using runtime_harness::run_isr;
using runtime_harness::tick;

// Stands in for the event loop: records every notification the primitives
// give, so the tests can see which operation notified which direction.
namespace {

// One call to the notify hook: which link was notified and in which direction, kept in the order
// the calls arrived.
struct Notification {
    TarnEventLoopLink* link;
    TarnEventLoopEvent event;
};

// Notify is called from runtime threads and from the host threads that run_isr uses, so every read
// or change of the list goes through this lock.
std::mutex notifications_lock;
std::vector<Notification> notifications;

// Filters the recorded list down to one link and keeps arrival order, so a test compares only the
// notifications of its own primitive.
std::vector<TarnEventLoopEvent> notifications_of(TarnEventLoopLink* link) {
    std::lock_guard<std::mutex> guard(notifications_lock);
    std::vector<TarnEventLoopEvent> events;
    for(const Notification& n : notifications) {
        if(n.link == link) events.push_back(n.event);
    }
    return events;
}

// Tests call this after setting a primitive up, so only the steps that follow are compared.
void forget_notifications() {
    std::lock_guard<std::mutex> guard(notifications_lock);
    notifications.clear();
}

// Expected sequences for the comparisons below: no notification, a single In, a single Out.
const std::vector<TarnEventLoopEvent> none = {};
const std::vector<TarnEventLoopEvent> in = {TarnEventLoopEventIn};
const std::vector<TarnEventLoopEvent> out = {TarnEventLoopEventOut};

} // namespace

// Test definition of the hook the primitives call when their state changes: it records the call
// under the lock and wakes no event loop.
extern "C" void tarn_event_loop_link_notify(TarnEventLoopLink* link, TarnEventLoopEvent event) {
    std::lock_guard<std::mutex> guard(notifications_lock);
    notifications.push_back({link, event});
}

// Message queues

TEST(MessageQueue, CopiesMessagesInOrderAndNotifiesEachDirection) {
    run([] {
        // Three slots of four bytes each, so after two puts the count is 2 and the space is 1.
        TarnMessageQueue* queue = tarn_message_queue_alloc(3, sizeof(uint32_t));
        TarnEventLoopLink* link = tarn_message_queue_event_loop_contract.get_link(queue);
        forget_notifications();

        // Each successful put gives one In notification, so two puts must give exactly two.
        for(uint32_t value : {10u, 20u}) {
            EXPECT_EQ(tarn_message_queue_put(queue, &value, 0), TarnStatusOk);
        }
        EXPECT_EQ(notifications_of(link), std::vector<TarnEventLoopEvent>({TarnEventLoopEventIn, TarnEventLoopEventIn}));
        EXPECT_EQ(tarn_message_queue_get_count(queue), 2u);
        EXPECT_EQ(tarn_message_queue_get_space(queue), 1u);
        // The In level stays true while at least one message waits.
        EXPECT_TRUE(tarn_message_queue_event_loop_contract.get_level(queue, TarnEventLoopEventIn));

        forget_notifications();
        uint32_t value = 0;
        // Messages come out in the order they went in, 10 and then 20, and each successful get
        // notifies Out once.
        EXPECT_EQ(tarn_message_queue_get(queue, &value, 0), TarnStatusOk);
        EXPECT_EQ(value, 10u);
        EXPECT_EQ(tarn_message_queue_get(queue, &value, 0), TarnStatusOk);
        EXPECT_EQ(value, 20u);
        EXPECT_EQ(notifications_of(link), std::vector<TarnEventLoopEvent>({TarnEventLoopEventOut, TarnEventLoopEventOut}));
        // The second get empties the queue, so the In level drops to false.
        EXPECT_FALSE(tarn_message_queue_event_loop_contract.get_level(queue, TarnEventLoopEventIn));
        tarn_message_queue_free(queue);
    });
}

TEST(MessageQueue, FullAndEmptyQueueStatusFollowsTheTimeout) {
    run([] {
        // A single one-byte slot: empty at first, full after one put.
        TarnMessageQueue* queue = tarn_message_queue_alloc(1, sizeof(uint8_t));
        TarnEventLoopLink* link = tarn_message_queue_event_loop_contract.get_link(queue);
        uint8_t byte = 7;

        // With a 10-tick timeout the get blocks and reports Timeout; the tick difference must be
        // exactly 10, not more.
        uint32_t start = tick();
        EXPECT_EQ(tarn_message_queue_get(queue, &byte, 10), TarnStatusErrorTimeout);
        EXPECT_EQ(tick() - start, 10u);
        // With timeout 0 the same empty queue gives Resource instead of Timeout, so the status
        // tells whether the call waited.
        EXPECT_EQ(tarn_message_queue_get(queue, &byte, 0), TarnStatusErrorResource);

        ASSERT_EQ(tarn_message_queue_put(queue, &byte, 0), TarnStatusOk);
        forget_notifications();
        // The queue is full now: put with timeout 0 fails with Resource at once, put with 10 waits
        // 10 ticks and fails with Timeout.
        EXPECT_EQ(tarn_message_queue_put(queue, &byte, 0), TarnStatusErrorResource);
        start = tick();
        EXPECT_EQ(tarn_message_queue_put(queue, &byte, 10), TarnStatusErrorTimeout);
        EXPECT_EQ(tick() - start, 10u);
        // Failures notify nobody.
        EXPECT_EQ(notifications_of(link), none);

        // Null message pointers are refused with a Parameter status.
        EXPECT_EQ(tarn_message_queue_put(queue, nullptr, 0), TarnStatusErrorParameter);
        EXPECT_EQ(tarn_message_queue_get(queue, nullptr, 0), TarnStatusErrorParameter);
        // Takes out the byte still held from the earlier put before the queue is freed; the status
        // needs no check here.
        tarn_message_queue_get(queue, &byte, 0);
        tarn_message_queue_free(queue);
    });
}

TEST(MessageQueue, InterruptContextNeverWaits) {
    run([] {
        TarnMessageQueue* queue = tarn_message_queue_alloc(2, sizeof(uint16_t));
        uint16_t value = 0x1234;
        // Each status starts at a value that differs from its expected result, so a call that
        // never ran fails the check.
        TarnStatus with_timeout = TarnStatusOk, without = TarnStatusError, get_empty = TarnStatusOk;
        uint32_t count_in_isr = 99, space_in_isr = 99;
        run_isr([&] {
            // From interrupt context a non-zero timeout is a Parameter error, even though the
            // queue has room.
            with_timeout = tarn_message_queue_put(queue, &value, 10);
            uint16_t scratch;
            // Nothing has been stored yet, so the get returns Resource without waiting.
            get_empty = tarn_message_queue_get(queue, &scratch, 0);
            without = tarn_message_queue_put(queue, &value, 0);
            count_in_isr = tarn_message_queue_get_count(queue);
            space_in_isr = tarn_message_queue_get_space(queue);
        });
        EXPECT_EQ(with_timeout, TarnStatusErrorParameter);
        EXPECT_EQ(get_empty, TarnStatusErrorResource);
        EXPECT_EQ(without, TarnStatusOk);
        // The rejected put stored nothing.
        EXPECT_EQ(count_in_isr, 1u);
        EXPECT_EQ(space_in_isr, 1u);

        // The message put from interrupt context reaches the thread unchanged.
        uint16_t received = 0;
        EXPECT_EQ(tarn_message_queue_get(queue, &received, 0), TarnStatusOk);
        EXPECT_EQ(received, 0x1234);
        tarn_message_queue_free(queue);
    });
}

TEST(MessageQueue, BlockedReaderWakesOnPut) {
    run([] {
        // Static so the lambda with no captures, used as a thread function, can reach the queue.
        static TarnMessageQueue* queue;
        queue = tarn_message_queue_alloc(1, sizeof(uint32_t));
        TarnThread* writer = tarn_thread_alloc_ex(
            "Writer",
            2048,
            [](void*) -> int32_t {
                // Nobody sets flag 0x1, so this wait only sleeps 7 ticks before the put.
                tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 7); // 7 ticks later
                uint32_t value = 99;
                // The put's status becomes the thread's return code, which is checked after the
                // join.
                return tarn_message_queue_put(queue, &value, TarnWaitForever);
            },
            nullptr);
        tarn_thread_start(writer);
        uint32_t start = tick();
        uint32_t value = 0;
        // The test thread blocks here until the writer puts; GE because the wake-up may come later
        // than 7 ticks, never earlier.
        EXPECT_EQ(tarn_message_queue_get(queue, &value, TarnWaitForever), TarnStatusOk);
        EXPECT_EQ(value, 99u);
        EXPECT_GE(tick() - start, 7u);
        tarn_thread_join(writer);
        EXPECT_EQ(tarn_thread_get_return_code(writer), TarnStatusOk);
        tarn_thread_free(writer);
        tarn_message_queue_free(queue);
    });
}

// Semaphores

TEST(Semaphore, CountsAndLimits) {
    run([] {
        // Maximum 1 and initial 1: one acquire succeeds, and the next finds the semaphore empty.
        TarnSemaphore* binary_full = tarn_semaphore_alloc(1, 1);
        EXPECT_EQ(tarn_semaphore_acquire(binary_full, 0), TarnStatusOk);
        EXPECT_EQ(tarn_semaphore_acquire(binary_full, 0), TarnStatusErrorResource);
        uint32_t start = tick();
        // A timed acquire on the empty semaphore waits the full 5 ticks.
        EXPECT_EQ(tarn_semaphore_acquire(binary_full, 5), TarnStatusErrorTimeout);
        EXPECT_EQ(tick() - start, 5u);
        tarn_semaphore_free(binary_full);

        // Maximum 3 and initial 0: count and space add up to the maximum, 0 plus 3 here and 3 plus
        // 0 after three releases.
        TarnSemaphore* counting = tarn_semaphore_alloc(3, 0);
        EXPECT_EQ(tarn_semaphore_get_count(counting), 0u);
        EXPECT_EQ(tarn_semaphore_get_space(counting), 3u);
        for(int i = 0; i < 3; i++) EXPECT_EQ(tarn_semaphore_release(counting), TarnStatusOk);
        // A fourth release would exceed the maximum of 3, so it gives Resource and the count stays
        // 3.
        EXPECT_EQ(tarn_semaphore_release(counting), TarnStatusErrorResource);
        EXPECT_EQ(tarn_semaphore_get_count(counting), 3u);
        EXPECT_EQ(tarn_semaphore_get_space(counting), 0u);
        tarn_semaphore_free(counting);

        TarnSemaphore* binary_empty = tarn_semaphore_alloc(1, 0);
        TarnEventLoopLink* link = tarn_semaphore_event_loop_contract.get_link(binary_empty);
        forget_notifications();
        // Only the successful calls notify: In for the release and Out for the acquire, while the
        // refused second release adds nothing.
        EXPECT_EQ(tarn_semaphore_release(binary_empty), TarnStatusOk);
        EXPECT_EQ(tarn_semaphore_release(binary_empty), TarnStatusErrorResource);
        EXPECT_EQ(tarn_semaphore_acquire(binary_empty, 0), TarnStatusOk);
        EXPECT_EQ(notifications_of(link), std::vector<TarnEventLoopEvent>({TarnEventLoopEventIn, TarnEventLoopEventOut}));
        tarn_semaphore_free(binary_empty);
    });
}

TEST(Semaphore, InterruptContext) {
    run([] {
        // Maximum 2 and initial 1.
        TarnSemaphore* semaphore = tarn_semaphore_alloc(2, 1);
        TarnStatus with_timeout = TarnStatusOk, take = TarnStatusError, take_empty = TarnStatusOk, give = TarnStatusError;
        run_isr([&] {
            // A non-zero timeout from interrupt context is a Parameter error and takes no unit, so
            // the next acquire still finds one.
            with_timeout = tarn_semaphore_acquire(semaphore, 1);
            take = tarn_semaphore_acquire(semaphore, 0);
            take_empty = tarn_semaphore_acquire(semaphore, 0);
            give = tarn_semaphore_release(semaphore);
        });
        EXPECT_EQ(with_timeout, TarnStatusErrorParameter);
        EXPECT_EQ(take, TarnStatusOk);
        EXPECT_EQ(take_empty, TarnStatusErrorResource);
        EXPECT_EQ(give, TarnStatusOk);
        // 1 minus 1 plus 1: the unit taken inside the interrupt was given back there.
        EXPECT_EQ(tarn_semaphore_get_count(semaphore), 1u);
        tarn_semaphore_free(semaphore);
    });
}

// Stream buffers

TEST(StreamBuffer, HoldsExactlyItsSize) {
    run([] {
        // 16 bytes of storage and a trigger level of 1.
        TarnStreamBuffer* buffer = tarn_stream_buffer_alloc(16, 1);
        uint8_t data[17];
        for(size_t i = 0; i < sizeof(data); i++) data[i] = (uint8_t)i;

        // A send of 17 bytes with timeout 0 stores only the 16 that fit and returns that count;
        // after it not even one byte fits.
        EXPECT_EQ(tarn_stream_buffer_send(buffer, data, sizeof(data), 0), 16u);
        EXPECT_EQ(tarn_stream_buffer_bytes_available(buffer), 16u);
        EXPECT_EQ(tarn_stream_buffer_send(buffer, data, 1, 0), 0u);

        uint8_t received[17] = {};
        // Receive returns what is held, 16 bytes in their order, though 17 were asked for.
        EXPECT_EQ(tarn_stream_buffer_receive(buffer, received, sizeof(received), 0), 16u);
        EXPECT_EQ(std::memcmp(received, data, 16), 0);
        // On an empty buffer with timeout 0 the result is simply 0 bytes.
        EXPECT_EQ(tarn_stream_buffer_receive(buffer, received, sizeof(received), 0), 0u);
        tarn_stream_buffer_free(buffer);
    });
}

TEST(StreamBuffer, NotifiesInOnlyFromTheTriggerLevel) {
    run([] {
        // 16 bytes of storage and a trigger level of 4.
        TarnStreamBuffer* buffer = tarn_stream_buffer_alloc(16, 4);
        TarnEventLoopLink* link = tarn_stream_buffer_event_loop_contract.get_link(buffer);
        const uint8_t data[4] = {1, 2, 3, 4};
        forget_notifications();

        // 3 bytes are below the trigger level of 4, so no In yet.
        EXPECT_EQ(tarn_stream_buffer_send(buffer, data, 3, 0), 3u);
        EXPECT_EQ(notifications_of(link), none);
        // The fourth byte reaches the trigger level and gives exactly one In.
        EXPECT_EQ(tarn_stream_buffer_send(buffer, data + 3, 1, 0), 1u);
        EXPECT_EQ(notifications_of(link), in);

        forget_notifications();
        uint8_t received[2];
        // Reading 2 of the 4 bytes gives Out; 2 bytes remain.
        EXPECT_EQ(tarn_stream_buffer_receive(buffer, received, 2, 0), 2u);
        EXPECT_EQ(notifications_of(link), out);
        // In level: anything at all to read, whatever the trigger level.
        EXPECT_TRUE(tarn_stream_buffer_event_loop_contract.get_level(buffer, TarnEventLoopEventIn));
        // With 2 of 16 bytes held there is room, so the Out level is true as well.
        EXPECT_TRUE(tarn_stream_buffer_event_loop_contract.get_level(buffer, TarnEventLoopEventOut));
        tarn_stream_buffer_free(buffer);
    });
}

TEST(StreamBuffer, InterruptSendWakesReader) {
    run([] {
        static TarnStreamBuffer* buffer;
        buffer = tarn_stream_buffer_alloc(8, 2);
        // Thread that stands in for a device whose interrupt delivers two bytes about 3 ticks
        // after it starts.
        TarnThread* device = tarn_thread_alloc_ex(
            "Uart",
            2048,
            [](void*) -> int32_t {
                // Flag 0x1 is never set, so this is a 3-tick sleep.
                tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 3);
                // Called from a runtime thread, as run_isr requires.
                run_isr([] {
                    const uint8_t bytes[2] = {0xAA, 0x55};
                    tarn_stream_buffer_send(buffer, bytes, 2, 100); // timeout ignored here
                });
                return 0;
            },
            nullptr);
        tarn_thread_start(device);
        uint8_t received[8] = {};
        // With a trigger level of 2 both bytes are enough to end the receive, well within the
        // 1000-tick timeout.
        EXPECT_EQ(tarn_stream_buffer_receive(buffer, received, sizeof(received), 1000), 2u);
        EXPECT_EQ(received[0], 0xAA);
        EXPECT_EQ(received[1], 0x55);
        tarn_thread_join(device);
        tarn_thread_free(device);
        tarn_stream_buffer_free(buffer);
    });
}

// Event flags

TEST(EventFlag, WaitAllAndWaitAnyWithAndWithoutClearing) {
    run([] {
        TarnEventFlag* flag = tarn_event_flag_alloc();
        // Set returns the bits after setting, here 0x1.
        EXPECT_EQ(tarn_event_flag_set(flag, 0x1), 0x1u);

        // Waiting for all of 0x3 fails at once with Resource because only bit 0 is set; wait
        // returns these error values in place of bits.
        EXPECT_EQ(tarn_event_flag_wait(flag, 0x3, TarnFlagWaitAll, 0), TarnFlagErrorResource);
        uint32_t start = tick();
        // The timed wait runs the full 10 ticks, and a failed wait clears nothing, so the bits are
        // still 0x1.
        EXPECT_EQ(tarn_event_flag_wait(flag, 0x3, TarnFlagWaitAll, 10), TarnFlagErrorTimeout);
        EXPECT_EQ(tick() - start, 10u);
        EXPECT_EQ(tarn_event_flag_get(flag), 0x1u);

        // Any of 0x3 is matched by bit 0 and the bits seen are returned; NoClear leaves them set.
        EXPECT_EQ(tarn_event_flag_wait(flag, 0x3, TarnFlagWaitAny | TarnFlagNoClear, 0), 0x1u);
        EXPECT_EQ(tarn_event_flag_get(flag), 0x1u);
        // Without NoClear the matched bit is cleared when the wait returns, leaving 0.
        EXPECT_EQ(tarn_event_flag_wait(flag, 0x3, TarnFlagWaitAny, 0), 0x1u);
        EXPECT_EQ(tarn_event_flag_get(flag), 0x0u);

        // 0x6 sets bits 1 and 2; clearing bit 1 leaves 0x4.
        EXPECT_EQ(tarn_event_flag_set(flag, 0x6), 0x6u);
        EXPECT_EQ(tarn_event_flag_clear(flag, 0x2), 0x6u); // the bits before clearing
        EXPECT_EQ(tarn_event_flag_get(flag), 0x4u);
        // Brings the flag back to 0 before it is freed.
        tarn_event_flag_clear(flag, 0x4);
        tarn_event_flag_free(flag);
    });
}

TEST(EventFlag, NotifiesOnlyWhenBitsReallyChange) {
    run([] {
        TarnEventFlag* flag = tarn_event_flag_alloc();
        TarnEventLoopLink* link = nullptr;
        // No contract for event flags: find the link through a notification.
        forget_notifications();
        // Setting a bit that was clear is a change, so exactly one In must arrive, and its link is
        // the flag's.
        tarn_event_flag_set(flag, 0x1);
        {
            std::lock_guard<std::mutex> guard(notifications_lock);
            // Asserted before indexing, so an empty list ends the test instead of reading the
            // first entry.
            ASSERT_EQ(notifications.size(), 1u);
            link = notifications[0].link;
            EXPECT_EQ(notifications[0].event, TarnEventLoopEventIn);
        }
        forget_notifications();
        tarn_event_flag_clear(flag, 0x2); // was not set
        EXPECT_EQ(notifications_of(link), none);
        // Clearing bit 0, which is set, is a change and gives one Out.
        tarn_event_flag_clear(flag, 0x1);
        EXPECT_EQ(notifications_of(link), out);
        tarn_event_flag_free(flag);
    });
}

TEST(EventFlag, InterruptSetWakesEveryWaiter) {
    run([] {
        static TarnEventFlag* flag;
        // Static like the flag so the thread lambda with no captures can use them; reset at the
        // start of each run.
        static std::atomic<int> woken;
        flag = tarn_event_flag_alloc();
        woken = 0;
        auto waiter = [](void*) -> int32_t {
            // NoClear keeps 0x10 set for the other waiter; each waiter counts itself only if it
            // saw 0x10 before the 1000-tick timeout.
            if(tarn_event_flag_wait(flag, 0x10, TarnFlagWaitAny | TarnFlagNoClear, 1000) == 0x10) woken++;
            return 0;
        };
        TarnThread* waiters[2];
        for(TarnThread*& w : waiters) {
            w = tarn_thread_alloc_ex("Waiter", 2048, waiter, nullptr);
            // High priority, above the Normal test thread, so each waiter can reach its wait as
            // soon as it starts.
            tarn_thread_set_priority(w, TarnThreadPriorityHigh);
            tarn_thread_start(w);
        }
        uint32_t result = 0;
        // From the interrupt, set returns the bits after setting, 0x10.
        run_isr([&] { result = tarn_event_flag_set(flag, 0x10); });
        EXPECT_EQ(result, 0x10u);
        for(TarnThread* w : waiters) {
            tarn_thread_join(w);
            tarn_thread_free(w);
        }
        // One set from the interrupt woke both waiters.
        EXPECT_EQ(woken, 2);
        tarn_event_flag_free(flag);
    });
}

// Mutexes

TEST(Mutex, RecursiveMutexNeedsAsManyReleasesAsAcquires) {
    run([] {
        static TarnMutex* mutex;
        mutex = tarn_mutex_alloc(TarnMutexTypeRecursive);
        // Tries the mutex from another thread without waiting and releases it at once on success,
        // so the mutex is left as it was; the status is the thread's return code.
        auto try_take = [](void*) -> int32_t {
            TarnStatus status = tarn_mutex_acquire(mutex, 0);
            if(status == TarnStatusOk) tarn_mutex_release(mutex);
            return status;
        };
        // Runs try_take in a fresh thread, waits for it and returns its status, so ownership is
        // checked from a thread other than the owner.
        auto other_can_take = [&]() {
            TarnThread* other = tarn_thread_alloc_ex("Other", 2048, try_take, nullptr);
            tarn_thread_start(other);
            tarn_thread_join(other);
            TarnStatus status = (TarnStatus)tarn_thread_get_return_code(other);
            tarn_thread_free(other);
            return status;
        };

        // The owner may take a recursive mutex again, so it is now held twice.
        EXPECT_EQ(tarn_mutex_acquire(mutex, 0), TarnStatusOk);
        EXPECT_EQ(tarn_mutex_acquire(mutex, 0), TarnStatusOk);
        EXPECT_EQ(tarn_mutex_get_owner(mutex), tarn_thread_get_current_id());
        // One release of the two leaves it held, so the other thread is refused with Resource.
        EXPECT_EQ(tarn_mutex_release(mutex), TarnStatusOk);
        EXPECT_EQ(other_can_take(), TarnStatusErrorResource);
        // The second release frees it: no owner, and another thread can take it.
        EXPECT_EQ(tarn_mutex_release(mutex), TarnStatusOk);
        EXPECT_EQ(tarn_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(other_can_take(), TarnStatusOk);
        // Not held any more.
        EXPECT_EQ(tarn_mutex_release(mutex), TarnStatusErrorResource);
        tarn_mutex_free(mutex);
    });
}

TEST(Mutex, NormalMutexRules) {
    run([] {
        TarnMutex* mutex = tarn_mutex_alloc(TarnMutexTypeNormal);
        // Releasing a mutex that nobody holds gives Resource.
        EXPECT_EQ(tarn_mutex_release(mutex), TarnStatusErrorResource);
        EXPECT_EQ(tarn_mutex_acquire(mutex, TarnWaitForever), TarnStatusOk);

        TarnStatus acquire_in_isr = TarnStatusOk, release_in_isr = TarnStatusOk;
        TarnThreadId owner_in_isr = nullptr;
        // Acquire and release are refused from interrupt context with ErrorISR, while the owner
        // can still be read there.
        run_isr([&] {
            acquire_in_isr = tarn_mutex_acquire(mutex, 0);
            release_in_isr = tarn_mutex_release(mutex);
            owner_in_isr = tarn_mutex_get_owner(mutex);
        });
        EXPECT_EQ(acquire_in_isr, TarnStatusErrorISR);
        EXPECT_EQ(release_in_isr, TarnStatusErrorISR);
        // The owner seen from the interrupt is still the test thread, unchanged by the refused
        // calls.
        EXPECT_EQ(owner_in_isr, tarn_thread_get_current_id());

        EXPECT_EQ(tarn_mutex_release(mutex), TarnStatusOk);
        tarn_mutex_free(mutex);
    });
}

// Software timers

TEST(Timer, OnceFiresOncePeriodicUntilStopped) {
    run([] {
        static std::atomic<int> once_count, periodic_count;
        once_count = 0;
        periodic_count = 0;
        // Each counter is passed as its timer's callback context, and each callback adds one.
        TarnTimer* once = tarn_timer_alloc([](void* c) { (*static_cast<std::atomic<int>*>(c))++; }, TarnTimerTypeOnce, &once_count);
        TarnTimer* periodic =
            tarn_timer_alloc([](void* c) { (*static_cast<std::atomic<int>*>(c))++; }, TarnTimerTypePeriodic, &periodic_count);

        EXPECT_EQ(tarn_timer_start(once, 10), TarnStatusOk);
        EXPECT_EQ(tarn_timer_start(periodic, 10), TarnStatusOk);
        EXPECT_TRUE(tarn_timer_is_running(periodic));
        // Nobody sets flag 0x1, so this waits 55 ticks: the once timer fires at 10, the periodic
        // one at 10, 20, 30, 40 and 50, which makes 5.
        tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 55);
        EXPECT_EQ(once_count, 1);
        EXPECT_EQ(periodic_count, 5);
        // A once timer stops after it fires.
        EXPECT_FALSE(tarn_timer_is_running(once));

        // After the stop, 30 more ticks add no calls.
        EXPECT_EQ(tarn_timer_stop(periodic), TarnStatusOk);
        tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 30);
        EXPECT_EQ(periodic_count, 5);

        // Freed while running: the timer never calls back into freed memory.
        EXPECT_EQ(tarn_timer_start(periodic, 1), TarnStatusOk);
        tarn_timer_free(periodic);
        tarn_timer_free(once);
        // The count is read after both frees; 5 more ticks must leave it unchanged, though the
        // timer was due every tick.
        int count = periodic_count;
        tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 5);
        EXPECT_EQ(periodic_count, count);
    });
}

// Critical sections

TEST(Critical, NestsInThreadsAndWorksInInterrupts) {
    run([] {
        // First entry from a thread: its info records that it came from a thread while the kernel
        // was running.
        __TarnCriticalInfo outer = __tarn_critical_enter();
        EXPECT_FALSE(outer.from_isr);
        EXPECT_TRUE(outer.kernel_running);
        __TarnCriticalInfo inner = __tarn_critical_enter();
        // Masked now: a nested entry behaves as from an interrupt.
        EXPECT_TRUE(inner.from_isr);
        // Exits in reverse order of entry, inner first, so the state saved by the outer entry
        // comes back last.
        __tarn_critical_exit(inner);
        __tarn_critical_exit(outer);

        bool from_isr = false;
        run_isr([&] {
            // The macro declares __tarn_critical_info in this scope, and it is read before the
            // exit.
            TARN_CRITICAL_ENTER();
            from_isr = __tarn_critical_info.from_isr;
            TARN_CRITICAL_EXIT();
        });
        EXPECT_TRUE(from_isr);
        // Still schedulable afterwards.
        tarn_thread_yield();
    });
}

// Misuse

namespace {

// One misuse case: a name printed when the case fails, and a body that must halt the process.
struct DeathCase {
    const char* name;
    void (*body)();
};

// Each body runs through run() in a runtime thread of its own death-test child, and must end in a
// failed check.
const DeathCase death_cases[] = {
    {"queue of 0 messages", [] { tarn_message_queue_alloc(0, 4); }},
    {"queue of 0-byte messages", [] { tarn_message_queue_alloc(4, 0); }},
    {"null queue", [] { tarn_message_queue_get_count(nullptr); }},
    {"semaphore of 0", [] { tarn_semaphore_alloc(0, 0); }},
    {"semaphore initial above max", [] { tarn_semaphore_alloc(2, 3); }},
    {"stream buffer of 0 bytes", [] { tarn_stream_buffer_alloc(0, 0); }},
    {"stream buffer trigger above size", [] { tarn_stream_buffer_alloc(4, 5); }},
    {"event flag bit 24", [] { tarn_event_flag_set(tarn_event_flag_alloc(), 1U << 24); }},
    {"event flag wait in interrupt",
     [] { run_isr([] { tarn_event_flag_wait(tarn_event_flag_alloc(), 1, TarnFlagWaitAny, 0); }); }},
    {"queue created in interrupt", [] { run_isr([] { tarn_message_queue_alloc(1, 1); }); }},
    {"free a queue an event loop is subscribed to",
     [] {
         TarnMessageQueue* queue = tarn_message_queue_alloc(1, 1);
         // Puts a non-null pointer in the link's item_in so the queue looks subscribed when it is
         // freed.
         tarn_message_queue_event_loop_contract.get_link(queue)->item_in = (TarnEventLoopItem*)&queue;
         tarn_message_queue_free(queue);
     }},
    {"timer with no callback", [] { tarn_timer_alloc(nullptr, TarnTimerTypeOnce, nullptr); }},
    {"timer started for ever",
     [] { tarn_timer_start(tarn_timer_alloc([](void*) {}, TarnTimerTypeOnce, nullptr), TarnWaitForever); }},
};

} // namespace

TEST(SyncDeathTest, MisuseHalts) {
    // Each case starts a fresh program in the threadsafe style the harness sets, so one halt
    // cannot affect the next; the child must exit with TARN_CRASH_HOST_EXIT_STATUS and write
    // "tarn_check failed" to standard error.
    for(const DeathCase& c : death_cases) {
        EXPECT_EXIT(run(c.body), ::testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "tarn_check failed")
            << c.name;
    }
    // An unknown mutex type halts with the same exit status, but its report is matched on "Fatal
    // Error" rather than on the check text.
    EXPECT_EXIT(
        run([] { tarn_mutex_alloc((TarnMutexType)7); }),
        ::testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS),
        "Fatal Error");
}
