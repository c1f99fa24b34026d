// Software timers: expiry order, periods, commands through the timer task.
#include "tests/kernel/kernel_fixture.h"

namespace {

using Timers = KernelFixture;
using Firing = std::pair<TickType_t, std::string>;

std::vector<Firing>* firings;

void record(TimerHandle_t timer) {
  EXPECT_EQ(xTaskGetCurrentTaskHandle(), xTimerGetTimerDaemonTaskHandle());
  firings->emplace_back(xTaskGetTickCount(), static_cast<const char*>(pvTimerGetTimerID(timer)));
}

TEST_F(Timers, CallbacksRunInExpiryOrderThenStartOrder) {
  std::vector<Firing> seen;
  firings = &seen;
  struct Spec {
    const char* name;
    TickType_t period;
    bool periodic;
  };
  const Spec specs[] = {{"A", 30, false}, {"B", 10, false}, {"C", 15, true},
                        {"D", 10, false}, {"E", 20, false}, {"F", 40, false}};
  StaticTimer_t buffers[6];
  TimerHandle_t timers[6];
  for (int i = 0; i < 6; i++) {
    timers[i] = xTimerCreateStatic(specs[i].name, specs[i].period, specs[i].periodic ? pdTRUE : pdFALSE,
                                   (void*)specs[i].name, record, &buffers[i]);
  }
  spawn("control", 2, [&] {
    for (TimerHandle_t t : timers) EXPECT_EQ(xTimerStart(t, portMAX_DELAY), pdPASS);
    EXPECT_EQ(xTimerIsTimerActive(timers[0]), pdTRUE);
    vTaskDelay(5);
    xTimerStop(timers[4], portMAX_DELAY);                // E never fires
    xTimerChangePeriod(timers[5], 7, portMAX_DELAY);     // F fires at 5 + 7
    vTaskDelay(45);
    EXPECT_EQ(xTimerIsTimerActive(timers[1]), pdFALSE);  // one-shot, done
    EXPECT_EQ(xTimerIsTimerActive(timers[2]), pdTRUE);   // periodic
    xTimerDelete(timers[2], portMAX_DELAY);
    vTaskDelay(20);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(seen, (std::vector<Firing>{
                      {10, "B"}, {10, "D"}, {12, "F"}, {15, "C"}, {30, "A"}, {30, "C"}, {45, "C"}}));
}

TEST_F(Timers, APeriodCountsFromTheTickTheCommandWasSent) {
  std::vector<Firing> seen;
  firings = &seen;
  StaticTimer_t buffer;
  TimerHandle_t timer = xTimerCreateStatic("late", 10, pdFALSE, (void*)"late", record, &buffer);
  spawn("control", 2, [&] {
    vTaskSuspendAll();
    xTimerStart(timer, 0);               // queued; the timer task cannot run yet
    kernel_host_busy_wait_ns(5000000);   // 5 ticks pass meanwhile
    xTaskResumeAll();
    vTaskDelay(20);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(seen, (std::vector<Firing>{{10, "late"}}));
}

TEST_F(Timers, StartedBeforeTheSchedulerOrFromAnInterrupt) {
  std::vector<Firing> seen;
  firings = &seen;
  StaticTimer_t early_buffer, isr_buffer;
  TimerHandle_t early = xTimerCreateStatic("early", 4, pdFALSE, (void*)"early", record, &early_buffer);
  static TimerHandle_t from_isr;
  from_isr = xTimerCreateStatic("isr", 6, pdFALSE, (void*)"isr", record, &isr_buffer);
  EXPECT_EQ(xTimerStart(early, portMAX_DELAY), pdPASS);  // must not wait before the start
  kernel_host_event_schedule(3 * 1000000ull, [](void*) {
    BaseType_t woken = pdFALSE;
    EXPECT_EQ(xTimerStartFromISR(from_isr, &woken), pdPASS);
    EXPECT_EQ(woken, pdTRUE);  // the timer task outranks everything
    portYIELD_FROM_ISR(woken);
  }, nullptr);
  spawn("wait", 2, [&] {
    vTaskDelay(20);
    finish();
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(seen, (std::vector<Firing>{{4, "early"}, {9, "isr"}}));
}

}  // namespace
