#pragma once

// The graphics library's file-system driver on the storage API: drive
// letter 'C', the default one, so paths such as "/ext/apps_assets/..." are
// opened through the storage service.

#include "lib/lvgl/lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

// The driver (its user data is the Storage* once registered).
extern lv_fs_drv_t lv_storage_fs_driver;

// Opens the record "storage" (kept open for good) and registers the driver.
// Call once, after lv_init.
void lv_storage_driver_init(void);

#ifdef __cplusplus
}
#endif
