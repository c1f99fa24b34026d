// The processor and clock models as the reference manuals describe them,
// where the drivers' own tests do not reach: oscillator start-up and the
// system clock switch, the clock the chip can run at, SysTick's count and
// COUNTFLAG, the cycle counter across a clock change, the instruction
// cache's associativity and invalidation, the SCB's protected registers.

#include "targets/host/models/icache_model.h"
#include "targets/host/models/pwr_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;
using storage_harness::run;

const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

// PLL1 from the 16 MHz crystal to `mhz` MHz on R: M 1, N mhz / 16, R 1.
void pll1_to(uint32_t mhz) {
    rcc::CR::set(rcc::kCrHseOn);
    while(!rcc::CR::is_set(rcc::kCrHseRdy)) {
    }
    rcc::PLL1CFGR::write(rcc::kPllSrcHse | (rcc::kPllRge8To16MHz << 2) | rcc::kPllCfgrREn);
    rcc::PLL1DIVR::write(mhz / 16 - 1);
    rcc::CR::set(rcc::kCrPll1On);
    while(!rcc::CR::is_set(rcc::kCrPll1Rdy)) {
    }
}

TEST(RccModel, OscillatorsStartAndTheSwitchWaitsForThem) {
    run([] {
        reg_bus_host_reset_models();
        // From reset: MSIS at 4 MHz drives the core.
        EXPECT_EQ(rcc_model_core_clock_hz(), 4000000u);
        // Switching to a crystal that is not running yet waits for it.
        rcc::CFGR1::write_field(rcc::kCfgr1SwMask, rcc::kSwHse);
        EXPECT_EQ(rcc::CFGR1::read_field(rcc::kCfgr1SwsMask), rcc::kSwMsis);
        const uint64_t start = kernel_host_now_ns();
        rcc::CR::set(rcc::kCrHseOn);
        while(rcc::CFGR1::read_field(rcc::kCfgr1SwsMask) != rcc::kSwHse) {
        }
        EXPECT_GE(kernel_host_now_ns() - start, 2000000u);
        EXPECT_EQ(rcc_model_core_clock_hz(), 16000000u);
        // What drives the system clock cannot be stopped.
        rcc::CR::clear(rcc::kCrHseOn);
        EXPECT_TRUE(rcc::CR::is_set(rcc::kCrHseOn | rcc::kCrHseRdy));
        // The AHB prescaler divides the core clock.
        rcc::CFGR2::write_field(rcc::kCfgr2HpreMask, 9); // /4
        EXPECT_EQ(rcc_model_core_clock_hz(), 4000000u);
        rcc::CFGR2::write(0);

        // PLL1's configuration holds while it runs.
        pwr::VOSR::write_field(pwr::kVosrVosMask, pwr::kVosRange1);
        flash::ACR::write_field(flash::kAcrLatencyMask, 3);
        pll1_to(96);
        rcc::PLL1DIVR::write(9);
        EXPECT_EQ(rcc::PLL1DIVR::read_field(rcc::kPllDivrNMask), 5u);
        rcc::CFGR1::write_field(rcc::kCfgr1SwMask, rcc::kSwPll1);
        EXPECT_EQ(rcc_model_core_clock_hz(), 96000000u);
        hal_chip::reset_and_boot();
    });
}

TEST(RccModel, TheBackupDomainNeedsWriteAccess) {
    run([] {
        hal_chip::reset_and_boot();
        pwr::DBPR::clear(pwr::kDbprDbp);
        const uint32_t before = rcc::BDCR::read();
        rcc::BDCR::set(rcc::kBdcrLseCssOn);
        EXPECT_EQ(rcc::BDCR::read(), before);
        pwr::DBPR::set(pwr::kDbprDbp);
        rcc::BDCR::set(rcc::kBdcrLseCssOn);
        EXPECT_TRUE(rcc::BDCR::is_set(rcc::kBdcrLseCssOn));
        rcc::BDCR::clear(rcc::kBdcrLseCssOn);
    });
}

// The chip does not run faster than its supply and its flash allow.
TEST(RccModelDeathTest, ACoreClockTheChipCannotRunAtHalts) {
    struct Case {
        const char* name;
        uint32_t vos;
        uint32_t wait_states;
        const char* message;
    };
    const Case cases[] = {
        {"range 4", 0, 4, "core clock 160000000 Hz above voltage range 4"},
        {"range 2", 2, 4, "core clock 160000000 Hz above voltage range 2"},
        {"3 wait states", 3, 3, "core clock 160000000 Hz with 3 flash wait states"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run([&] {
                        reg_bus_host_reset_models();
                        pwr::VOSR::write_field(pwr::kVosrVosMask, c.vos);
                        while(!pwr::VOSR::is_set(pwr::kVosrVosRdy)) {
                        }
                        flash::ACR::write_field(flash::kAcrLatencyMask, c.wait_states);
                        pll1_to(160);
                        rcc::CFGR1::write_field(rcc::kCfgr1SwMask, rcc::kSwPll1);
                    }),
                    kCrashed, c.message);
    }
}

TEST(SysTickModel, CountsDownAndReloads) {
    run([] {
        hal_chip::reset_and_boot();
        systick::CTRL::write(0);
        systick::LOAD::write(1599); // 10 us at 160 MHz
        systick::VAL::write(12345);
        EXPECT_EQ(systick::VAL::read(), 0u);
        (void)systick::CTRL::read(); // COUNTFLAG cleared
        systick::CTRL::write(systick::kCtrlClkSource | systick::kCtrlEnable);
        // Starting from zero the first tick reloads: no pass through zero yet.
        kernel_host_busy_wait_ns(5000);
        const uint32_t value = systick::VAL::read();
        EXPECT_LT(value, 1599u - 700);
        EXPECT_GT(value, 1599u - 1000);
        EXPECT_FALSE(systick::CTRL::read() & systick::kCtrlCountFlag);
        kernel_host_busy_wait_ns(6000);
        EXPECT_TRUE(systick::CTRL::read() & systick::kCtrlCountFlag);
        // Read once: cleared.
        EXPECT_FALSE(systick::CTRL::read() & systick::kCtrlCountFlag);
        // The reference clock is HCLK / 8: a period of 80 us.
        systick::CTRL::write(systick::kCtrlEnable);
        systick::VAL::write(0);
        kernel_host_busy_wait_ns(40000);
        EXPECT_FALSE(systick::CTRL::read() & systick::kCtrlCountFlag);
        kernel_host_busy_wait_ns(45000);
        EXPECT_TRUE(systick::CTRL::read() & systick::kCtrlCountFlag);
        hal_chip::reset_and_boot();
    });
}

// The cycle counter counts what passed at each clock.
TEST(DwtModel, CountsAtTheClockOfTheMoment) {
    run([] {
        hal_chip::reset_and_boot();
        dwt::CYCCNT::write(0);
        kernel_host_busy_wait_ns(1000000); // 1 ms at 160 MHz
        rcc::CFGR2::write_field(rcc::kCfgr2HpreMask, rcc::kHpreDiv2);
        kernel_host_busy_wait_ns(1000000); // 1 ms at 80 MHz
        const uint32_t counted = dwt::CYCCNT::read();
        EXPECT_GE(counted, 240000u);
        // Bus accesses reach the kernel's clock in microsecond steps.
        EXPECT_LT(counted, 241600u);
        rcc::CFGR2::write(0);
        // Without the trace unit it stands still.
        dcb::DEMCR::clear(dcb::kDemcrTrcEna);
        const uint32_t held = dwt::CYCCNT::read();
        kernel_host_busy_wait_ns(1000000);
        EXPECT_EQ(dwt::CYCCNT::read(), held);
        dcb::DEMCR::set(dcb::kDemcrTrcEna);
    });
}

// A peripheral whose status flag rises at a known time, as a model that
// can tell how long its register holds.
struct Flag : RegModel {
    uint64_t rises_at = 0;
    const char* name() const override {
        return "Flag";
    }
    uint32_t read(uint32_t, unsigned) override {
        return reg_bus_host_now_ns() >= rises_at ? 1 : 0;
    }
    void write(uint32_t, uint32_t, unsigned) override {
    }
    uint64_t stable_until(uint32_t) override {
        return reg_bus_host_now_ns() >= rises_at ? UINT64_MAX : rises_at;
    }
};

constexpr uintptr_t kFlagAddress = 0x5FFF0000;

// A driver's wait for the flag with a deadline on the cycle counter:
// whether it saw the flag, and when it stopped.
struct Wait {
    bool seen;
    uint64_t ended_ns;
    uint64_t accesses;
};

Wait wait_for_flag(uint32_t timeout_us, bool masked) {
    const uint64_t accesses = reg_bus_host_access_count();
    if(masked) taskENTER_CRITICAL();
    const TarnHalCortexTimer timer = tarn_hal_cortex_timer_get(timeout_us);
    bool seen = false;
    while(!(seen = regs::read(kFlagAddress) != 0)) {
        if(tarn_hal_cortex_timer_is_expired(timer)) break;
    }
    // Where the loop ended: interrupts that fell due while they were
    // masked run at the exit and take device time of their own.
    const Wait w = {seen, reg_bus_host_now_ns(), reg_bus_host_access_count() - accesses};
    if(masked) taskEXIT_CRITICAL();
    return w;
}

// A polling loop with interrupts masked skips ahead to just before the
// flag rises, so it sees the flag at its time, or times out (at most one
// skip of 100 us late, never early), after a few polls; unmasked, or
// spinning on the counter alone, it runs poll by poll.
TEST(DwtModel, PollingLoopsSkipToTheChangeTheyWaitFor) {
    run([] {
        hal_chip::reset_and_boot();
        Flag flag;
        reg_bus_host_attach(kFlagAddress, 4, &flag);
        struct Case {
            const char* name;
            uint64_t rises_in_ns;
            uint32_t timeout_us;
            bool masked;
            bool seen;
        };
        const Case cases[] = {
            {"rises before the deadline", 2000000, 3000, true, true},
            {"deadline first", 2000000, 1000, true, false},
            {"never rises", UINT64_MAX / 2, 1000, true, false},
            {"interrupts enabled", 200000, 3000, false, true},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const uint64_t start = reg_bus_host_now_ns();
            flag.rises_at = start + c.rises_in_ns;
            const Wait w = wait_for_flag(c.timeout_us, c.masked);
            EXPECT_EQ(w.seen, c.seen);
            const uint64_t expected_end = c.seen ? flag.rises_at : start + c.timeout_us * 1000ull;
            EXPECT_GE(w.ended_ns, expected_end);
            EXPECT_LT(w.ended_ns, expected_end + (c.seen ? 5000 : 105000)); // one skip and the polls around it
            if(c.masked) {
                EXPECT_LT(w.accesses, 200u);
            } else {
                EXPECT_GT(w.accesses, 1000u);
            }
        }
        // A delay is a spin on the counter alone: it ends on its own count.
        const uint64_t accesses = reg_bus_host_access_count();
        taskENTER_CRITICAL();
        tarn_hal_cortex_delay_us(100);
        taskEXIT_CRITICAL();
        EXPECT_GT(reg_bus_host_access_count() - accesses, 1000u);
        reg_bus_host_detach(&flag);
    });
}

TEST(IcacheModel, AssociativityChangesOnlyWhileOffAndInvalidationTakesTime) {
    run([] {
        hal_chip::reset_and_boot();
        EXPECT_TRUE(icache::CR::is_set(icache::kCrEn));
        icache::CR::set(icache::kCrWaySel);
        EXPECT_FALSE(icache::CR::is_set(icache::kCrWaySel));
        const uint64_t before = icache_model_invalidations();
        icache::FCR::write(icache::kFcrCBsyEndF);
        icache::CR::set(icache::kCrCacheInv);
        EXPECT_TRUE(icache::SR::is_set(icache::kSrBusyF));
        EXPECT_FALSE(icache::SR::is_set(icache::kSrBsyEndF));
        while(icache::SR::is_set(icache::kSrBusyF)) {
        }
        EXPECT_TRUE(icache::SR::is_set(icache::kSrBsyEndF));
        EXPECT_EQ(icache_model_invalidations(), before + 1);
    });
}

TEST(ScbModel, PriorityBytesKeepTheirTopFourBits) {
    run([] {
        regs::write8(scb::kShprByte + 14, 0xFF);
        EXPECT_EQ(regs::read8(scb::kShprByte + 14), 0xF0);
        // Reserved bytes of SHPR2 read as zero.
        regs::write(scb::SHPR2::address, 0xFFFFFFFFu);
        EXPECT_EQ(scb::SHPR2::read(), 0xF0000000u);
        EXPECT_EQ(scb::CPUID::read(), 0x410FD214u);
    });
}

} // namespace
