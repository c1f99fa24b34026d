/*
 * Implements the fixture. spawn wraps each body in a deque slot and passes the slot's address as
 * the task argument. entry runs the body and then deletes the calling task. run arms a device-time
 * event that ends the scheduler and records that the limit fired. The notes log is guarded by a
 * mutex so that a host interrupt thread can append to it too.
 */
#include "tests/kernel/kernel_fixture.h"

#include <thread>

void KernelFixture::entry(void* argument) {
  static_cast<Slot*>(argument)->body();
  vTaskDelete(nullptr);
}

TaskHandle_t KernelFixture::spawn(const char* name, UBaseType_t priority, std::function<void()> body) {
  // A deque keeps earlier slots at fixed addresses when new ones are added, so tasks spawned from
  // inside running tasks leave the older slot pointers valid.
  slots_.emplace_back();
  Slot& slot = slots_.back();
  slot.body = std::move(body);
  return xTaskCreateStatic(entry, name, kStackWords, &slot, priority, slot.stack, &slot.tcb);
}

TaskHandle_t KernelFixture::spawn_in(StaticTask_t* tcb, const char* name, UBaseType_t priority,
                                     std::function<void()> body) {
  slots_.emplace_back();
  Slot& slot = slots_.back();
  slot.body = std::move(body);
  return xTaskCreateStatic(entry, name, kStackWords, &slot, priority, slot.stack, tcb);
}

namespace {
bool limit_reached;
void on_limit(void*) {
  limit_reached = true;
  kernel_host_end_scheduler();
}
}  // namespace

bool KernelFixture::run(uint64_t limit_ns) {
  limit_reached = false;
  kernel_host_event_schedule(limit_ns, on_limit, nullptr);
  vTaskStartScheduler();
  return !limit_reached;
}

void KernelFixture::note(std::string entry) {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  notes_.push_back(std::move(entry));
}

std::vector<std::string> KernelFixture::notes() {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  return notes_;
}

void run_interrupt_thread(const std::function<BaseType_t()>& fn) {
  std::thread isr([&] {
    kernel_host_isr_enter();
    BaseType_t woken = fn();
    kernel_host_isr_exit(woken != pdFALSE);
  });
  isr.join();
}
