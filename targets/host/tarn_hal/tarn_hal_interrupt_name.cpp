// Exception names for crash reports. The processor's own exceptions are
// named here; interrupt lines (exception 16 and up) carry the chip's
// interrupt names where the host models them.

#include "targets/include/tarn_hal_interrupt.h"
#include "targets/host/tarn_hal/tarn_hal_cortex_host.h"

#include <stddef.h>

const char* tarn_hal_interrupt_get_name(uint8_t exception_number) {
    switch(exception_number) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 4: return "MemMgmt";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case 11: return "SVC";
    case 12: return "DebugMon";
    case 14: return "PendSV";
    case 15: return "SysTick";
    case 16: return "WWDG";
    case 17: return "PVD_PVM";
    case TARN_HAL_CORTEX_HOST_EXCEPTION_MODEL: return "ModelEvent";
    default: return NULL;
    }
}
