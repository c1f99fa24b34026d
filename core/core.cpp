#include "core/core.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "lib/kernel/kernel.h"

namespace {

// The runtime starts once, from the reset path: never from an interrupt and
// never once the scheduler runs.
void tarn_check_startup_context() {
    tarn_check(!tarn_kernel_is_irq_or_masked());
    tarn_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

} // namespace

void tarn_init(void) {
    tarn_check_startup_context();
    tarn_thread_init();
    tarn_log_init();
    tarn_record_init();
}

void tarn_run(void) {
    tarn_check_startup_context();
    vTaskStartScheduler();
}

void tarn_background(void) {
    tarn_thread_scrub();
}
