#include "lib/firmware_applications_u5/vantree.h"

#include "core/check.h"
#include "core/core.h"
#include "targets/include/tarn_hal.h"
#include "targets/include/tarn_hal_serial.h"

#define INIT_THREAD_STACK_SIZE 4096
#define LOG_BAUD_RATE 230400

int32_t init_task(void* context) {
    (void)context;
    tarn_hal_init();
    // Log lines before this point go nowhere.
    tarn_hal_serial_control_set_logging_config(TarnHalSerialIdUsart6, LOG_BAUD_RATE);
    vantree_init();
    // Init becomes the scrubber of finished threads for good.
    tarn_background();
    return 0;
}

void vantree_main(void) {
    tarn_init();
    tarn_hal_init_early();

    // Below every service, so each service runs the moment it is started.
    TarnThread* init = tarn_thread_alloc_ex("Init", INIT_THREAD_STACK_SIZE, init_task, nullptr);
    tarn_thread_set_priority(init, TarnThreadPriorityInit);
    tarn_thread_start(init);

    tarn_run();

    tarn_crash("Kernel is Dead");
}
