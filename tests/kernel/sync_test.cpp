// Waiting objects: exact timeouts, wake order, queues, semaphores, mutexes
// with priority inheritance, event groups, stream buffers, notifications.
#include <array>
#include <chrono>
#include <cstring>

#include "tests/kernel/kernel_fixture.h"

namespace {

using Sync = KernelFixture;
using Notes = std::vector<std::string>;

// Every blocking call fails after exactly its timeout, in ticks of virtual
// time, whatever kind of object it waits on.
TEST_F(Sync, BlockingCallsTimeOutAfterExactlyTheirTimeout) {
  struct Case {
    const char* name;
    TickType_t ticks;
    // The call is given its timeout in ticks.
    std::function<bool(TickType_t)> call;  // true when the call failed as a timeout
  };
  StaticQueue_t qbuf;
  uint8_t qstore[2];
  QueueHandle_t full = xQueueCreateStatic(2, 1, qstore, &qbuf);
  uint8_t one = 1;
  // Two sends fill the two-slot queue, so any later send has to wait.
  xQueueSend(full, &one, 0);
  xQueueSend(full, &one, 0);
  StaticQueue_t ebuf;
  uint8_t estore[2];
  QueueHandle_t empty = xQueueCreateStatic(2, 1, estore, &ebuf);
  StaticSemaphore_t sbuf;
  // Maximum 3 and initial count 0, so every take has to wait.
  SemaphoreHandle_t sem = xSemaphoreCreateCountingStatic(3, 0, &sbuf);
  StaticEventGroup_t gbuf;
  EventGroupHandle_t group = xEventGroupCreateStatic(&gbuf);
  // With only 0x1 set, a wait for all of 0x3 cannot succeed and returns the bits present at its
  // timeout, 0x1.
  xEventGroupSetBits(group, 0x1);
  StaticStreamBuffer_t bbuf;
  uint8_t bstore[9];
  StreamBufferHandle_t stream = xStreamBufferCreateStatic(sizeof(bstore), 1, bstore, &bbuf);
  StaticStreamBuffer_t fbuf;
  uint8_t fstore[5];
  // Five bytes of storage hold four, so after "abcd" a one-byte send has to wait.
  StreamBufferHandle_t stream_full = xStreamBufferCreateStatic(sizeof(fstore), 1, fstore, &fbuf);
  xStreamBufferSend(stream_full, "abcd", 4, 0);

  // The timeouts add up to 10 + 7 + 3 + 12 + 5 + 4 + 9 + 30000 = 30050 ticks, which the printout
  // rounds to 30 device seconds.
  const std::vector<Case> cases = {
      {"queue send on a full queue", 10,
       [&](TickType_t t) { return xQueueSend(full, &one, t) == errQUEUE_FULL; }},
      {"queue receive on an empty queue", 7,
       [&](TickType_t t) { uint8_t x; return xQueueReceive(empty, &x, t) == errQUEUE_EMPTY; }},
      {"semaphore take", 3, [&](TickType_t t) { return xSemaphoreTake(sem, t) == pdFAIL; }},
      {"event group wait for all", 12,
       [&](TickType_t t) { return xEventGroupWaitBits(group, 0x3, pdTRUE, pdTRUE, t) == 0x1; }},
      {"notification wait", 5,
       [&](TickType_t t) { return xTaskNotifyWaitIndexed(1, 0, 0, nullptr, t) == pdFALSE; }},
      {"stream buffer receive", 4,
       [&](TickType_t t) { char x; return xStreamBufferReceive(stream, &x, 1, t) == 0; }},
      {"stream buffer send", 9,
       [&](TickType_t t) { return xStreamBufferSend(stream_full, "e", 1, t) == 0; }},
      {"thirty seconds", 30000,
       [&](TickType_t t) { uint8_t x; return xQueueReceive(empty, &x, t) == errQUEUE_EMPTY; }},
  };
  spawn("prober", 2, [&] {
    for (const Case& c : cases) {
      TickType_t start = xTaskGetTickCount();
      EXPECT_TRUE(c.call(c.ticks)) << c.name;
      // The tick count must advance by exactly the timeout, not one tick less or more.
      EXPECT_EQ(xTaskGetTickCount() - start, c.ticks) << c.name;
      // A zero timeout fails at once.
      start = xTaskGetTickCount();
      EXPECT_TRUE(c.call(0)) << c.name;
      EXPECT_EQ(xTaskGetTickCount(), start) << c.name;
    }
    finish();
  });
  // Wall time around the run shows how quickly virtual time skips the blocked periods.
  auto wall = std::chrono::steady_clock::now();
  ASSERT_TRUE(run());
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall);
  printf("about %u device seconds of timeouts took %lld ms\n", 30u, (long long)spent.count());
  // The half-filled group kept its bit: a failed wait clears nothing.
  EXPECT_EQ(xEventGroupGetBits(group), 0x1u);
}

TEST_F(Sync, WaitersAreServedByPriorityThenInArrivalOrder) {
  StaticQueue_t qbuf;
  uint8_t qstore[4];
  QueueHandle_t q = xQueueCreateStatic(4, 1, qstore, &qbuf);
  StaticSemaphore_t sbuf;
  SemaphoreHandle_t sem = xSemaphoreCreateCountingStatic(4, 0, &sbuf);
  // Each receiver first sleeps arrive ticks, so the queue sees a at tick 1, c at 2 and b at 3.
  // Each then waits on the queue and afterwards on the semaphore.
  auto receiver = [&](const char* name, TickType_t arrive) {
    return [&, name, arrive] {
      vTaskDelay(arrive);
      uint8_t item = 0;
      xQueueReceive(q, &item, portMAX_DELAY);
      note(std::string(name) + " got " + std::to_string(item));
      xSemaphoreTake(sem, portMAX_DELAY);
      note(std::string(name) + " took");
    };
  };
  // Arrival order a, c, b; b has the highest priority.
  spawn("a", 2, receiver("a", 1));
  spawn("b", 3, receiver("b", 3));
  spawn("c", 2, receiver("c", 2));
  spawn("feeder", 1, [&] {
    vTaskDelay(5);
    // Feeder has priority 1, below every receiver, so each send wakes the best waiter, which
    // preempts and notes. b (3) gets 1, and a gets 2 ahead of c because at equal priority a came
    // first. The gives repeat that order.
    for (uint8_t i = 1; i <= 3; i++) xQueueSend(q, &i, 0);
    for (int i = 0; i < 3; i++) xSemaphoreGive(sem);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"b got 1", "a got 2", "c got 3", "b took", "a took", "c took"}));
}

TEST_F(Sync, QueueKeepsOrderAndSupportsFrontOverwriteAndPeek) {
  spawn("t", 2, [&] {
    StaticQueue_t buf;
    uint32_t store[3];
    QueueHandle_t q = xQueueCreateStatic(3, sizeof(uint32_t), reinterpret_cast<uint8_t*>(store), &buf);
    uint32_t v;
    for (uint32_t i : {1u, 2u}) xQueueSendToBack(q, &i, 0);
    v = 0;
    // Sending 0 to the front makes the order 0, 1, 2 and uses all three slots.
    xQueueSendToFront(q, &v, 0);
    EXPECT_EQ(uxQueueSpacesAvailable(q), 0u);
    v = 9;
    EXPECT_EQ(xQueueSend(q, &v, 0), errQUEUE_FULL);
    // Peek copies the front item, 0, without removing it.
    EXPECT_EQ(xQueuePeek(q, &v, 0), pdPASS);
    EXPECT_EQ(v, 0u);
    std::vector<uint32_t> got;
    while (xQueueReceive(q, &v, 0) == pdPASS) got.push_back(v);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2}));
    // Wrap-around: the ring keeps FIFO order across its end.
    for (uint32_t round = 0; round < 5; round++) {
      // Two in and two out per round moves the read position two slots in a three-slot ring, so it
      // keeps crossing the end of the storage.
      for (uint32_t i = 0; i < 2; i++) { v = round * 10 + i; xQueueSend(q, &v, 0); }
      for (uint32_t i = 0; i < 2; i++) {
        xQueueReceive(q, &v, 0);
        EXPECT_EQ(v, round * 10 + i);
      }
    }
    StaticQueue_t mbuf;
    uint32_t mailbox_store;
    QueueHandle_t mailbox = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(&mailbox_store), &mbuf);
    // On a one-item queue an overwrite replaces the stored value, so only 6 remains.
    for (uint32_t i : {5u, 6u}) xQueueOverwrite(mailbox, &i);
    EXPECT_EQ(uxQueueMessagesWaiting(mailbox), 1u);
    xQueueReceive(mailbox, &v, 0);
    EXPECT_EQ(v, 6u);
    finish();
  });
  ASSERT_TRUE(run());
}

TEST_F(Sync, SemaphoreCountsAndLimits) {
  spawn("t", 2, [&] {
    StaticSemaphore_t b1, b2, b3;
    SemaphoreHandle_t counting = xSemaphoreCreateCountingStatic(3, 0, &b1);
    EXPECT_EQ(uxSemaphoreGetCount(counting), 0u);
    // The semaphore is viewed as a queue: with count 0 and maximum 3 there are 3 spaces.
    EXPECT_EQ(uxQueueSpacesAvailable(counting), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(xSemaphoreGive(counting), pdPASS);
    // A fourth give would exceed the maximum of 3, so it fails.
    EXPECT_EQ(xSemaphoreGive(counting), pdFAIL);
    // A binary semaphore starts empty and holds at most one give.
    SemaphoreHandle_t binary = xSemaphoreCreateBinaryStatic(&b2);
    EXPECT_EQ(xSemaphoreTake(binary, 0), pdFAIL);
    EXPECT_EQ(xSemaphoreGive(binary), pdPASS);
    EXPECT_EQ(xSemaphoreGive(binary), pdFAIL);
    EXPECT_EQ(xSemaphoreTake(binary, 0), pdPASS);
    SemaphoreHandle_t initial = xSemaphoreCreateCountingStatic(1, 1, &b3);
    EXPECT_EQ(xSemaphoreTake(initial, 0), pdPASS);
    EXPECT_EQ(xSemaphoreTake(initial, 0), pdFAIL);
    finish();
  });
  ASSERT_TRUE(run());
}

// Low takes the mutex, high blocks on it, medium would starve low: with
// inheritance low finishes its section at high's priority first.
TEST_F(Sync, MutexHolderInheritsTheWaitersPriority) {
  StaticSemaphore_t mbuf;
  SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&mbuf);
  TaskHandle_t low = spawn("low", 1, [&] {
    xSemaphoreTake(mutex, portMAX_DELAY);
    note("low holds");
    spawn("high", 3, [&] {
      xSemaphoreTake(mutex, portMAX_DELAY);
      note("high got it");
      EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), xTaskGetCurrentTaskHandle());
      xSemaphoreGive(mutex);
    });
    note("low at " + std::to_string(uxTaskPriorityGet(nullptr)));
    // Low runs at 3 now, so medium (2) stays ready but does not run.
    spawn("medium", 2, [&] { note("medium runs"); });
    note("low gives");
    // Giving drops low back to 1 and hands the mutex to high, which preempts, gives and ends.
    // Medium runs next, and low notes last.
    xSemaphoreGive(mutex);
    note("low at " + std::to_string(uxTaskPriorityGet(nullptr)));
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"low holds", "low at 3", "low gives", "high got it", "medium runs", "low at 1"}));
  (void)low;
}

TEST_F(Sync, InheritanceEndsWhenTheWaiterTimesOut) {
  StaticSemaphore_t mbuf;
  SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&mbuf);
  TickType_t gave_up_at = 0;
  spawn("low", 1, [&] {
    xSemaphoreTake(mutex, portMAX_DELAY);
    spawn("high", 3, [&] {
      // High blocks at tick 0 and gives up at tick 5, while low still holds the mutex.
      EXPECT_EQ(xSemaphoreTake(mutex, 5), pdFAIL);
      gave_up_at = xTaskGetTickCount();
    });
    EXPECT_EQ(uxTaskPriorityGet(nullptr), 3u);
    // Busy past the waiter's timeout without blocking.
    while (xTaskGetTickCount() < 8) {
    }
    EXPECT_EQ(uxTaskPriorityGet(nullptr), 1u);
    xSemaphoreGive(mutex);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(gave_up_at, 5u);
}

TEST_F(Sync, InheritanceFollowsAChainOfMutexes) {
  StaticSemaphore_t abuf, bbuf;
  SemaphoreHandle_t a = xSemaphoreCreateMutexStatic(&abuf);
  SemaphoreHandle_t b = xSemaphoreCreateMutexStatic(&bbuf);
  spawn("low", 1, [&] {
    xSemaphoreTake(a, portMAX_DELAY);
    spawn("mid", 2, [&] {
      xSemaphoreTake(b, portMAX_DELAY);
      xSemaphoreTake(a, portMAX_DELAY);  // held by low
      note("mid has both at " + std::to_string(uxTaskPriorityGet(nullptr)));
      xSemaphoreGive(a);
      xSemaphoreGive(b);
      note("mid at " + std::to_string(uxTaskPriorityGet(nullptr)));
    });
    spawn("high", 4, [&] {
      // b is held by mid, which is blocked on a held by low, so the raise to 4 passes through mid
      // to low.
      xSemaphoreTake(b, portMAX_DELAY);  // held by mid, which waits for low
      note("high has b");
      xSemaphoreGive(b);
    });
    note("low at " + std::to_string(uxTaskPriorityGet(nullptr)));
    // Low returns to 1. Mid, still at 4, gets a and notes, gives a, then gives b, which wakes high
    // ahead of it. Mid then falls to its own 2.
    xSemaphoreGive(a);
    note("low at " + std::to_string(uxTaskPriorityGet(nullptr)));
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"low at 4", "mid has both at 4", "high has b", "mid at 2", "low at 1"}));
}

TEST_F(Sync, RecursiveMutexNeedsAsManyGivesAsTakes) {
  StaticSemaphore_t mbuf;
  SemaphoreHandle_t mutex = xSemaphoreCreateRecursiveMutexStatic(&mbuf);
  StaticSemaphore_t nbuf;
  SemaphoreHandle_t normal = xSemaphoreCreateMutexStatic(&nbuf);
  spawn("owner", 2, [&] {
    EXPECT_EQ(xSemaphoreGive(normal), pdFAIL);  // nobody holds it
    EXPECT_EQ(xSemaphoreTakeRecursive(mutex, 0), pdPASS);
    EXPECT_EQ(xSemaphoreTakeRecursive(mutex, 0), pdPASS);
    // Other (3) runs at once on spawn. Its give fails because it holds nothing, and its take
    // blocks because owner holds the mutex twice.
    spawn("other", 3, [&] {
      EXPECT_EQ(xSemaphoreGiveRecursive(mutex), pdFAIL);  // not the holder
      EXPECT_EQ(xSemaphoreTakeRecursive(mutex, portMAX_DELAY), pdPASS);
      note("other took");
      xSemaphoreGiveRecursive(mutex);
    });
    // The first give only lowers the hold count from 2 to 1, so other keeps waiting.
    xSemaphoreGiveRecursive(mutex);
    note("one give");
    // The second give frees the mutex. Other preempts, takes it, gives it and ends before owner
    // notes.
    xSemaphoreGiveRecursive(mutex);
    note("two gives");
    EXPECT_EQ(xSemaphoreGiveRecursive(mutex), pdFAIL);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), nullptr);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"one give", "other took", "two gives"}));
}

TEST_F(Sync, EventGroupWaitsForAnyOrAllAndClearsOnExit) {
  StaticEventGroup_t gbuf;
  EventGroupHandle_t g = xEventGroupCreateStatic(&gbuf);
  EventBits_t all_result = 0, any_result = 0;
  spawn("all", 3, [&] { all_result = xEventGroupWaitBits(g, 0x3, pdTRUE, pdTRUE, portMAX_DELAY); });
  spawn("any", 3, [&] { any_result = xEventGroupWaitBits(g, 0x6, pdFALSE, pdFALSE, portMAX_DELAY); });
  spawn("setter", 2, [&] {
    // "all" still needs 0x2, and "any" needs 0x2 or 0x4.
    EXPECT_EQ(xEventGroupSetBits(g, 0x1), 0x1u);  // wakes nobody
    EXPECT_EQ(all_result, 0u);
    // Both satisfied by one set; "all" clears 0x3 after both were judged.
    EXPECT_EQ(xEventGroupSetBits(g, 0x2 | 0x8), 0x8u);
    // ClearBits returns the value from before the clear.
    EXPECT_EQ(xEventGroupClearBits(g, 0x8), 0x8u);
    EXPECT_EQ(xEventGroupGetBits(g), 0u);
    // Already satisfied: no wait, and clear-on-exit applies.
    xEventGroupSetBits(g, 0x10);
    EXPECT_EQ(xEventGroupWaitBits(g, 0x10, pdTRUE, pdFALSE, 0), 0x10u);
    EXPECT_EQ(xEventGroupGetBits(g), 0u);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(all_result, 0xBu);
  EXPECT_EQ(any_result, 0xBu);
}

TEST_F(Sync, StreamBufferHoldsItsSizeAndWakesTheReaderAtTheTriggerLevel) {
  StaticStreamBuffer_t sbuf;
  uint8_t store[17];
  // 17 bytes of storage and trigger level 4: a blocked reader wakes once 4 bytes are waiting.
  StreamBufferHandle_t sb = xStreamBufferCreateStatic(sizeof(store), 4, store, &sbuf);
  spawn("reader", 3, [&] {
    char got[32] = {};
    // Blocks from tick 0 until "d" brings the count to 4 at tick 2.
    size_t n = xStreamBufferReceive(sb, got, sizeof(got), portMAX_DELAY);
    note("read " + std::string(got, n) + " at " + std::to_string(xTaskGetTickCount()));
    n = xStreamBufferReceive(sb, got, sizeof(got), 5);  // times out with 2 of 4
    note("read " + std::string(got, n) + " at " + std::to_string(xTaskGetTickCount()));
  });
  spawn("writer", 2, [&] {
    EXPECT_EQ(xStreamBufferSend(sb, "abc", 3, 0), 3u);  // below the trigger level
    note("sent 3");
    vTaskDelay(2);
    EXPECT_EQ(xStreamBufferSend(sb, "d", 1, 0), 1u);  // reaches it
    note("sent 1");
    // "ef" is below the trigger, so the reader waits until its timeout at tick 7 and then takes
    // the 2 bytes present.
    EXPECT_EQ(xStreamBufferSend(sb, "ef", 2, 0), 2u);
    vTaskDelay(10);
    // Capacity: 16 bytes fit, the 17th does not; wrap-around keeps order.
    EXPECT_EQ(xStreamBufferSend(sb, "0123456789ABCDEFG", 17, 0), 16u);
    EXPECT_EQ(xStreamBufferSpacesAvailable(sb), 0u);
    EXPECT_EQ(xStreamBufferBytesAvailable(sb), 16u);
    char out[17] = {};
    // Reading ten bytes leaves "ABCDEF", so "xyz" is written past the end of the storage.
    EXPECT_EQ(xStreamBufferReceive(sb, out, 10, 0), 10u);
    EXPECT_EQ(xStreamBufferSend(sb, "xyz", 3, 0), 3u);
    EXPECT_EQ(xStreamBufferReceive(sb, out, sizeof(out), 0), 9u);
    EXPECT_EQ(std::string(out, 9), "ABCDEFxyz");
    EXPECT_EQ(xStreamBufferReset(sb), pdPASS);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"sent 3", "read abcd at 2", "sent 1", "read ef at 7"}));
}

TEST_F(Sync, StreamBufferWriterWaitsForRoomForTheWholeWrite) {
  StaticStreamBuffer_t sbuf;
  uint8_t store[9];
  // Nine bytes of storage hold eight, so the first send fills the buffer.
  StreamBufferHandle_t sb = xStreamBufferCreateStatic(sizeof(store), 1, store, &sbuf);
  spawn("writer", 3, [&] {
    EXPECT_EQ(xStreamBufferSend(sb, "12345678", 8, 0), 8u);
    // The send waits until there is room for all 4 bytes instead of writing part of them. The
    // reader frees one byte per tick, so room reaches 4 at tick 4, and the writer, at priority 3,
    // notes before the reader.
    size_t n = xStreamBufferSend(sb, "abcd", 4, portMAX_DELAY);
    note("wrote " + std::to_string(n) + " at " + std::to_string(xTaskGetTickCount()));
  });
  spawn("reader", 2, [&] {
    char got[8];
    for (int i = 0; i < 4; i++) {
      vTaskDelay(1);
      xStreamBufferReceive(sb, got, 1, 0);  // one byte of room per tick
    }
    note("reader done");
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"wrote 4 at 4", "reader done"}));
}

TEST_F(Sync, NotificationIndicesAreIndependent) {
  uint32_t seen = 0;
  TaskHandle_t waiter = spawn("waiter", 3, [&] {
    // Index 2 is pending already: no wait, no clearing on entry.
    EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0xFF, 0x1, &seen, portMAX_DELAY), pdTRUE);
    EXPECT_EQ(seen, 0x3u);
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 2, 0), 0x2u);  // 0x1 cleared on exit
    // Index 1 waits; a notification on index 2 does not end the wait.
    EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0xFFFFFFFF, &seen, portMAX_DELAY), pdTRUE);
    note("index 1 woke with " + std::to_string(seen));
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 1, 0), 0u);
    vTaskDelay(1);
    // Index 0 as a counter: three gives arrived meanwhile.
    EXPECT_EQ(ulTaskNotifyTake(pdFALSE, 0), 3u);
    EXPECT_EQ(ulTaskNotifyTake(pdTRUE, 0), 2u);
    EXPECT_EQ(ulTaskNotifyTake(pdTRUE, 0), 0u);
    // The 0x2 left on index 2 plus the notifier's 0x4 gives 0x6.
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 2, 0), 0x6u);
    finish();
  });
  // Both bits are set before the scheduler starts, so index 2 holds 0x3 when the waiter first
  // runs.
  xTaskNotifyIndexed(waiter, 2, 0x1, eSetBits);
  xTaskNotifyIndexed(waiter, 2, 0x2, eSetBits);
  spawn("notifier", 2, [&] {
    // Index 2 becomes 0x6, but the waiter blocks on index 1, so this wakes nothing.
    xTaskNotifyIndexed(waiter, 2, 0x4, eSetBits);
    note("notified 2");
    xTaskNotifyIndexed(waiter, 1, 0x10, eSetBits);  // the waiter preempts here
    note("notified 1");
    // The waiter's wait consumed index 1's pending state, so 5 is stored. 6 then fails because 5
    // is still pending.
    EXPECT_EQ(xTaskNotifyIndexed(waiter, 1, 5, eSetValueWithoutOverwrite), pdPASS);
    EXPECT_EQ(xTaskNotifyIndexed(waiter, 1, 6, eSetValueWithoutOverwrite), pdFAIL);
    uint32_t previous = 0;
    xTaskNotifyAndQueryIndexed(waiter, 1, 7, eSetValueWithOverwrite, &previous);
    EXPECT_EQ(previous, 5u);
    // pdTRUE the first time, because the overwrite left a notification pending; pdFALSE once that
    // state is cleared.
    EXPECT_EQ(xTaskNotifyStateClearIndexed(waiter, 1), pdTRUE);
    EXPECT_EQ(xTaskNotifyStateClearIndexed(waiter, 1), pdFALSE);
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(waiter, 1, 0xFFFFFFFF), 7u);
    // Three gives raise index 0 to 3 while the waiter sleeps its one tick.
    for (int i = 0; i < 3; i++) xTaskNotifyGive(waiter);
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"notified 2", "index 1 woke with 16", "notified 1"}));
}

using SyncDeath = KernelFixture;

TEST_F(SyncDeath, MisuseStopsAtTheKernelsAssertion) {
  // In the threadsafe style each death statement runs in a newly started copy of the test program,
  // not a fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Giving a mutex from a task that does not hold it hits the assertion.
  EXPECT_DEATH(
      {
        StaticSemaphore_t mbuf;
        SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&mbuf);
        spawn("holder", 3, [&] { xSemaphoreTake(mutex, 0); });
        spawn("thief", 2, [&] { xSemaphoreGive(mutex); });
        run();
      },
      "kernel assertion failed");
  // Setting bit 24 of an event group hits the assertion.
  EXPECT_DEATH(
      {
        StaticEventGroup_t gbuf;
        EventGroupHandle_t g = xEventGroupCreateStatic(&gbuf);
        xEventGroupSetBits(g, 1u << 24);
      },
      "kernel assertion failed");
  // A timed take of a mutex the caller already holds just fails, but an unlimited one hits the
  // assertion.
  EXPECT_DEATH(
      {
        spawn("twice", 2, [&] {
          StaticSemaphore_t mbuf;
          SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&mbuf);
          xSemaphoreTake(mutex, 0);
          EXPECT_EQ(xSemaphoreTake(mutex, 3), pdFAIL);  // a timeout still just fails
          xSemaphoreTake(mutex, portMAX_DELAY);         // would never return
        });
        run();
      },
      "kernel assertion failed");
  EXPECT_DEATH(
      {
        StaticQueue_t qbuf;
        uint8_t store[1];
        QueueHandle_t q = xQueueCreateStatic(1, 1, store, &qbuf);
        spawn("critical", 2, [&] {
          taskENTER_CRITICAL();
          uint8_t x;
          xQueueReceive(q, &x, 10);  // blocking with interrupts masked
        });
        run();
      },
      "kernel assertion failed");
}

}  // namespace
