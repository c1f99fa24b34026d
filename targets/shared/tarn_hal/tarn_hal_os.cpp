// The kernel's hooks in the hardware layer: the SysTick exception passes
// the tick on, and the idle hook waits for an interrupt unless deep sleep
// is allowed. Deep sleep itself is not implemented, and nothing in this
// system forbids it, so the idle task simply keeps running.
//
// On the host the kernel's port keeps its own tick (from the device clock)
// and its own idle; SysTick drives nothing there.

#include "targets/include/tarn_hal_os.h"

#include "core/log.h"
#include "lib/kernel/kernel.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"
#include "targets/shared/tarn_hal/tarn_hal_power_i.h"

namespace {
constexpr const char* TAG = "TarnHalOs";
}

void tarn_hal_os_init(void) {
    TARN_LOG_I(TAG, "Init OK");
}

void tarn_hal_os_tick(void) {
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return;
    tarn_hal_cortex_kernel_tick();
}

extern "C" void tarn_hal_vector_SysTick(void) {
    tarn_hal_os_tick();
}

extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks) {
    (void)expected_idle_ticks;
    if(tarn_hal_power_insomnia == 0) return;
    tarn_hal_cortex_wait_for_interrupt();
}
