// The kernel hooks, the idle state and the debug port: start-up lines, the
// idle hook's choice between returning and waiting, and the debug unit's
// bits.

#include "targets/include/tarn_hal_os.h"

#include "targets/host/models/dbgmcu_model.h"
#include "targets/include/tarn_hal_debug.h"
#include "targets/include/tarn_hal_power.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_power_i.h"
#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks);

namespace {

using namespace stm32u5;
using storage_harness::run;

TEST(Os, InitLogs) {
    run([] {
        storage_harness::log_clear();
        tarn_hal_os_init();
        EXPECT_NE(storage_harness::log_text().find("[TarnHalOs] \033[0mInit OK"), std::string::npos);
    });
}

// Deep sleep is allowed and not implemented: the idle hook returns at
// once. Held off, the processor waits for an interrupt instead.
TEST(Os, IdleHookWaitsOnlyWhenDeepSleepIsHeldOff) {
    run([] {
        EXPECT_TRUE(tarn_hal_power_sleep_available());
        uint64_t start = kernel_host_now_ns();
        vPortSuppressTicksAndSleep(10);
        EXPECT_EQ(kernel_host_now_ns(), start);

        tarn_hal_power_insomnia++;
        EXPECT_FALSE(tarn_hal_power_sleep_available());
        start = kernel_host_now_ns();
        vPortSuppressTicksAndSleep(10);
        EXPECT_GT(kernel_host_now_ns(), start);
        tarn_hal_power_insomnia--;
    });
}

TEST(Os, DebugStaysAliveInStopAndStandbyOnlyWhenEnabled) {
    run([] {
        tarn_hal_debug_enable();
        EXPECT_EQ(dbgmcu_model_control() & (dbgmcu::kCrDbgStop | dbgmcu::kCrDbgStandby),
                  dbgmcu::kCrDbgStop | dbgmcu::kCrDbgStandby);
        tarn_hal_debug_disable();
        EXPECT_EQ(dbgmcu_model_control() & (dbgmcu::kCrDbgStop | dbgmcu::kCrDbgStandby), 0u);
    });
}

} // namespace
