#include "core/critical.h"

#include "core/kernel.h"
#include "lib/kernel/kernel.h"

__TarnCriticalInfo __tarn_critical_enter(void) {
    __TarnCriticalInfo info = {};
    info.from_isr = tarn_kernel_is_irq_or_masked();
    info.kernel_running = tarn_kernel_is_running();

    if(info.from_isr) {
        info.isrm = ulSetInterruptMask();
    } else if(info.kernel_running) {
        vPortEnterCritical();
    } else {
        portDISABLE_INTERRUPTS();
    }
    return info;
}

void __tarn_critical_exit(__TarnCriticalInfo info) {
    if(info.from_isr) {
        vClearInterruptMask(info.isrm);
    } else if(info.kernel_running) {
        vPortExitCritical();
    } else {
        portENABLE_INTERRUPTS();
    }
}
