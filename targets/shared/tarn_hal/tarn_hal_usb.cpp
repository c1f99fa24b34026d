// The USB high-speed PHY and OTG core on the register bus: the PHY's
// reference clock is the 16 MHz crystal (OTG kernel clock selection HSE,
// PHY clock selection 16 MHz), the USB supply is declared valid and powered
// with its booster, and the core takes VBUS as valid from its override
// instead of sensing it.

#include "targets/include/tarn_hal_usb.h"

#include "targets/include/tarn_hal_bus.h"
#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

void tarn_hal_usb_init(void) {
    rcc::CCIPR2::clear(rcc::kCcipr2OtgHsSelMask);
    syscfg::OTGHSPHYCR::write_field(syscfg::kOtgHsPhyCrClkSelMask, syscfg::kPhyClk16MHz);

    tarn_hal_bus_enable(TarnHalBusOTG_HS);
    tarn_hal_bus_enable(TarnHalBusUSBPHY);

    pwr::SVMCR::set(pwr::kSvmcrUsv);
    pwr::VOSR::set(pwr::kVosrUsbPwrEn | pwr::kVosrUsbBoostEn);

    syscfg::OTGHSPHYCR::set(syscfg::kOtgHsPhyCrEn);

    otg::GCCFG::modify(otg::kGccfgVbDen, otg::kGccfgVbValExtOen | otg::kGccfgVbValOval);
}
