// The host port: interrupts from host threads and model events, the device
// clock, busy-waits, the idle observer, real time (on a loaded host and
// through host stalls), deterministic runs, the stack overflow report and
// the leak checker's view of abandoned tasks.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/kernel/host_load.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

using Host = KernelFixture;
using Notes = std::vector<std::string>;
constexpr uint64_t kMs = 1000000ull;

// A task woken from an interrupt thread runs before the interrupted task
// gets past its next kernel call.
TEST_F(Host, TaskWokenByAnInterruptThreadPreemptsAtTheNextKernelEntry) {
  StaticSemaphore_t buffer;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&buffer);
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> low_running{false}, high_done{false};
  uint64_t calls_at_interrupt = 0, calls_seen_by_high = 0;
  spawn("high", 3, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    calls_seen_by_high = calls;
    high_done = true;
    finish();
  });
  spawn("low", 1, [&] {
    low_running = true;
    while (!high_done) {
      xTaskGetTickCount();
      calls++;
    }
  });
  std::thread device([&] {
    while (!low_running) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kernel_host_isr_enter();
    EXPECT_TRUE(kernel_host_in_isr());
    BaseType_t woken = pdFALSE;
    EXPECT_EQ(xSemaphoreGiveFromISR(sem, &woken), pdPASS);
    EXPECT_EQ(woken, pdTRUE);
    calls_at_interrupt = calls;
    kernel_host_isr_exit(woken);
  });
  ASSERT_TRUE(run());
  device.join();
  EXPECT_LE(calls_seen_by_high, calls_at_interrupt + 1);
}

// The same from a model event: deterministic, so the switch happens inside
// the very kernel call during which the event fell due.
TEST_F(Host, TaskWokenByAModelEventRunsBeforeTheInterruptedCallReturns) {
  static StaticSemaphore_t buffer;
  static SemaphoreHandle_t sem;
  static uint64_t calls, calls_at_event;
  sem = xSemaphoreCreateBinaryStatic(&buffer);
  calls = 0;
  uint64_t calls_seen_by_high = 0, woke_at = 0;
  bool done = false;
  kernel_host_event_schedule(2500000, [](void*) {
    calls_at_event = calls;
    BaseType_t woken = pdFALSE;
    xSemaphoreGiveFromISR(sem, &woken);
    portYIELD_FROM_ISR(woken);
  }, nullptr);
  spawn("high", 3, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    woke_at = kernel_host_now_ns();
    calls_seen_by_high = calls;
    done = true;
  });
  spawn("low", 1, [&] {
    while (!done) {
      xTaskGetTickCount();
      calls++;
    }
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(calls_seen_by_high, calls_at_event);
  EXPECT_GE(woke_at, 2500000u);
  EXPECT_LT(woke_at, 2500000u + 10 * KERNEL_HOST_ENTRY_COST_NS);
}

// A model raising an interrupt from inside a task's own call: the task
// thread itself enters interrupt context, and the switch it asks for happens
// as it leaves.
TEST_F(Host, InterruptRaisedFromATaskThreadSwitchesOnExit) {
  StaticSemaphore_t buffer;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&buffer);
  spawn("high", 3, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    note("high");
  });
  spawn("low", 1, [&] {
    kernel_host_isr_enter();
    EXPECT_EQ(xPortIsInsideInterrupt(), pdTRUE);
    BaseType_t woken = pdFALSE;
    xSemaphoreGiveFromISR(sem, &woken);
    note("interrupt");
    kernel_host_isr_exit(woken != pdFALSE);
    note("low");
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(notes(), (Notes{"interrupt", "high", "low"}));
}

// FromISR calls wake waiting tasks and report it; each is run by a model
// event at a whole millisecond, so the waiter sees that tick.
TEST_F(Host, InterruptSafeCallsWakeWaitersAndReportIt) {
  struct Objects {
    StaticQueue_t qbuf;
    uint8_t qstore[1];
    QueueHandle_t queue;
    StaticEventGroup_t gbuf;
    EventGroupHandle_t group;
    StaticStreamBuffer_t sbuf;
    uint8_t sstore[8];
    StreamBufferHandle_t stream;
    StaticSemaphore_t mbuf;
    SemaphoreHandle_t mutex;
    TaskHandle_t waiter;
    std::vector<std::string> log;
  };
  static Objects o;
  o.queue = xQueueCreateStatic(1, 1, o.qstore, &o.qbuf);
  o.group = xEventGroupCreateStatic(&o.gbuf);
  o.stream = xStreamBufferCreateStatic(sizeof(o.sstore), 2, o.sstore, &o.sbuf);
  o.mutex = xSemaphoreCreateMutexStatic(&o.mbuf);
  o.log.clear();
  struct Step {
    const char* name;
    void (*action)();
  };
  static const Step steps[] = {
      {"queue", [] {
         BaseType_t woken = pdFALSE;
         uint8_t item = 42;
         EXPECT_EQ(xQueueSendFromISR(o.queue, &item, &woken), pdPASS);
         EXPECT_EQ(xQueueSendFromISR(o.queue, &item, nullptr), errQUEUE_FULL);
         EXPECT_EQ(uxQueueMessagesWaitingFromISR(o.queue), 1u);
         EXPECT_EQ(woken, pdTRUE);
       }},
      {"group", [] {
         BaseType_t woken = pdFALSE;
         EXPECT_EQ(xEventGroupSetBitsFromISR(o.group, 0x5, &woken), pdPASS);
         EXPECT_EQ(woken, pdTRUE);
         EXPECT_EQ(xEventGroupGetBitsFromISR(o.group), 0x4u);  // the waiter cleared 0x1
       }},
      {"stream", [] {
         BaseType_t woken = pdFALSE;
         EXPECT_EQ(xStreamBufferSendFromISR(o.stream, "a", 1, &woken), 1u);
         EXPECT_EQ(woken, pdFALSE);  // below the trigger level
         EXPECT_EQ(xStreamBufferSendFromISR(o.stream, "b", 1, &woken), 1u);
         EXPECT_EQ(woken, pdTRUE);
       }},
      {"notify", [] {
         BaseType_t woken = pdFALSE;
         EXPECT_EQ(xTaskNotifyIndexedFromISR(o.waiter, 1, 0x8, eSetBits, &woken), pdPASS);
         EXPECT_EQ(woken, pdTRUE);
         EXPECT_EQ(xQueueGetMutexHolderFromISR(o.mutex), o.waiter);
       }},
  };
  for (uint64_t i = 0; i < 4; i++) {
    kernel_host_event_schedule((i + 1) * kMs, [](void* step) {
      EXPECT_EQ(xPortIsInsideInterrupt(), pdTRUE);
      EXPECT_FALSE(kernel_host_interrupts_masked());
      const Step* s = static_cast<const Step*>(step);
      o.log.push_back(std::string(s->name) + " at " + std::to_string(xTaskGetTickCountFromISR()));
      s->action();
    }, (void*)&steps[i]);
  }
  o.waiter = spawn("waiter", 3, [&] {
    EXPECT_EQ(xPortIsInsideInterrupt(), pdFALSE);
    xSemaphoreTake(o.mutex, 0);
    uint8_t item = 0;
    xQueueReceive(o.queue, &item, portMAX_DELAY);
    o.log.push_back("got " + std::to_string(item) + " at " + std::to_string(xTaskGetTickCount()));
    xEventGroupWaitBits(o.group, 0x1, pdTRUE, pdFALSE, portMAX_DELAY);
    o.log.push_back("bits at " + std::to_string(xTaskGetTickCount()));
    char two[2];
    xStreamBufferReceive(o.stream, two, 2, portMAX_DELAY);
    o.log.push_back("bytes at " + std::to_string(xTaskGetTickCount()));
    uint32_t value = 0;
    xTaskNotifyWaitIndexed(1, 0, 0, &value, portMAX_DELAY);
    o.log.push_back("notified " + std::to_string(value) + " at " + std::to_string(xTaskGetTickCount()));
    xSemaphoreGive(o.mutex);
    finish();
  });
  spawn("busy", 1, [&] {
    for (;;) xTaskGetTickCount();  // the interrupted task
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(o.log, (Notes{"queue at 1", "got 42 at 1", "group at 2", "bits at 2", "stream at 3",
                          "bytes at 3", "notify at 4", "notified 8 at 4"}));
}

TEST_F(Host, InterruptsWaitWhileATaskIsInACriticalSection) {
  std::atomic<bool> in_critical{false}, interrupt_ran{false};
  bool ran_inside = true;
  spawn("task", 2, [&] {
    EXPECT_FALSE(kernel_host_interrupts_masked());
    taskENTER_CRITICAL();
    EXPECT_TRUE(kernel_host_interrupts_masked());
    in_critical = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // host time
    ran_inside = interrupt_ran;
    taskEXIT_CRITICAL();
    uint32_t mask = ulSetInterruptMask();
    EXPECT_TRUE(kernel_host_interrupts_masked());
    vClearInterruptMask(mask);
    EXPECT_FALSE(kernel_host_interrupts_masked());
    while (!interrupt_ran) vTaskDelay(1);
    finish();
  });
  std::thread device([&] {
    while (!in_critical) std::this_thread::yield();
    kernel_host_isr_enter();
    interrupt_ran = true;
    kernel_host_isr_exit(false);
  });
  ASSERT_TRUE(run());
  device.join();
  EXPECT_FALSE(ran_inside);
}

TEST_F(Host, ModelEventsRunAtTheirTimeInOrderAndCanBeCancelled) {
  static std::vector<std::pair<std::string, uint64_t>> ran;
  ran.clear();
  auto log = [](void* name) { ran.emplace_back(static_cast<const char*>(name), kernel_host_now_ns()); };
  kernel_host_event_schedule(7 * kMs + 300, log, (void*)"late");
  kernel_host_event_schedule(2 * kMs, log, (void*)"first");
  kernel_host_event_schedule(2 * kMs, log, (void*)"second");
  KernelHostEventId dropped = kernel_host_event_schedule(3 * kMs, log, (void*)"dropped");
  EXPECT_TRUE(kernel_host_event_cancel(dropped));
  EXPECT_FALSE(kernel_host_event_cancel(dropped));
  spawn("sleeper", 2, [&] {
    vTaskDelay(10 * 1000);  // everything blocked: the clock jumps
    kernel_host_event_schedule(0, log, (void*)"past");
    xTaskGetTickCount();    // the next kernel entry runs it
    finish();
  });
  ASSERT_TRUE(run());
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0], (std::pair<std::string, uint64_t>{"first", 2 * kMs}));
  EXPECT_EQ(ran[1], (std::pair<std::string, uint64_t>{"second", 2 * kMs}));
  EXPECT_EQ(ran[2], (std::pair<std::string, uint64_t>{"late", 7 * kMs + 300}));
  EXPECT_EQ(ran[3].first, "past");
  EXPECT_GE(ran[3].second, 10000 * kMs);
}

// A busy wait spends exactly its length; asking whether the scheduler runs
// spends nothing (host layers ask in polling loops).
TEST_F(Host, BusyWaitSpendsDeviceTimeAndTicksFollow) {
  EXPECT_FALSE(kernel_host_scheduler_running());
  spawn("spinner", 2, [&] {
    TickType_t start_tick = xTaskGetTickCount();
    uint64_t start = kernel_host_now_ns();
    EXPECT_TRUE(kernel_host_scheduler_running());
    kernel_host_busy_wait_ns(2 * kMs + 500000);
    EXPECT_EQ(kernel_host_now_ns() - start, 2 * kMs + 500000);
    EXPECT_EQ(xTaskGetTickCount() - start_tick, 2u);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_FALSE(kernel_host_scheduler_running());
}

TEST_F(Host, IdleObserverMeasuresTimeWithOnlyKernelTasksRunning) {
  static uint64_t idle_at_50ms, idle_while_busy;
  uint64_t blocked_at = 0;
  kernel_host_event_schedule(50 * kMs, [](void*) { idle_at_50ms = kernel_host_idle_ns(); }, nullptr);
  spawn("worker", 2, [&] {
    kernel_host_busy_wait_ns(5 * kMs);
    idle_while_busy = kernel_host_idle_ns();
    blocked_at = kernel_host_now_ns();
    vTaskDelay(100);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(idle_while_busy, 0u);
  EXPECT_LE(idle_at_50ms, 50 * kMs - blocked_at);
  EXPECT_GE(idle_at_50ms, 50 * kMs - blocked_at - 10 * KERNEL_HOST_ENTRY_COST_NS);
}

TEST_F(Host, RealTimeFollowsTheHostClock) {
  kernel_host_set_time_mode(KernelHostTimeReal);
  EXPECT_EQ(kernel_host_get_time_mode(), KernelHostTimeReal);
  std::chrono::steady_clock::duration spent{};
  TickType_t ticks = 0;
  static uint64_t event_ran_at;
  event_ran_at = 0;
  kernel_host_event_schedule(15 * kMs, [](void*) { event_ran_at = kernel_host_now_ns(); }, nullptr);
  spawn("sleeper", 2, [&] {
    auto start = std::chrono::steady_clock::now();
    TickType_t start_tick = xTaskGetTickCount();
    vTaskDelay(20);
    ticks = xTaskGetTickCount() - start_tick;
    spent = std::chrono::steady_clock::now() - start;
    finish();
  });
  ASSERT_TRUE(run(10 * kSecond));
  EXPECT_GE(ticks, 20u);  // real time keeps ticking after the wake
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(spent).count(), 19000);
  EXPECT_GE(event_ran_at, 15 * kMs);
  kernel_host_reset();
  EXPECT_EQ(kernel_host_get_time_mode(), KernelHostTimeVirtual);
}

// Real time on a loaded host, with every task waiting for ever (so no task
// timeout bounds a step of the tick) and long interrupt handlers from
// another thread, during which ticks fall due: the tick count never runs
// ahead of the clock, and has caught up with it when the task it wakes runs.
TEST_F(Host, RealTimeTickCountKeepsToTheClockOnALoadedHost) {
  kernel_host_set_time_mode(KernelHostTimeReal);
  StaticSemaphore_t buffer;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&buffer);
  struct Seen {
    TickType_t tick;
    uint64_t now;
  };
  Seen woke{};
  spawn("waiter", 2, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    woke.tick = xTaskGetTickCount();
    woke.now = kernel_host_now_ns();
    finish();
  });
  std::vector<Seen> seen;
  HostLoad load;
  std::thread device([&] {
    for (int i = 0; i < 60; i++) {
      kernel_host_isr_enter();
      seen.push_back({xTaskGetTickCountFromISR(), kernel_host_now_ns()});
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
      BaseType_t woken = pdFALSE;
      if (i == 59) {
        xSemaphoreGiveFromISR(sem, &woken);
        seen.push_back({xTaskGetTickCountFromISR(), kernel_host_now_ns()});
      }
      kernel_host_isr_exit(woken != pdFALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  ASSERT_TRUE(run(30 * kSecond));
  device.join();
  for (const Seen& s : seen) EXPECT_LE(s.tick, s.now / kMs) << "at " << s.now;
  EXPECT_LE(woke.tick, woke.now / kMs);
  EXPECT_GE(woke.tick, seen.back().now / kMs);
  EXPECT_GE(seen.back().now, 100 * kMs);  // 60 rounds of at least 2 ms
}

// Real time: when the host does not run the firmware for a while (the
// scheduler thread descheduled, here a task or a handler that sleeps on the
// host), the clock does not run on as if the firmware had been idle: a task
// whose delay ended during the stall is switched in within the slack of its
// deadline, not when the stall ends.
TEST_F(Host, RealTimeHostStallDoesNotCarryTheClockPastADeadline) {
  struct Case {
    const char* where;
    bool in_handler;
  };
  const Case cases[] = {{"task", false}, {"interrupt handler", true}};
  struct Woken {
    int switches_in;
    uint32_t tick;
  };
  static Woken woken;
  static TaskHandle_t sleeper;
  const auto stall = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  static void (*handler_stall)();
  handler_stall = +stall;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    kernel_host_reset();
    kernel_host_set_time_mode(KernelHostTimeReal);
    woken = {};
    // The second time the sleeper is switched in is its wake-up.
    kernel_host_set_trace_hook(
        [](const KernelHostTraceRecord* record, void*) {
          if (record->kind != KernelHostTraceSwitch || record->task != sleeper) return;
          if (++woken.switches_in == 2) woken.tick = record->tick;
        },
        false, nullptr);
    sleeper = spawn("sleeper", 3, [&] {
      vTaskDelay(10);
      finish();
    });
    if (c.in_handler) {
      kernel_host_event_schedule(2 * kMs, [](void*) { handler_stall(); }, nullptr);
    } else {
      spawn("stalled", 1, [&] {
        stall();
        for (;;) xTaskGetTickCount();
      });
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(10 * kSecond));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(woken.switches_in, 2);
    EXPECT_GE(woken.tick, 10u);
    EXPECT_LE(woken.tick, 12u);  // the deadline and the slack, not the 200 ms the host took
  }
}

TEST_F(Host, TasksThatNeverRanAreDroppedByReset) {
  spawn("never", 2, [&] { ADD_FAILURE() << "ran after reset"; });
  kernel_host_reset();
  spawn("runs", 2, [&] { finish(); });
  ASSERT_TRUE(run());
}

// A task that runs off its stack hits the guard region below it: the
// program ends like a crash, naming the task.
using HostDeathTest = KernelFixture;

int volatile descend_limit = 1 << 30;

__attribute__((noinline)) int descend(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  if (depth < descend_limit) return descend(depth + 1) + frame[0];
  return frame[0];
}

TEST_F(HostDeathTest, TaskRunningOffItsStackIsReportedByName) {
  EXPECT_EXIT(
      {
        spawn("worker", 2, [] { vTaskDelay(5); });
        spawn("deep", 2, [] { descend(0); });
        run();
      },
      testing::ExitedWithCode(KERNEL_HOST_CRASH_EXIT_STATUS), "Stack overflow in thread deep");
}

// What a task abandoned mid-call still points to is not a leak: its frames
// stay roots for the leak checker (sanitizer builds), whether another task
// deleted it, the run ended and was reset, or the program exits with the
// task still waiting.
TEST_F(HostDeathTest, MemoryHeldByAbandonedTasksIsNotReportedAsLeaked) {
  enum class End { DeletedByAnotherTask, RunReset, ProgramExit };
  const std::pair<const char*, End> cases[] = {{"deleted by another task", End::DeletedByAnotherTask},
                                               {"run reset", End::RunReset},
                                               {"program exit", End::ProgramExit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const End end = c.second;
    EXPECT_EXIT(
        {
          static StaticSemaphore_t buffer;
          SemaphoreHandle_t never = xSemaphoreCreateBinaryStatic(&buffer);
          TaskHandle_t holder = spawn("holder", 3, [&] {
            void* volatile held = malloc(4096);
            xSemaphoreTake(never, portMAX_DELAY);
            free(held);
          });
          spawn("ender", 2, [&] {
            if (end == End::DeletedByAnotherTask) vTaskDelete(holder);
            finish();
          });
          run();
          if (end != End::ProgramExit) kernel_host_reset();
          exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

// A busy mixed scenario, traced twice: the same switches at the same device
// times and ticks.
class Determinism : public KernelFixture {
 protected:
  static void on_trace(const KernelHostTraceRecord* record, void* context) {
    auto* trace = static_cast<std::vector<std::string>*>(context);
    trace->push_back(std::to_string(record->kind) + "@" + std::to_string(record->time_ns) + "/" +
                     std::to_string(record->tick) + ":" + (record->name ? record->name : "-"));
  }
  static void tick_timer(TimerHandle_t timer) {
    xQueueSend(static_cast<QueueHandle_t>(pvTimerGetTimerID(timer)), "t", 0);
  }

  std::vector<std::string> scenario() {
    std::vector<std::string> trace;
    kernel_host_set_trace_hook(on_trace, true, &trace);
    static StaticQueue_t qbuf;
    static uint8_t qstore[8];
    static QueueHandle_t q;
    q = xQueueCreateStatic(8, 1, qstore, &qbuf);
    static StaticTimer_t tbuf;
    TimerHandle_t timer = xTimerCreateStatic("tick", 3, pdTRUE, q, tick_timer, &tbuf);
    xTimerStart(timer, 0);
    for (uint64_t i = 1; i <= 20; i++) {
      kernel_host_event_schedule(i * 1700000, [](void*) { xQueueSendFromISR(q, "i", nullptr); }, nullptr);
    }
    spawn("consumer", 4, [&] {
      char c;
      for (int n = 0; n < 40; n++) xQueueReceive(q, &c, portMAX_DELAY);
      finish();
    });
    for (const char* name : {"rr1", "rr2"}) {
      spawn(name, 2, [] {
        for (;;) {
          kernel_host_busy_wait_ns(300000);
          xQueueSend(q, "r", 0);
          taskYIELD();
        }
      });
    }
    spawn("sleeper", 3, [] {
      for (;;) vTaskDelay(2);
    });
    EXPECT_TRUE(run());
    kernel_host_reset();
    return trace;
  }
};

TEST_F(Determinism, TwoRunsOfTheSameScenarioGiveTheSameTrace) {
  std::vector<std::string> first = scenario();
  std::vector<std::string> second = scenario();
  EXPECT_GT(first.size(), 50u);
  EXPECT_EQ(first, second);
}

}  // namespace
