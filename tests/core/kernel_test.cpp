// The small kernel functions: delays in ticks and milliseconds, the
// interrupt test and the cycle-counter delay, in virtual time.

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/include/tarn_hal_cortex.h"
#include "tests/core/support/crash_capture.h"
#include "tests/core/support/runtime_harness.h"

namespace {

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

// Shared matcher for the death tests below: each expects the runtime's host crash exit status
// together with a matching message.
const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

TEST(KernelTest, DelayMsSleepsOneTickMoreSoAllMillisecondsPass) {
    struct Case {
        uint32_t ms;
        uint32_t ticks;
    };
    // Milliseconds map one to one onto ticks (tarn_ms_to_ticks(1234) is 1234), and a nonzero delay
    // sleeps one tick more: 5 ms takes 6 ticks, while 0 ms takes none.
    for(Case c : {Case{0, 0}, Case{1, 2}, Case{5, 6}, Case{100, 101}}) {
        runtime_harness::run([c] {
            uint32_t start = tarn_get_tick();
            tarn_delay_ms(c.ms);
            // The elapsed count is an unsigned 32-bit difference, so it stays right even if the
            // tick counter wraps between the two reads.
            EXPECT_EQ(tarn_get_tick() - start, c.ticks) << c.ms << " ms";
        });
    }
    runtime_harness::run([] {
        uint32_t start = tarn_get_tick();
        // A delay given in ticks gets no extra tick.
        tarn_delay_tick(3);
        EXPECT_EQ(tarn_get_tick() - start, 3u);
        EXPECT_EQ(tarn_ms_to_ticks(1234), 1234u);
    });
}

TEST(KernelTest, InterruptAndMaskTests) {
    runtime_harness::run([] {
        EXPECT_TRUE(tarn_kernel_is_running());
        EXPECT_FALSE(tarn_kernel_is_irq_or_masked());
        taskENTER_CRITICAL();
        // The result is kept and checked only after taskEXIT_CRITICAL, so the assertion runs with
        // interrupts enabled again.
        bool masked = tarn_kernel_is_irq_or_masked();
        taskEXIT_CRITICAL();
        EXPECT_TRUE(masked);
        bool in_isr = false;
        uint32_t isr_tick = 0;
        runtime_harness::run_isr([&] {
            in_isr = tarn_kernel_is_irq_or_masked();
            isr_tick = tarn_get_tick();
        });
        EXPECT_TRUE(in_isr);
        // The tick read inside the handler equals the thread's tick after the handler returns, so
        // the handler did not advance the tick.
        EXPECT_EQ(isr_tick, tarn_get_tick());
    });
}

// This runs in a separate child process without runtime_harness::run; exit code 0 means both
// checks held there.
TEST(KernelTest, MaskingBeforeTheSchedulerDoesNotCount) {
    // In a fresh program: the scheduler has not been started there.
    EXPECT_EXIT(
        {
            bool running = tarn_kernel_is_running();
            portDISABLE_INTERRUPTS();
            bool masked = tarn_kernel_is_irq_or_masked();
            portENABLE_INTERRUPTS();
            _exit(!running && !masked ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(KernelTest, MicrosecondDelaysSpendDeviceTime) {
    runtime_harness::run([] {
        uint64_t start = kernel_host_now_ns();
        tarn_delay_us(1500);
        // The host clock counts nanoseconds, so 1500 µs must advance it by at least 1,500,000.
        EXPECT_GE(kernel_host_now_ns() - start, 1500000u);

        // From an interrupt a millisecond delay spins instead of sleeping.
        uint64_t spun = 0;
        runtime_harness::run_isr([&] {
            uint64_t t = kernel_host_now_ns();
            tarn_delay_ms(2);
            spun = kernel_host_now_ns() - t;
        });
        EXPECT_GE(spun, 2000000u);

        TarnHalCortexTimer timer = tarn_hal_cortex_timer_get(26000000); // the largest that fits at 160 MHz
        // A long timer must not report expired right after it is taken.
        EXPECT_FALSE(tarn_hal_cortex_timer_is_expired(timer));
        TarnHalCortexTimer soon = tarn_hal_cortex_timer_get(50);
        int polls = 0;
        while(!tarn_hal_cortex_timer_is_expired(soon)) polls++;
        // A count above zero shows that the short timer was not already expired at the first
        // check.
        EXPECT_GT(polls, 0);
    });
}

// Each case must fail a tarn_check and crash the process instead of sleeping.
TEST(KernelDeathTest, DelaysWhereNoThreadMaySleep) {
    EXPECT_EXIT(runtime_harness::run([] { runtime_harness::run_isr([] { tarn_delay_tick(1); }); }), kCrashed,
                "tarn_check failed");
    EXPECT_EXIT(runtime_harness::run([] {
                    taskENTER_CRITICAL();
                    tarn_delay_tick(1);
                }),
                kCrashed, "tarn_check failed");
    // 30 s of cycles at 160 MHz do not fit in the 32-bit counter.
    EXPECT_EXIT(runtime_harness::run([] { tarn_hal_cortex_timer_get(30000000); }), kCrashed, "tarn_check failed");
    // tarn_delay_us crashes on the same 30 s duration that tarn_hal_cortex_timer_get rejects.
    EXPECT_EXIT(runtime_harness::run([] { tarn_delay_us(30000000); }), kCrashed, "tarn_check failed");
}

} // namespace
