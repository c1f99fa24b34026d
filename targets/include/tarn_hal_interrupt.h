#pragma once

// Interrupts of the hardware layer: the registry of handlers by interrupt
// id, their priorities, and exception names for crash reports.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalInterruptIdSdMmc1 = 0,
    TarnHalInterruptIdGPDMA1Channel0 = 1,
    TarnHalInterruptIdGPDMA1Channel1,
    TarnHalInterruptIdGPDMA1Channel2,
    TarnHalInterruptIdGPDMA1Channel3,
    TarnHalInterruptIdGPDMA1Channel4,
    TarnHalInterruptIdGPDMA1Channel5,
    TarnHalInterruptIdGPDMA1Channel6,
    TarnHalInterruptIdGPDMA1Channel7,
    TarnHalInterruptIdGPDMA1Channel8 = 9,
    TarnHalInterruptIdGPDMA1Channel9,
    TarnHalInterruptIdGPDMA1Channel10,
    TarnHalInterruptIdGPDMA1Channel11,
    TarnHalInterruptIdGPDMA1Channel12,
    TarnHalInterruptIdGPDMA1Channel13,
    TarnHalInterruptIdGPDMA1Channel14,
    TarnHalInterruptIdGPDMA1Channel15,
    TarnHalInterruptIdLPDMA1Channel0 = 17,
    TarnHalInterruptIdLPDMA1Channel1 = 18,
    TarnHalInterruptIdLPDMA1Channel2 = 19,
    TarnHalInterruptIdLPDMA1Channel3 = 20,
    TarnHalInterruptIdDMA2D = 21,
    TarnHalInterruptIdGPU2D = 22,      // no such line on this device
    TarnHalInterruptIdGPU2DError = 23, // no such line on this device
    TarnHalInterruptIdUsart1 = 24,
    TarnHalInterruptIdUsart2 = 25,
    TarnHalInterruptIdUsart3 = 26,
    TarnHalInterruptIdUsart6 = 27,
    TarnHalInterruptIdUart4 = 28,
    TarnHalInterruptIdUart5 = 29,
    TarnHalInterruptIdRcc = 30,
    TarnHalInterruptIdLPUART1 = 31,
    TarnHalInterruptIdLPTIM1 = 32,
    TarnHalInterruptIdLPTIM2 = 33,
    TarnHalInterruptIdLPTIM3 = 34,
    TarnHalInterruptIdLPTIM4 = 35,
    TarnHalInterruptIdUCPD1 = 36,
    TarnHalInterruptIdUSBHS = 37,
    TarnHalInterruptIdMax = 38,
} TarnHalInterruptId;

// Priorities: the hardware priority written is 10 - value (lower is more
// urgent): Normal 10, Highest 7, Lowest 13, KamiSama 4.
typedef enum {
    TarnHalInterruptPriorityLowest = -3,
    TarnHalInterruptPriorityLower = -2,
    TarnHalInterruptPriorityLow = -1,
    TarnHalInterruptPriorityNormal = 0,
    TarnHalInterruptPriorityHigh = 1,
    TarnHalInterruptPriorityHigher = 2,
    TarnHalInterruptPriorityHighest = 3,
    TarnHalInterruptPriorityKamiSama = 6,
} TarnHalInterruptPriority;

typedef void (*TarnHalInterruptISR)(void* context);

// Processor-level interrupt set-up (fault handlers, PendSV and FPU
// priorities); logs "Init OK".
void tarn_hal_interrupt_init(void);
// Registers `isr` for `id` at `priority`, or with a null `isr` disables the
// line and empties its slot. A slot must be emptied before another handler
// is set (fatal otherwise); a bad id or priority is fatal.
void tarn_hal_interrupt_set_isr_ex(TarnHalInterruptId id, TarnHalInterruptPriority priority,
                                   TarnHalInterruptISR isr, void* context);
// Same at Normal priority once the scheduler runs, KamiSama before.
void tarn_hal_interrupt_set_isr(TarnHalInterruptId id, TarnHalInterruptISR isr, void* context);

// The interrupt line of `id` (its vector is exception line + 16), or -1
// for an id without a line on this device. A bad id is fatal.
int32_t tarn_hal_interrupt_get_irqn(TarnHalInterruptId id);

// The name of an exception number for crash reports ("HardFault",
// "SysTick", an interrupt line's name...), or null when it has none.
const char* tarn_hal_interrupt_get_name(uint8_t exception_number);

#ifdef __cplusplus
}
#endif
