/*
 * Logs the firmware's version block and boot mode, then creates and starts one thread per entry of
 * VANTREE_SERVICES, in table order, and logs "Startup complete" once every thread has been
 * started, which does not mean every service has finished setting up.
 */
#include "lib/firmware_applications_u5/vantree.h"

#include "core/log.h"
#include "targets/include/tarn_hal_nvm.h"

namespace {

constexpr const char* TAG = "Vantree";
constexpr const char* TAG_STARTUP = "SvcStartup";

} // namespace

void vantree_print_version(const char* target, const Version* version) {
    // A null version logs a single "No build info" line instead of the block.
    if(!version) {
        TARN_LOG_I(TAG, "No build info for %s", target);
        return;
    }
    TARN_LOG_I(
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
        target,
        version_get_version(version),
        version_get_builddate(version),
        version_get_githash(version),
        version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version));
}

void vantree_init_services(void) {
    TARN_LOG_I(TAG_STARTUP, "Starting %d services", (int)VANTREE_SERVICES_COUNT);
    for(size_t i = 0; i < VANTREE_SERVICES_COUNT; i++) {
        const VantreeInternalApplication* service = &VANTREE_SERVICES[i];
        TARN_LOG_D(TAG_STARTUP, "Starting service %s", service->name);
        // Each thread gets a null context and its entry's appid before it starts; no handle is
        // kept, so this loop only launches services.
        TarnThread* thread =
            tarn_thread_alloc_service(service->name, service->stack_size, service->app, nullptr);
        tarn_thread_set_appid(thread, service->appid);
        tarn_thread_start(thread);
    }
}

void vantree_init(void) {
    vantree_print_version("Firmware", version_get());
    TARN_LOG_I(TAG, "Boot mode %d", (int)tarn_hal_nvm_get_boot_mode());
    vantree_init_services();
    TARN_LOG_I(TAG, "Startup complete");
}
