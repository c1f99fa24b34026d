// The register bus with the device clock in real time (a program of its
// own: the runtime starts in real time).

#include "targets/host/regs/reg_bus_host.h"
#include "targets/shared/regs/regs.h"
#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// A status flag that only a model event raises.
struct EventFlag : RegModel {
    std::atomic<uint32_t> value{0};
    const char* name() const override {
        return "EventFlag";
    }
    uint32_t read(uint32_t, unsigned) override {
        return value.load();
    }
    void write(uint32_t, uint32_t, unsigned) override {
    }
    void reset() override {
        value = 0;
    }
};

constexpr uintptr_t kFlagAddress = 0x5FFF0000;

void raise_flag(void* context) {
    RegBusHostLock lock;
    static_cast<EventFlag*>(context)->value = 1;
}

// A task that polls a register with interrupts open and calls no kernel
// function takes the model events that fall due meanwhile, as the device
// takes the interrupts: the flag an event raises 2 ms on is seen. (The
// loop gives up after 5 s of host time, where it would otherwise spin for
// ever with the device clock held at its cap.)
TEST(RegBusRealTime, APollingTaskTakesTheEventsThatFallDue) {
    kernel_host_set_time_mode(KernelHostTimeReal);
    EventFlag flag;
    reg_bus_host_attach(kFlagAddress, 4, &flag);
    bool seen = false;
    uint64_t waited_ns = 0;
    storage_harness::run([&] {
        const uint64_t start = kernel_host_now_ns();
        kernel_host_event_schedule_in(2000000, raise_flag, &flag);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while(!(seen = regs::read(kFlagAddress) != 0) && std::chrono::steady_clock::now() < give_up) {
        }
        waited_ns = kernel_host_now_ns() - start;
    });
    reg_bus_host_detach(&flag);
    EXPECT_TRUE(seen);
    EXPECT_GE(waited_ns, 2000000u);
}

} // namespace
