// The simulated board's factory data: the simulator provisions OTP block 1
// in the flash model's information block the way the factory programs it,
// so the firmware's version module reads it through the register bus as on
// the device.

#include "targets/host/tarn_hal/tarn_hal_flash_host.h"
#include "targets/host/tarn_hal/tarn_hal_host_config.h"
#include "targets/shared/tarn_hal/tarn_hal_version_otp.h"

#include <string.h>

namespace otp = tarn_hal_version_otp;

void tarn_hal_host_config_set_hw_target(uint8_t target) {
    otp::Block1 block;
    memset(&block, 0, sizeof(block));
    block.header.magic = otp::kMagic;
    block.header.version = 1;
    block.header.timestamp = 1735689600; // 1 January 2025
    memcpy(block.model_code, "SIM-U5A5", sizeof(block.model_code));
    const uint8_t mac[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};
    memcpy(block.usb_mac, mac, sizeof(mac));
    block.hw_target = target;
    tarn_hal_flash_host_write_otp(0, &block, sizeof(block));
}
