// The memory protection unit on the register bus.
//
// Whenever the unit is on it runs with PRIVDEFENA (privileged code outside
// the regions sees the default memory map) and without HFNMIENA (HardFault
// and NMI handlers run without it, so a fault report never faults).

#include "targets/include/tarn_hal_mpu.h"

#include "core/check.h"
#include "core/log.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"

using namespace stm32u5;

namespace {

constexpr const char* TAG = "MPU";

constexpr uint32_t kCtrlOn = mpu::kCtrlEnable | mpu::kCtrlPrivDefEna;
// Memory attributes 0 and 1.
constexpr uint32_t kAttr0 = 0x00;
constexpr uint32_t kAttr1 = 0x02;
constexpr uint32_t kNullRegionSize = 0x100000;
constexpr uint32_t kStackGuardSize = mpu::kGranule;

void program_region(TarnHalMpuRegion region, uint32_t address, uint32_t size, uint32_t access, uint32_t attr) {
    tarn_assert(size != 0 && size % mpu::kGranule == 0);
    tarn_assert(address % mpu::kGranule == 0);

    // Accesses under the old settings complete before the unit goes off.
    tarn_hal_cortex_barrier();
    mpu::CTRL::write(0);
    mpu::RNR::write((uint32_t)region);
    mpu::RBAR::write((address & mpu::kRbarBaseMask) | access);
    mpu::RLAR::write(((address + size - 1) & mpu::kRlarLimitMask) | regs::field_value(mpu::kRlarAttrIndxMask, attr) |
                     mpu::kRlarEn);
    mpu::CTRL::write(kCtrlOn);
    // What follows runs under the new settings.
    tarn_hal_cortex_barrier();
}

} // namespace

void tarn_hal_mpu_init(void) {
    mpu::MAIR0::modify(0xFFFFu, kAttr0 | (kAttr1 << 8));
    // Writes and instruction fetches in the first megabyte fault: a null
    // pointer (or a small offset from one) is caught where it is used.
    program_region(TarnHalMpuRegionNull, 0, kNullRegionSize, mpu::kRbarApPrivRo | mpu::kRbarXn, 0);
    TARN_LOG_I(TAG, "Initialization successful");
}

void tarn_hal_mpu_set_stack_protection(uint32_t* stack) {
    const uint32_t base = ((uint32_t)(uintptr_t)stack + (mpu::kGranule - 1)) & ~(mpu::kGranule - 1);
    // Read-only for everyone: the first push into the guard faults.
    program_region(TarnHalMpuRegionStack, base, kStackGuardSize, mpu::kRbarApAnyRo, 0);
}
