// The memory protection unit against its model: the regions the driver
// programs, and what the programmed unit does with accesses (the null
// area, the stack guard) as the architecture defines it.

#include "targets/include/tarn_hal_mpu.h"

#include "targets/host/models/mpu_model.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

namespace {

using namespace stm32u5;
using storage_harness::run;

bool faults(uint32_t address, MpuModelAccess access, bool privileged = true) {
    return mpu_model_faults(address, access, privileged, false);
}

TEST(Mpu, TheNullAreaTakesNoWritesOrFetches) {
    run([] {
        hal_chip::reset_and_boot();
        storage_harness::log_clear();
        tarn_hal_mpu_init();
        EXPECT_EQ(mpu::MAIR0::read() & 0xFFFFu, 0x0200u);
        EXPECT_EQ(mpu::CTRL::read(), mpu::kCtrlEnable | mpu::kCtrlPrivDefEna);
        mpu::RNR::write(TarnHalMpuRegionNull);
        EXPECT_EQ(mpu::RBAR::read(), mpu::kRbarApPrivRo | mpu::kRbarXn);
        EXPECT_EQ(mpu::RLAR::read(), 0x000FFFE0u | mpu::kRlarEn);
        EXPECT_NE(storage_harness::log_text().find("[MPU] \033[0mInitialization successful"), std::string::npos);

        struct Case {
            uint32_t address;
            MpuModelAccess access;
            bool privileged;
            bool faults;
        };
        const Case cases[] = {
            {0x00000000, MpuModelWrite, true, true},   {0x00000010, MpuModelWrite, true, true},
            {0x000FFFFF, MpuModelWrite, true, true},   {0x00000100, MpuModelFetch, true, true},
            {0x00000010, MpuModelRead, true, false},   {0x00000010, MpuModelRead, false, true},
            {0x00100000, MpuModelWrite, true, false},  {0x20000000, MpuModelWrite, true, false},
            {0x20000000, MpuModelFetch, true, false},  {0x20000000, MpuModelRead, false, true},
        };
        for(const Case& c : cases) {
            EXPECT_EQ(faults(c.address, c.access, c.privileged), c.faults)
                << std::hex << c.address << " access " << c.access << " privileged " << c.privileged;
        }
        // HardFault and NMI handlers run without the unit.
        EXPECT_FALSE(mpu_model_faults(0x10, MpuModelWrite, true, true));
    });
}

TEST(Mpu, TheStackGuardFollowsTheRunningTask) {
    struct Case {
        uintptr_t stack;
        uint32_t guard; // rounded up to 32 bytes
    };
    const Case cases[] = {{0x20001000, 0x20001000}, {0x20001004, 0x20001020}, {0x2000101F, 0x20001020},
                          {0x20041A01, 0x20041A20}};
    run([&] {
        hal_chip::reset_and_boot();
        tarn_hal_mpu_init();
        for(const Case& c : cases) {
            SCOPED_TRACE(c.stack);
            tarn_hal_mpu_set_stack_protection(reinterpret_cast<uint32_t*>(c.stack));
            mpu::RNR::write(TarnHalMpuRegionStack);
            EXPECT_EQ(mpu::RBAR::read(), c.guard | mpu::kRbarApAnyRo);
            EXPECT_EQ(mpu::RLAR::read(), c.guard | mpu::kRlarEn);
            // A push into the guard faults, privileged or not; reading it
            // and the words around it does not.
            EXPECT_TRUE(faults(c.guard, MpuModelWrite));
            EXPECT_TRUE(faults(c.guard + 31, MpuModelWrite, false));
            EXPECT_FALSE(faults(c.guard, MpuModelRead));
            EXPECT_FALSE(faults(c.guard + 32, MpuModelWrite));
            EXPECT_FALSE(faults(c.guard - 1, MpuModelWrite));
            // The null area stays closed.
            EXPECT_TRUE(faults(0x10, MpuModelWrite));
        }
        // The guard moved: the first one takes writes again.
        EXPECT_FALSE(faults(0x20001000, MpuModelWrite));
        hal_chip::reset_and_boot();
    });
}

} // namespace
