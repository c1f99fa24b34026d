// Identity of the simulated board. Its OTP data is blank unless the
// simulator provisions a hardware target.

#include "targets/include/tarn_hal_version.h"

#include "core/version.h"
#include "targets/host/tarn_hal/tarn_hal_host_config.h"

namespace {

bool otp_provisioned = false;
uint8_t otp_hw_target = 0;

} // namespace

void tarn_hal_host_config_set_hw_target(uint8_t target) {
    otp_provisioned = true;
    otp_hw_target = target;
}

void tarn_hal_version_init(void) {
}

uint8_t tarn_hal_version_get_hw_target(void) {
    return otp_provisioned ? otp_hw_target : version_get_target(version_get());
}

bool tarn_hal_version_check_target_match(void) {
    return tarn_hal_version_get_hw_target() == version_get_target(version_get());
}

const char* tarn_hal_version_get_model_code(void) {
    return "Unknown";
}
