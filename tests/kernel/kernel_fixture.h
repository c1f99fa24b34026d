// Test scaffolding: tasks from lambdas, a scheduler run that ends when a task
// says so (or when a device-time limit passes), and a shared event log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

class KernelFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kStackWords = 256;
  static constexpr uint64_t kSecond = 1000000000ull;

  void SetUp() override { kernel_host_reset(); }
  void TearDown() override { kernel_host_reset(); }

  // A task running body(); when body returns the task deletes itself.
  TaskHandle_t spawn(const char* name, UBaseType_t priority, std::function<void()> body);
  // Same, in a given control block (to check that blocks can be reused).
  TaskHandle_t spawn_in(StaticTask_t* tcb, const char* name, UBaseType_t priority,
                        std::function<void()> body);

  // Runs the scheduler until a task calls finish() or the device clock
  // reaches limit_ns. Returns false when the limit ended the run.
  bool run(uint64_t limit_ns = 600 * kSecond);
  // Ends the run (from a task or an interrupt).
  static void finish() { kernel_host_end_scheduler(); }

  void note(std::string entry);
  std::vector<std::string> notes();

 private:
  struct Slot {
    StaticTask_t tcb;
    StackType_t stack[kStackWords];
    std::function<void()> body;
  };
  static void entry(void* argument);

  std::deque<Slot> slots_;
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
};

// Runs fn(context) in interrupt context from a separate host thread and
// waits for it; returns what fn returned as "higher priority task woken".
void run_interrupt_thread(const std::function<BaseType_t()>& fn);
