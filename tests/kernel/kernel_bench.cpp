// How fast the host port simulates a busy device in virtual time: ten tasks
// with queue traffic, periodic timers, a stream of "UART" bytes from model
// events, busy waits and time slicing. Prints device seconds simulated per
// wall second (no pass/fail), and per second of the process's CPU time,
// which a machine shared with other work changes less.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

namespace {

// Nanoseconds in a millisecond, matching the host clock's nanosecond timestamps.
constexpr uint64_t kMs = 1000000ull;
constexpr uint32_t kStackWords = 256;

// Static memory for one task: the control block and a stack of kStackWords words, both handed to
// xTaskCreateStatic.
struct Task {
  StaticTask_t tcb;
  StackType_t stack[kStackWords];
};

// One slot per task that run_busy creates: three producers, two consumers, two workers, the UART
// reader, the flag waiter and the stopper make ten.
Task tasks[10];
StaticQueue_t queue_buffers[2];
uint32_t queue_storage[2][16];
QueueHandle_t queues[2];
StaticStreamBuffer_t uart_buffer;
uint8_t uart_storage[129];
StreamBufferHandle_t uart;
StaticTimer_t timer_buffers[3];
// Handle of flag_waiter, which receives the notification from every timer.
TaskHandle_t notified;
// Read by main after the run; run_busy zeroes them first.
uint64_t switches, messages, bytes, timer_runs;
uint64_t end_ns;

// Counts switch records only; every other trace kind is ignored.
void on_trace(const KernelHostTraceRecord* record, void*) {
  if (record->kind == KernelHostTraceSwitch) switches++;
}

// Runs as an interrupt-like model event. It pushes one byte with the FromISR call, asks for a
// switch if that woke the reader, and then schedules its own next run.
void uart_byte(void*) {
  BaseType_t woken = pdFALSE;
  uint8_t byte = 0x55;
  xStreamBufferSendFromISR(uart, &byte, 1, &woken);
  portYIELD_FROM_ISR(woken);
  // 921600 baud: about 10.9 us per byte, in bursts of 64 every 2 ms.
  uint64_t now = kernel_host_now_ns();
  static int in_burst = 0;
  // Calls 1 to 63 of a burst place the next byte 10850 ns later, and call 64 places it 2 ms later
  // and resets. So 64 bytes span 63 * 10.85 us, about 0.68 ms, and bursts start about 2.68 ms
  // apart.
  uint64_t next = ++in_burst < 64 ? now + 10850 : now + 2 * kMs;
  if (in_burst >= 64) in_burst = 0;
  kernel_host_event_schedule(next, uart_byte, nullptr);
}

// All three timers share this callback. The timer ID is one bit (1, 2 or 4), which is ORed into
// index 1 of flag_waiter's notification value.
void on_timer(TimerHandle_t timer) {
  timer_runs++;
  xTaskNotifyIndexed(notified, 1, (uint32_t)(uintptr_t)pvTimerGetTimerID(timer), eSetBits);
}

// n is 0, 1 or 2: producers 0 and 2 feed queue 0 and producer 1 feeds queue 1. Every fourth item
// (i = 0, 4, 8, ...) sleeps 1, 2 or 3 ticks depending on n. A full queue blocks the producer.
void producer(void* arg) {
  uintptr_t n = (uintptr_t)arg;
  for (uint32_t i = 0;; i++) {
    xQueueSend(queues[n % 2], &i, portMAX_DELAY);
    if (i % 4 == 0) vTaskDelay(1 + n % 3);
  }
}

void consumer(void* arg) {
  uintptr_t n = (uintptr_t)arg;
  uint32_t item;
  for (;;) {
    // A receive that times out after 50 ticks is just retried, so messages counts delivered items
    // only.
    if (xQueueReceive(queues[n % 2], &item, 50) == pdPASS) messages++;
  }
}

// The two workers share priority 1 and hand over by slicing and yields. The busy wait moves device
// time on by 200 us without blocking.
void worker(void*) {
  for (;;) {
    kernel_host_busy_wait_ns(200000);  // computation between kernel calls
    taskYIELD();
  }
}

void uart_reader(void*) {
  uint8_t chunk[32];
  // Each call returns up to 32 bytes, or fewer after waiting at most 100 ticks; bytes adds
  // whatever arrived.
  for (;;) bytes += xStreamBufferReceive(uart, chunk, sizeof(chunk), 100);
}

void flag_waiter(void*) {
  for (;;) {
    uint32_t value;
    // Clears all bits on exit, so each wake consumes every timer bit set since the previous one.
    xTaskNotifyWaitIndexed(1, 0, 0xFFFFFFFF, &value, portMAX_DELAY);
  }
}

// At priority 7 it is above every other task here, so it checks the deadline as soon as each
// 100-tick delay ends.
void stopper(void*) {
  for (;;) {
    vTaskDelay(100);
    if (kernel_host_now_ns() >= end_ns) vTaskEndScheduler();
  }
}

struct Figures {
  double device_s;
  double wall_s;
  double cpu_s;
};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Timing covers only vTaskStartScheduler, so setup is excluded. Device time is read before the
// closing reset.
Figures run_busy(double device_seconds) {
  kernel_host_reset();
  switches = messages = bytes = timer_runs = 0;
  // For example, 10.0 device seconds gives end_ns = 10,000,000,000.
  end_ns = (uint64_t)(device_seconds * 1e9);
  kernel_host_set_trace_hook(on_trace, false, nullptr);
  for (int i = 0; i < 2; i++) {
    queues[i] = xQueueCreateStatic(16, sizeof(uint32_t), reinterpret_cast<uint8_t*>(queue_storage[i]),
                                   &queue_buffers[i]);
  }
  // Trigger level 16: the reader wakes once 16 bytes are waiting, or when its timeout ends.
  uart = xStreamBufferCreateStatic(sizeof(uart_storage), 16, uart_storage, &uart_buffer);
  int t = 0;
  for (uintptr_t i = 0; i < 3; i++) {
    xTaskCreateStatic(producer, "producer", kStackWords, (void*)i, 3 + i, tasks[t].stack, &tasks[t].tcb);
    t++;
  }
  for (uintptr_t i = 0; i < 2; i++) {
    xTaskCreateStatic(consumer, "consumer", kStackWords, (void*)i, 4, tasks[t].stack, &tasks[t].tcb);
    t++;
  }
  for (int i = 0; i < 2; i++) {
    xTaskCreateStatic(worker, "worker", kStackWords, nullptr, 1, tasks[t].stack, &tasks[t].tcb);
    t++;
  }
  xTaskCreateStatic(uart_reader, "uart", kStackWords, nullptr, 6, tasks[t].stack, &tasks[t].tcb);
  t++;
  notified = xTaskCreateStatic(flag_waiter, "flags", kStackWords, nullptr, 5, tasks[t].stack,
                               &tasks[t].tcb);
  t++;
  xTaskCreateStatic(stopper, "stopper", kStackWords, nullptr, 7, tasks[t].stack, &tasks[t].tcb);
  // Auto-reloading timers with periods of 1, 5 and 10 ticks and IDs 1 << i, that is 1, 2 and 4.
  const TickType_t periods[3] = {1, 5, 10};
  for (uintptr_t i = 0; i < 3; i++) {
    TimerHandle_t timer = xTimerCreateStatic("timer", periods[i], pdTRUE, (void*)(uintptr_t)(1u << i), on_timer,
                                             &timer_buffers[i]);
    xTimerStart(timer, 0);
  }
  // The first UART byte arrives at device time 0, and each byte then schedules the next.
  kernel_host_event_schedule(0, uart_byte, nullptr);
  auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  vTaskStartScheduler();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_start;
  double device = kernel_host_now_ns() / 1e9;
  kernel_host_reset();
  return {device, wall, cpu};
}

// Ten delays of 30000 ticks each, so the idle path must skip 300 device seconds.
void sleeper(void*) {
  for (int i = 0; i < 10; i++) vTaskDelay(30000);  // 30 s timeouts
  vTaskEndScheduler();
}

Figures run_sleepy() {
  kernel_host_reset();
  xTaskCreateStatic(sleeper, "sleeper", kStackWords, nullptr, 2, tasks[0].stack, &tasks[0].tcb);
  auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  vTaskStartScheduler();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_start;
  double device = kernel_host_now_ns() / 1e9;
  kernel_host_reset();
  return {device, wall, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  // atof returns 0 for an argument that is not a number.
  double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  Figures busy = run_busy(seconds);
  printf("busy system (10 tasks, 1/5/10 ms timers, queues, UART bursts, time slicing):\n");
  printf("  %.2f device s in %.3f wall s: %.2f device s per wall s\n", busy.device_s, busy.wall_s,
         busy.device_s / busy.wall_s);
  printf("  %.3f s of CPU time: %.2f device s per CPU s\n", busy.cpu_s, busy.device_s / busy.cpu_s);
  // Each count is divided by device seconds, which gives rates per simulated second.
  printf("  %.0f task switches, %.0f queue messages, %.0f UART bytes, %.0f timer callbacks per device s\n",
         switches / busy.device_s, messages / busy.device_s, bytes / busy.device_s,
         timer_runs / busy.device_s);
  printf("  %.0f task switches per wall s\n", switches / busy.wall_s);
  Figures sleepy = run_sleepy();
  printf("idle system (ten 30 s delays): %.0f device s in %.4f wall s\n", sleepy.device_s, sleepy.wall_s);
  return 0;
}
