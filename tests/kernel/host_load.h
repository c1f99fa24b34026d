// A loaded host for real-time tests: busy threads, one more than the
// machine has CPUs, spin while the object lives, so the simulator's threads
// get the CPU late and in pieces, as on a busy build machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

class HostLoad {
 public:
  HostLoad() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency()) + 1;
    for (unsigned i = 0; i < count; i++) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~HostLoad() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  HostLoad(const HostLoad&) = delete;
  HostLoad& operator=(const HostLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};
