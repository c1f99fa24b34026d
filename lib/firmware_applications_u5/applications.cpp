#include "lib/firmware_applications_u5/vantree.h"

#include "applications/services/back_display/back_display.h"
#include "applications/services/front_display/front_display.h"
#include "applications/services/gui/gui.h"
#include "applications/services/power/power_service/power.h"
#include "applications/services/storage/storage.h"
#include "applications/system/updater/update_executor/update_executor.h"

// Start order. Each service publishes its record as soon as it runs; one that
// needs another's record waits for it in tarn_record_open, so this order is
// an order of creation, not of dependencies.
const VantreeInternalApplication VANTREE_SERVICES[] = {
    {
        .app = storage_srv,
        .name = "StorageSrv",
        .appid = "storage",
        .stack_size = 8192,
        .flags = VantreeInternalApplicationFlagDefault,
    },
    {
        .app = power_srv_app,
        .name = "PowerSrv",
        .appid = "power_srv",
        .stack_size = 2048,
        .flags = VantreeInternalApplicationFlagDefault,
    },
    {
        .app = back_display_srv,
        .name = "BackDisplaySrv",
        .appid = "back_display",
        .stack_size = 4096,
        .flags = VantreeInternalApplicationFlagDefault,
    },
    {
        .app = front_display_srv,
        .name = "FrontDisplaySrv",
        .appid = "front_display",
        .stack_size = 4096,
        .flags = VantreeInternalApplicationFlagDefault,
    },
    {
        .app = gui_srv,
        .name = "Gui",
        .appid = "gui",
        .stack_size = 8192,
        .flags = VantreeInternalApplicationFlagDefault,
    },
    {
        .app = update_executor_srv,
        .name = "UpdateExecutorSvc",
        .appid = "update_executor",
        // It builds the first screen: the graphics library lays it out and
        // decodes its icon (a PNG decode alone goes past 2 KiB).
        .stack_size = 4096,
        .flags = VantreeInternalApplicationFlagDefault,
    },
};

const size_t VANTREE_SERVICES_COUNT = sizeof(VANTREE_SERVICES) / sizeof(VANTREE_SERVICES[0]);
