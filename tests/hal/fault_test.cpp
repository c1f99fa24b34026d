// The fault and clock-security handlers against the system control block
// and clock controller models: the processor's fault status as the model
// holds it, the report each handler prints, and what it does next (halt,
// reset, or carry on).

#include "targets/shared/tarn_hal/tarn_hal_fault.h"

#include "targets/host/models/rcc_model.h"
#include "targets/host/models/scb_model.h"
#include "targets/host/tarn_hal/tarn_hal_power_host.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <string>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;
using crash_capture::literal;
using storage_harness::run;

// Death tests check the exit code alone to tell the outcomes apart: a handler that halts ends with
// the crash status, and one that resets ends with the power host's reset status.
const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);
const auto kReset = testing::ExitedWithCode(TARN_HAL_POWER_HOST_RESET_EXIT_STATUS);

// kRed starts a report on a fresh line in red, and kEnd restores the colour and ends the line.
// Usage-fault reports close with the bare colour reset and no trailing line break, so their rows
// spell the ending out instead of using kEnd.
const std::string kRed = "\r\n\033[0;31m";
const std::string kEnd = "\033[0m\r\n";

// One row per fault. It holds the handler to call, the CFSR bits and fault address the model
// raises first, the exact text expected before the crash line, and the name that line carries. An
// empty report means the handler prints nothing before crashing.
struct FaultCase {
    const char* name;
    void (*handler)();
    uint32_t cfsr;
    uint32_t address; // MMFAR or BFAR
    std::string report;
    const char* message;
};

// Each row raises its fault in the SCB model, then calls the handler directly. The output must be
// the report followed at once by the red crash line, matched literally. For example, DACCVIOL with
// MMARVALID at 0x10 or 0xFFFFF adds the NULL-pointer line. The stack-guard address adds the
// stack-overflow hint. A precise bus error at 0x5FFF0000 adds no extra line.
TEST(FaultDeathTest, ReportsNameTheirCauses) {
    const FaultCase cases[] = {
        {"null pointer write", tarn_hal_fault_mem_manage, scb::kCfsrDaccViol | scb::kCfsrMmarValid, 0x10,
         kRed + "Mem fault:\r\n - data access violation\r\n -- at 0x00000010\r\n -- NULL pointer dereference" + kEnd,
         "MemManage"},
        {"stack guard", tarn_hal_fault_mem_manage,
         scb::kCfsrMStkErr | scb::kCfsrDaccViol | scb::kCfsrMmarValid, 0x20041A20,
         kRed + "Mem fault:\r\n - stacking for exception entry\r\n - data access violation\r\n -- at 0x20041a20\r\n"
                " -- MPU fault, possibly stack overflow" + kEnd,
         "MemManage"},
        {"the top of the null area", tarn_hal_fault_mem_manage, scb::kCfsrDaccViol | scb::kCfsrMmarValid, 0xFFFFF,
         kRed + "Mem fault:\r\n - data access violation\r\n -- at 0x000fffff\r\n -- NULL pointer dereference" + kEnd,
         "MemManage"},
        {"every memory cause, no address", tarn_hal_fault_mem_manage,
         scb::kCfsrMLspErr | scb::kCfsrMStkErr | scb::kCfsrMUnstkErr | scb::kCfsrDaccViol | scb::kCfsrIaccViol, 0,
         kRed + "Mem fault:\r\n - lazy stacking for exception entry\r\n - stacking for exception entry\r\n"
                " - unstacking for exception return\r\n - data access violation\r\n"
                " - instruction access violation\r\n" + kEnd,
         "MemManage"},
        {"bus fault at 0", tarn_hal_fault_bus, scb::kCfsrPreciseErr | scb::kCfsrBfarValid, 0,
         kRed + "Bus fault:\r\n - precise data access\r\n -- at 0x00000000\r\n -- NULL pointer dereference" + kEnd,
         "BusFault"},
        {"bus fault elsewhere", tarn_hal_fault_bus, scb::kCfsrPreciseErr | scb::kCfsrBfarValid, 0x5FFF0000,
         kRed + "Bus fault:\r\n - precise data access\r\n -- at 0x5fff0000\r\n" + kEnd, "BusFault"},
        {"every bus cause", tarn_hal_fault_bus,
         scb::kCfsrLspErr | scb::kCfsrStkErr | scb::kCfsrUnstkErr | scb::kCfsrImpreciseErr | scb::kCfsrPreciseErr |
             scb::kCfsrIBusErr,
         0,
         kRed + "Bus fault:\r\n - lazy stacking for exception entry\r\n - stacking for exception entry\r\n"
                " - unstacking for exception return\r\n - imprecise data access\r\n - precise data access\r\n"
                " - instruction\r\n" + kEnd,
         "BusFault"},
        {"every usage cause", tarn_hal_fault_usage,
         scb::kCfsrDivByZero | scb::kCfsrUnaligned | scb::kCfsrStkOf | scb::kCfsrNoCp | scb::kCfsrInvPc |
             scb::kCfsrInvState | scb::kCfsrUndefInstr,
         0,
         kRed + "Usage fault\r\n - division by zero\r\n - unaligned access\r\n - stack overflow\r\n"
                " - no coprocessor\r\n - invalid PC\r\n - invalid state\r\n - undefined instruction\r\n\033[0m",
         "UsageFault"},
        {"stack overflow", tarn_hal_fault_usage, scb::kCfsrStkOf, 0,
         kRed + "Usage fault\r\n - stack overflow\r\n\033[0m", "UsageFault"},
        // Causes of the other faults do not appear.
        {"a usage cause in a memory fault", tarn_hal_fault_mem_manage, scb::kCfsrDivByZero, 0,
         kRed + "Mem fault:\r\n" + kEnd, "MemManage"},
        {"hard fault", tarn_hal_fault_hard, 0, 0, "", "HardFault"},
        {"FPU", tarn_hal_vector_FPU, 0, 0, "", "FpuFault"},
    };
    for(const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run([&] {
                        // Sends log output to stderr, the stream EXPECT_EXIT matches against, so
                        // the report and crash line can be checked.
                        tarn_log_add_handler(crash_capture::stderr_handler());
                        // The same address goes to both MMFAR and BFAR, so the memory and bus
                        // handlers each find it in the register they read. The second argument is
                        // the HFSR value, left at 0 here.
                        scb_model_raise_fault(c.cfsr, 0, c.address, c.address);
                        c.handler();
                    }),
                    kCrashed, literal(c.report + "\r\n\033[0;31m[CRASH][Test] " + c.message));
    }
}

// Handlers that return instead of halting, and the write-one-to-clear behaviour of the fault
// status registers.
TEST(Fault, OthersReturn) {
    run([] {
        // No clock failure: NMI and TAMP have nothing to do.
        tarn_hal_fault_nmi();
        tarn_hal_vector_TAMP();
        tarn_hal_fault_debug_mon();
        // The status registers clear by writing ones.
        scb_model_raise_fault(scb::kCfsrDivByZero | scb::kCfsrPreciseErr, 1u << 30, 0, 0);
        // Writing the DIVBYZERO bit clears only that bit: PRECISERR stays set until it is written
        // itself.
        scb::CFSR::write(scb::kCfsrDivByZero);
        EXPECT_EQ(scb::CFSR::read(), scb::kCfsrPreciseErr);
        scb::CFSR::write(scb::kCfsrPreciseErr);
        // Bit 30 of HFSR, raised above, clears the same way, leaving both registers at 0.
        scb::HFSR::write(1u << 30);
        EXPECT_EQ(scb::CFSR::read(), 0u);
        EXPECT_EQ(scb::HFSR::read(), 0u);
    });
}

// With the HSE failed, the NMI handler logs and resets. The reset hook runs before the exit and
// prints the CSS flag, which must read 0: the handler clears the flag before requesting the reset.
TEST(FaultDeathTest, HseClockFailureResets) {
    EXPECT_EXIT(run([] {
                    tarn_log_add_handler(crash_capture::stderr_handler());
                    tarn_hal_power_host_set_reset_hook([] {
                        fprintf(stderr, "css flag=%u\n", (unsigned)rcc::CIFR::is_set(rcc::kCifrHseCssF));
                    });
                    rcc_model_fail_hse();
                    tarn_hal_fault_nmi();
                }),
                kReset, "\\[TarnHalInterrupt\\] .*HSE CSS fired: resetting system(.|\n)*css flag=0");
}

TEST(FaultDeathTest, LseFailureResetsWhenTheCrystalStopped) {
    EXPECT_EXIT(run([] {
                    tarn_log_add_handler(crash_capture::stderr_handler());
                    // Backup-domain write access must be on before BDCR accepts the LSECSSON bit.
                    pwr::DBPR::set(pwr::kDbprDbp);
                    rcc::BDCR::set(rcc::kBdcrLseCssOn);
                    // The hook runs at the reset and must find LSECSSON already cleared by the
                    // handler.
                    tarn_hal_power_host_set_reset_hook([] {
                        fprintf(stderr, "lsecsson=%u\n", (unsigned)rcc::BDCR::is_set(rcc::kBdcrLseCssOn));
                    });
                    rcc_model_fail_lse(true);
                    tarn_hal_vector_TAMP();
                }),
                kReset, "LSE CSS fired: resetting system(.|\n)*lsecsson=0");
}

// If the LSE crystal still runs when its security system fires, the TAMP handler only logs. It
// keeps LSECSSON set and does not reset.
TEST(Fault, LseFailureWithTheCrystalRunningRearms) {
    run([] {
        hal_chip::reset_and_boot();
        storage_harness::log_clear();
        rcc::BDCR::set(rcc::kBdcrLseCssOn);
        rcc_model_fail_lse(false);
        tarn_hal_vector_TAMP();
        EXPECT_TRUE(rcc::BDCR::is_set(rcc::kBdcrLseCssOn));
        EXPECT_NE(storage_harness::log_text().find("LSE CSS fired: but LSE is alive"), std::string::npos);
        // The failure stays recorded until the backup domain is reset (a
        // quick crystal: its start-up time is not under test here).
        rcc_model_set_lse_startup_ns(1000000);
        // Pulsing BDRST resets the backup domain. That clears the recorded LSECSSD failure, and
        // the short start-up time set above keeps the crystal restart quick.
        rcc::BDCR::set(rcc::kBdcrBdRst);
        rcc::BDCR::clear(rcc::kBdcrBdRst);
        EXPECT_FALSE(rcc::BDCR::is_set(rcc::kBdcrLseCssD));
        hal_chip::reset_and_boot();
    });
}

} // namespace
