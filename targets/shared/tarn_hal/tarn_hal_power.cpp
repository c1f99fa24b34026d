// Device reset and the idle state of the processor.

#include "targets/include/tarn_hal_power.h"

#include "targets/include/tarn_hal_cortex.h"
#include "targets/shared/tarn_hal/tarn_hal_power_i.h"

// Holders that forbid deep sleep. Nothing in this system raises it.
volatile uint8_t tarn_hal_power_insomnia = 0;

void tarn_hal_power_reset(void) {
    tarn_hal_cortex_system_reset();
}

bool tarn_hal_power_sleep_available(void) {
    return tarn_hal_power_insomnia == 0;
}
