// Persistent state of the simulated board. The backup registers are a
// block in memory that the simulator's command line fills before start.

#include "targets/include/tarn_hal_nvm.h"

#include "core/check.h"
#include "core/log.h"
#include "targets/host/tarn_hal/tarn_hal_host_config.h"

#define TAG "TarnHalNvm"

#define NVM_MAGIC 0xB00B0005U
#define NVM_VERSION 1U

namespace {

struct NvmData {
    uint32_t magic;
    uint32_t version;
    uint32_t flags;
    TarnHalNvmBootMode boot_mode;
};

NvmData nvm = {};

void nvm_reset_if_invalid() {
    if(nvm.magic != NVM_MAGIC || nvm.version != NVM_VERSION) {
        nvm = {};
        nvm.magic = NVM_MAGIC;
        nvm.version = NVM_VERSION;
        nvm.boot_mode = TarnHalNvmBootModeNormal;
    }
}

} // namespace

void tarn_hal_host_config_set_boot_mode(TarnHalNvmBootMode mode) {
    tarn_check(mode == TarnHalNvmBootModeNormal || mode == TarnHalNvmBootModeUpdate);
    nvm_reset_if_invalid();
    nvm.boot_mode = mode;
}

void tarn_hal_host_config_set_debug(bool debug) {
    nvm_reset_if_invalid();
    if(debug) {
        nvm.flags |= 1U << TarnHalNvmFlagDebug;
    } else {
        nvm.flags &= ~(1U << TarnHalNvmFlagDebug);
    }
}

void tarn_hal_nvm_init_early(void) {
    nvm_reset_if_invalid();
    tarn_log_set_level(tarn_hal_nvm_is_flag_set(TarnHalNvmFlagDebug) ? TarnLogLevelDebug : TarnLogLevelDefault);
}

void tarn_hal_nvm_init(void) {
    TARN_LOG_I(TAG, "Init OK");
}

bool tarn_hal_nvm_is_flag_set(TarnHalNvmFlag flag) {
    tarn_check((uint32_t)flag < 32);
    return nvm.flags & (1U << flag);
}

TarnHalNvmBootMode tarn_hal_nvm_get_boot_mode(void) {
    return nvm.boot_mode;
}
