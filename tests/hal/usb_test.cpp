// The USB PHY and OTG core set-up against the clock, power, system
// configuration and OTG models.

#include "targets/include/tarn_hal_usb.h"

#include "targets/host/models/otg_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/syscfg_model.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

namespace {

using namespace stm32u5;
using storage_harness::run;

TEST(Usb, PhyAndCoreArePoweredAndClockedFromTheCrystal) {
    run([] {
        hal_chip::reset_and_boot();
        // A kernel clock selection and VBUS sensing left by someone else.
        rcc::CCIPR2::write_field(rcc::kCcipr2OtgHsSelMask, 3);
        tarn_hal_bus_enable(TarnHalBusOTG_HS);
        otg::GCCFG::set(otg::kGccfgVbDen);
        ASSERT_TRUE(otg_model_gccfg() & otg::kGccfgVbDen);
        tarn_hal_usb_init();

        EXPECT_EQ(rcc::CCIPR2::read_field(rcc::kCcipr2OtgHsSelMask), 0u);
        EXPECT_TRUE(rcc_model_clock_on(rcc::AHB2ENR1, 14)); // OTG_HS
        EXPECT_TRUE(rcc_model_clock_on(rcc::AHB2ENR1, 15)); // USB PHY
        EXPECT_EQ(syscfg_model_usb_phy_control(),
                  regs::field_value(syscfg::kOtgHsPhyCrClkSelMask, syscfg::kPhyClk16MHz) | syscfg::kOtgHsPhyCrEn);
        EXPECT_TRUE(pwr::SVMCR::is_set(pwr::kSvmcrUsv));
        EXPECT_TRUE(pwr::VOSR::is_set(pwr::kVosrUsbPwrEn | pwr::kVosrUsbBoostEn));
        // VBUS: no sensing, valid through the override.
        const uint32_t gccfg = otg_model_gccfg();
        EXPECT_FALSE(gccfg & otg::kGccfgVbDen);
        EXPECT_TRUE(gccfg & otg::kGccfgVbValExtOen);
        EXPECT_TRUE(gccfg & otg::kGccfgVbValOval);
        // The voltage range the clock set-up chose is kept.
        EXPECT_EQ(pwr::VOSR::read_field(pwr::kVosrVosMask), pwr::kVosRange1);
    });
}

} // namespace
