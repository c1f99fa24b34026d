// Scheduling: preemption, time slicing, delays, suspension, priorities,
// deletion and scheduler suspension.
#include <atomic>

#include "tests/kernel/kernel_fixture.h"

namespace {

using Scheduler = KernelFixture;

// High (3) runs first and blocks. The give makes it ready above low, so it preempts inside
// xSemaphoreGive and notes before low continues.
TEST_F(Scheduler, HigherPriorityTaskWokenByTaskRunsBeforeTheWakerContinues) {
  StaticSemaphore_t buffer;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&buffer);
  spawn("high", 3, [&] {
    note("high waits");
    xSemaphoreTake(sem, portMAX_DELAY);
    note("high woke");
  });
  spawn("low", 1, [&] {
    note("low gives");
    xSemaphoreGive(sem);
    note("low continues");
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (std::vector<std::string>{"high waits", "low gives", "high woke", "low continues"}));
}

TEST_F(Scheduler, NewTaskOfHigherPriorityRunsAtOnce) {
  spawn("creator", 2, [&] {
    note("create");
    // The priority-5 child runs inside this spawn call. The priority-1 sibling waits until the
    // creator's body returns and its task is deleted.
    spawn("child", 5, [&] { note("child runs"); });
    note("creator continues");
    spawn("sibling", 1, [&] { note("sibling runs"); finish(); });
    note("creator ends");
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (std::vector<std::string>{"create", "child runs", "creator continues",
                                               "creator ends", "sibling runs"}));
}

TEST_F(Scheduler, EqualPrioritiesShareTheCpuOneTickEach) {
  // Two busy tasks that only poll the tick: each keeps the CPU for a whole
  // tick, then the other one gets it.
  std::vector<std::pair<char, TickType_t>> turns;
  auto busy = [&](char who) {
    // An entry is added only when the running task changes, so the eight entries are eight
    // handovers: a at tick 0, b at tick 1, and so on.
    while (turns.size() < 8) {
      TickType_t now = xTaskGetTickCount();
      if (turns.empty() || turns.back().first != who) turns.emplace_back(who, now);
    }
    finish();
  };
  spawn("a", 2, [&] { busy('a'); });
  spawn("b", 2, [&] { busy('b'); });
  // The 20 ms limit matters: without slicing, one task would spin until the limit and run would
  // return false.
  ASSERT_TRUE(run(20 * 1000000ull));
  ASSERT_GE(turns.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(turns[i].first, i % 2 == 0 ? 'a' : 'b') << i;
    EXPECT_EQ(turns[i].second, (TickType_t)i) << i;
  }
}

TEST_F(Scheduler, YieldPassesToEqualPriorityOnly) {
  spawn("a", 2, [&] {
    note("a1");
    taskYIELD();
    note("a2");
    taskYIELD();
    note("a3");
    finish();
  });
  spawn("b", 2, [&] {
    note("b1");
    taskYIELD();
    note("b2");
  });
  // Never notes. Each yield goes only to the other priority-2 task, and a calls finish while it is
  // still running.
  spawn("low", 1, [&] { note("low"); });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3"}));
}

TEST_F(Scheduler, DelaysAreExactInTicksAndWakeInDeadlineOrder) {
  std::vector<std::pair<std::string, TickType_t>> wakes;
  // All four begin delaying at tick 0. t10 was created before t10b, so with equal deadlines they
  // wake in the order they began waiting.
  for (auto [name, ticks] : {std::pair{"t30", 30u}, {"t10", 10u}, {"t20", 20u}, {"t10b", 10u}}) {
    spawn(name, 2, [&, name, ticks] {
      TickType_t start = xTaskGetTickCount();
      vTaskDelay(ticks);
      wakes.emplace_back(name, xTaskGetTickCount() - start);
      if (wakes.size() == 4) finish();
    });
  }
  ASSERT_TRUE(run());
  EXPECT_EQ(wakes, (std::vector<std::pair<std::string, TickType_t>>{
                       {"t10", 10}, {"t10b", 10}, {"t20", 20}, {"t30", 30}}));
}

TEST_F(Scheduler, DelayUntilKeepsAFixedRate) {
  std::vector<TickType_t> wakes;
  spawn("periodic", 2, [&] {
    TickType_t last = xTaskGetTickCount();
    for (int i = 0; i < 4; i++) {
      vTaskDelay(3);  // work that takes part of the period
      // last starts at 0. The delay reaches tick 3, DelayUntil sleeps to 10 and sets last to 10,
      // and so on, so the work inside the period causes no drift.
      xTaskDelayUntil(&last, 10);
      wakes.push_back(xTaskGetTickCount());
    }
    // A period that has already passed does not block.
    vTaskDelay(25);
    // The tick is now 40 + 25 = 65 while last is 40. The next deadline, 50, is already past, so
    // the call returns at once.
    EXPECT_EQ(xTaskDelayUntil(&last, 10), pdFALSE);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(wakes, (std::vector<TickType_t>{10, 20, 30, 40}));
}

TEST_F(Scheduler, ASuspendedTaskDoesNotRunUntilResumed) {
  TaskHandle_t worker = spawn("worker", 3, [&] {
    note("worker 1");
    vTaskSuspend(nullptr);
    note("worker 2");
  });
  spawn("main", 2, [&] {
    note("main");
    EXPECT_EQ(eTaskGetState(worker), eSuspended);
    vTaskDelay(5);
    note("main after delay");
    // Worker has priority 3, above main's 2, so it runs before main's next note.
    vTaskResume(worker);
    note("main end");
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (std::vector<std::string>{"worker 1", "main", "main after delay", "worker 2",
                                               "main end"}));
}

TEST_F(Scheduler, SuspendingABlockedTaskEndsItsWaitAsATimeout) {
  StaticQueue_t buffer;
  uint8_t storage[4];
  QueueHandle_t q = xQueueCreateStatic(4, 1, storage, &buffer);
  TaskHandle_t waiter = spawn("waiter", 3, [&] {
    uint8_t item;
    EXPECT_EQ(xQueueReceive(q, &item, portMAX_DELAY), errQUEUE_EMPTY);
    note("waiter returned");
  });
  spawn("main", 2, [&] {
    vTaskSuspend(waiter);
    uint8_t item = 1;
    xQueueSend(q, &item, 0);  // the suspended waiter no longer takes it
    EXPECT_EQ(uxQueueMessagesWaiting(q), 1u);
    EXPECT_EQ(xQueueReceive(q, &item, 0), pdPASS);
    note("resume");
    // The suspension ended the receive. On resume the call returns errQUEUE_EMPTY at once, and the
    // waiter preempts main at priority 3.
    vTaskResume(waiter);
    note("main end");
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (std::vector<std::string>{"resume", "waiter returned", "main end"}));
}

TEST_F(Scheduler, PriorityChangeTakesEffectAtOnce) {
  spawn("main", 3, [&] {
    spawn("other", 2, [&] { note("other runs"); });
    note("lowering");
    // Dropping below other's priority 2 switches to it at once, and it runs to its end before main
    // notes.
    vTaskPrioritySet(nullptr, 1);
    note("main back");
    EXPECT_EQ(uxTaskPriorityGet(nullptr), 1u);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (std::vector<std::string>{"lowering", "other runs", "main back"}));
}

TEST_F(Scheduler, DeletingABlockedTaskRemovesItFromEveryWait) {
  StaticQueue_t buffer;
  uint32_t storage[2];
  QueueHandle_t q = xQueueCreateStatic(2, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &buffer);
  StaticTask_t reused;
  std::atomic<int> victim_ran{0};
  TaskHandle_t forever = spawn("forever", 3, [&] {
    uint32_t item;
    xQueueReceive(q, &item, portMAX_DELAY);
    victim_ran++;
  });
  TaskHandle_t timed = spawn_in(&reused, "timed", 3, [&] {
    vTaskDelay(5);
    victim_ran++;
  });
  TaskHandle_t suspended = spawn("suspended", 3, [&] {
    vTaskSuspend(nullptr);
    victim_ran++;
  });
  spawn("main", 2, [&] {
    // By now all three priority-3 victims have blocked: one on the queue, one in a 5-tick delay,
    // one suspended.
    UBaseType_t before = uxTaskGetNumberOfTasks();
    vTaskDelete(forever);
    vTaskDelete(timed);
    vTaskDelete(suspended);
    EXPECT_EQ(uxTaskGetNumberOfTasks(), before - 3);
    uint32_t item = 7;
    // No waiter is left on the queue, so the item stays in it.
    xQueueSend(q, &item, 0);
    // The control block of the task that was in the middle of a delay is
    // the caller's again: a new task can live in it at once.
    spawn_in(&reused, "reborn", 1, [&] {
      uint32_t got = 0;
      EXPECT_EQ(xQueueReceive(q, &got, 0), pdPASS);
      EXPECT_EQ(got, 7u);
      note("reborn");
      finish();
    });
    vTaskDelay(10);  // past the deleted task's timeout
    EXPECT_EQ(uxQueueMessagesWaiting(q), 1u);
  });
  ASSERT_TRUE(run());
  // None of the deleted tasks got past its wait.
  EXPECT_EQ(victim_ran, 0);
  EXPECT_EQ(notes(), std::vector<std::string>{"reborn"});
}

TEST_F(Scheduler, SchedulerSuspensionDefersSwitchesAndTicks) {
  StaticSemaphore_t buffer;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&buffer);
  spawn("high", 3, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    note("high");
  });
  spawn("low", 2, [&] {
    vTaskSuspendAll();
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
    // The give makes high ready, but with the scheduler suspended no switch happens.
    xSemaphoreGive(sem);
    note("still low");
    TickType_t start = xTaskGetTickCount();
    kernel_host_busy_wait_ns(3500000);  // 3.5 ms with the scheduler suspended
    EXPECT_EQ(xTaskGetTickCount(), start);
    note("resuming");
    // The held-back switch happens here, so high notes before the call returns pdTRUE. The 3.5 ms
    // that passed counts as 3 whole ticks.
    EXPECT_EQ(xTaskResumeAll(), pdTRUE);
    EXPECT_EQ(xTaskGetTickCount(), start + 3);
    note("low end");
    finish();
  });
  EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED);
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (std::vector<std::string>{"still low", "resuming", "high", "low end"}));
}

TEST_F(Scheduler, TaskLocalStorageAndNamesBelongToEachTask) {
  TaskHandle_t a = spawn("alpha", 2, [&] {
    vTaskSetThreadLocalStoragePointer(nullptr, 1, (void*)0x1111);
    // The delay lets beta run and set its own slot 1; alpha's value must survive that.
    vTaskDelay(1);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), (void*)0x1111);
    // This task never set slot 0.
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), nullptr);
    EXPECT_STREQ(pcTaskGetName(nullptr), "alpha");
    finish();
  });
  spawn("beta", 2, [&] {
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), nullptr);
    vTaskSetThreadLocalStoragePointer(nullptr, 1, (void*)0x2222);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(a, 1), (void*)0x1111);
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(xTaskGetIdleTaskHandle() != nullptr, true);
  EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(xTaskGetIdleTaskHandle(), 1), nullptr);
}

TEST_F(Scheduler, TaskHandleIsTheControlBlockAndStackIsReported) {
  StaticTask_t tcb;
  TaskHandle_t handle = spawn_in(&tcb, "t", 2, [&] {
    // With static creation the handle is the address of the control block passed in.
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), (TaskHandle_t)&tcb);
    EXPECT_GT(uxTaskGetStackHighWaterMark(nullptr), 0u);
    // The high water mark is the fewest stack words ever left unused, so it lies between 1 and the
    // kStackWords stack size.
    EXPECT_LE(uxTaskGetStackHighWaterMark(nullptr), kStackWords);
    finish();
  });
  EXPECT_EQ(handle, (TaskHandle_t)&tcb);
  ASSERT_TRUE(run());
}

}  // namespace
