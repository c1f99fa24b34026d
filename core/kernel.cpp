// Small kernel functions of the runtime.

#include "core/kernel.h"

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "targets/include/tarn_hal_cortex.h"

bool tarn_kernel_is_irq_or_masked(void) {
    if(xPortIsInsideInterrupt()) {
        return true;
    }
    // Before the scheduler starts, start-up code runs with interrupts masked
    // as a matter of course; that is not interrupt context.
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && tarn_hal_cortex_interrupts_masked();
}

bool tarn_kernel_is_running(void) {
    // A suspended scheduler is not running: nothing may block meanwhile.
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

uint32_t tarn_get_tick(void) {
    if(tarn_kernel_is_irq_or_masked()) {
        return xTaskGetTickCountFromISR();
    }
    return xTaskGetTickCount();
}

uint32_t tarn_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

void tarn_delay_tick(uint32_t ticks) {
    tarn_check(!tarn_kernel_is_irq_or_masked());
    TaskHandle_t idle = xTaskGetIdleTaskHandle();
    tarn_check(idle == nullptr || xTaskGetCurrentTaskHandle() != idle);
    if(ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void tarn_delay_ms(uint32_t milliseconds) {
    if(tarn_kernel_is_running() && !tarn_kernel_is_irq_or_masked()) {
        // The current tick is already partly over, so one more tick makes
        // sure that at least `milliseconds` full milliseconds pass. The two
        // largest values (the second one is "forever") are taken as they are.
        if(milliseconds > 0 && milliseconds < UINT32_MAX - 1) {
            milliseconds++;
        }
        tarn_delay_tick(milliseconds);
    } else {
        for(uint32_t i = 0; i < milliseconds; i++) {
            tarn_delay_us(1000);
        }
    }
}

void tarn_delay_us(uint32_t microseconds) {
    tarn_hal_cortex_delay_us(microseconds);
}
