#pragma once

// Critical sections that work from threads, from interrupt handlers and
// before the scheduler runs.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t isrm;       // interrupt mask saved on entry from an interrupt or masked context
    bool from_isr;       // entered from an interrupt handler or with interrupts masked
    bool kernel_running; // the scheduler was running on entry
} __TarnCriticalInfo;

__TarnCriticalInfo __tarn_critical_enter(void);
void __tarn_critical_exit(__TarnCriticalInfo info);

#define TARN_CRITICAL_ENTER() __TarnCriticalInfo __tarn_critical_info = __tarn_critical_enter()
#define TARN_CRITICAL_EXIT()  __tarn_critical_exit(__tarn_critical_info)

#ifdef __cplusplus
}
#endif
