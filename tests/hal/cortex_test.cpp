// The processor's services against the core models: the early set-up,
// delays and deadlines on the cycle counter as the clock controller clocks
// it, the limits of a deadline, the system reset and the jump to another
// image.

#include "targets/include/tarn_hal_cortex.h"

#include "targets/host/models/icache_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/tarn_hal/tarn_hal_cortex_host.h"
#include "targets/host/tarn_hal/tarn_hal_power_host.h"
#include "targets/include/tarn_hal_power.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/log.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <stdio.h>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;
using storage_harness::run;

const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);
const auto kReset = testing::ExitedWithCode(TARN_HAL_POWER_HOST_RESET_EXIT_STATUS);

// What the jump left behind, printed as the crash report is written.
bool report_jump = false;

} // namespace

extern "C" void tarn_crash_handler(void) {
    if(!report_jump) return;
    uint32_t enabled = 0;
    for(uint32_t bank = 0; bank < nvic::kBanks; bank++) enabled |= regs::read(nvic::ISER + 4 * bank);
    fprintf(stderr, "vtor=%08x systick=%x icache=%x lines=%x switch=%08lx\n", (unsigned)scb::VTOR::read(),
            (unsigned)systick::CTRL::read(), (unsigned)(icache::CR::read() & icache::kCrEn), (unsigned)enabled,
            (unsigned long)tarn_hal_cortex_host_last_switch());
}

namespace {

TEST(Cortex, EarlySetUp) {
    run([] {
        reg_bus_host_reset_models();
        tarn_hal_cortex_init_early();
        EXPECT_TRUE(dcb::DEMCR::is_set(dcb::kDemcrTrcEna | dcb::kDemcrMonEn));
        EXPECT_TRUE(dwt::CTRL::is_set(dwt::kCtrlCycCntEna));
        EXPECT_TRUE(flash::ACR::is_set(flash::kAcrPrftEn));
        // 1-way (direct mapped), on.
        EXPECT_EQ(icache::CR::read() & (icache::kCrEn | icache::kCrWaySel), icache::kCrEn);
        // The counter runs at the reset clock, 4 MHz.
        const uint32_t before = dwt::CYCCNT::read();
        kernel_host_busy_wait_ns(1000000);
        const uint32_t counted = dwt::CYCCNT::read() - before;
        EXPECT_GE(counted, 4000u);
        EXPECT_LT(counted, 4100u);
        hal_chip::reset_and_boot();
    });
}

// Delays and deadlines count the cycles of the clock the controller gives
// the core, across a wrap of the counter.
TEST(Cortex, DelaysAndDeadlinesSpendDeviceTime) {
    struct Case {
        uint32_t us;
        uint32_t counter_start;
    };
    const Case cases[] = {{250, 0}, {1000, 0}, {1000, 0xFFFFFFFFu - 20000}, {20000, 0}};
    run([&] {
        hal_chip::reset_and_boot();
        for(const Case& c : cases) {
            SCOPED_TRACE(c.us);
            dwt::CYCCNT::write(c.counter_start);
            const uint64_t start = kernel_host_now_ns();
            tarn_hal_cortex_delay_us(c.us);
            const uint64_t spent = kernel_host_now_ns() - start;
            EXPECT_GE(spent, c.us * 1000ull);
            // Bus accesses reach the kernel's clock in microsecond steps.
            EXPECT_LT(spent, c.us * 1000ull + 5000);

            const TarnHalCortexTimer timer = tarn_hal_cortex_timer_get(c.us);
            EXPECT_EQ(timer.value, c.us * 160u);
            EXPECT_FALSE(tarn_hal_cortex_timer_is_expired(timer));
            kernel_host_busy_wait_ns(c.us * 1000ull + 100);
            EXPECT_TRUE(tarn_hal_cortex_timer_is_expired(timer));
        }
    });
}

// At 160 MHz the 32-bit counter holds 26 843 545 us.
TEST(Cortex, DeadlinesUpToTheCountersRange) {
    run([] {
        hal_chip::reset_and_boot();
        for(uint32_t us : {26000000u, 26843545u}) {
            const TarnHalCortexTimer timer = tarn_hal_cortex_timer_get(us);
            EXPECT_EQ(timer.value, us * 160u);
            EXPECT_FALSE(tarn_hal_cortex_timer_is_expired(timer));
        }
    });
}

TEST(CortexDeathTest, DurationsBeyondTheCounterHalt) {
    for(uint32_t us : {26843546u, 30000000u}) {
        SCOPED_TRACE(us);
        EXPECT_EXIT(run([&] { tarn_hal_cortex_timer_get(us); }), kCrashed, "tarn_check failed");
        EXPECT_EXIT(run([&] { tarn_hal_cortex_delay_us(us); }), kCrashed, "tarn_check failed");
    }
}

// The reset request carries the key and keeps the priority grouping; the
// simulator ends as a device reset does.
TEST(CortexDeathTest, SystemResetEndsTheRun) {
    EXPECT_EXIT(run([] {
                    scb::AIRCR::write(scb::kAircrVectKey | (3u << 8));
                    tarn_hal_power_host_set_reset_hook(
                        [] { fprintf(stderr, "prigroup=%u\n", (unsigned)scb::AIRCR::read_field(scb::kAircrPriGroupMask)); });
                    tarn_hal_power_reset();
                }),
                kReset, "prigroup=3\nvantree-sim: device reset after [0-9.]+ s of device time");
}

TEST(Cortex, WritesWithoutTheKeyDoNotReset) {
    run([] {
        scb::AIRCR::write(scb::kAircrSysResetReq);
        scb::AIRCR::write(0x12340000u | scb::kAircrSysResetReq);
        EXPECT_EQ(scb::AIRCR::read() & scb::kAircrVectKeyMask, scb::kAircrVectKeyStat);
    });
}

TEST(CortexDeathTest, JumpHandsOverACleanProcessor) {
    struct Case {
        TarnHalCortexJumpType type;
        const char* vtor;
    };
    const Case cases[] = {
        {TarnHalCortexJumpDFU, "0bf90000"},
        {TarnHalCortexJumpSRAM, "20000000"},
        {TarnHalCortexJumpFlash, "08000000"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.vtor);
        EXPECT_EXIT(run([&] {
                        hal_chip::reset_and_boot();
                        report_jump = true;
                        // A line enabled and pending, the cache on, the tick running.
                        regs::write(nvic::ISER + 4 * (irq::USART6 / 32), 1u << (irq::USART6 % 32));
                        tarn_hal_cortex_jump(c.type);
                    }),
                    kCrashed,
                    std::string("vtor=") + c.vtor + " systick=0 icache=0 lines=0 switch=0*" + (c.vtor + 0) +
                        "(.|\n)*Jump failed");
    }
    EXPECT_EXIT(run([] { tarn_hal_cortex_jump((TarnHalCortexJumpType)3); }), kCrashed, "Invalid parameter");
}

} // namespace
