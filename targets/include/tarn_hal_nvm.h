#pragma once

// Persistent state kept in the backup registers across resets.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalNvmFlagDebug = 0,
    TarnHalNvmFlagDetailedFilename = 1,
    TarnHalNvmFlagStorageFormatInternal = 2,
    TarnHalNvmFlagRebootIntoShippingMode = 3,
} TarnHalNvmFlag;

typedef enum {
    TarnHalNvmBootModeNormal = 0,
    TarnHalNvmBootModeUpdate = 1,
} TarnHalNvmBootMode;

// Early: checks the persistent block and sets the log level from the Debug flag.
void tarn_hal_nvm_init_early(void);
void tarn_hal_nvm_init(void);
bool tarn_hal_nvm_is_flag_set(TarnHalNvmFlag flag);
TarnHalNvmBootMode tarn_hal_nvm_get_boot_mode(void);

#ifdef __cplusplus
}
#endif
