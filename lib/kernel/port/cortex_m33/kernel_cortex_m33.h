/*
 * The Cortex-M33 port of the kernel: what the device's start-up and hardware
 * layer see of it. Firmware modules include lib/kernel/kernel.h only.
 *
 * How the port works
 * - Tasks run in thread mode on the process stack (PSP); handlers and the
 *   code before the scheduler starts use the main stack (MSP). When the first
 *   task starts, the main stack is reset to its top (the first word of the
 *   vector table): what main() had on it is never used again.
 * - Task switches happen in the PendSV exception, set to the lowest priority
 *   so that it only ever interrupts thread mode. It saves r4-r11 (and s16-s31
 *   when the outgoing task has used the FPU) below the frame the processor
 *   stacked, asks the kernel core for the next task and restores that one.
 *   The FPU context uses the processor's lazy stacking: a task that never
 *   executes a floating-point instruction costs nothing extra, and s0-s15
 *   are only written to a stack when a handler or a switch needs them.
 * - The first task is started by an SVC.
 * - Critical sections raise BASEPRI to KERNEL_CORTEX_M33_SYSCALL_PRIORITY.
 *   Interrupts at that hardware priority or a less urgent one (numerically
 *   greater or equal: 4 to 15) are held off by them and may call the FromISR
 *   functions of the kernel. Interrupts more urgent than that (0 to 3, and
 *   NMI and HardFault) are never delayed by the kernel and must not call it.
 * - Each task's stack limit is enforced by the processor (PSPLIM): a task
 *   that overruns its stack takes a UsageFault (stack overflow) instead of
 *   writing over the memory below it.
 * - The tick: the hardware layer's SysTick handler calls
 *   kernel_cortex_m33_tick() once per millisecond. SysTick itself (clock,
 *   reload) belongs to the hardware layer; the port only sets the priority
 *   of SysTick and PendSV to the lowest when the scheduler starts.
 * - Idle: the idle task calls vPortSuppressTicksAndSleep(), which the
 *   hardware layer provides (it may wait for an interrupt).
 *
 * The vector table must name kernel_cortex_m33_pendsv_handler for PendSV and
 * kernel_cortex_m33_svc_handler for SVCall.
 */
#ifndef VANTREE_LIB_KERNEL_PORT_CORTEX_M33_KERNEL_CORTEX_M33_H
#define VANTREE_LIB_KERNEL_PORT_CORTEX_M33_KERNEL_CORTEX_M33_H

#include "lib/kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Implemented priority bits of the interrupt controller (the STM32U5 has
 * four: priorities 0 to 15, kept in the top four bits of each byte). */
#define KERNEL_CORTEX_M33_PRIORITY_BITS 4u

/* The most urgent interrupt priority (0 = most urgent) that may call the
 * kernel's FromISR functions; critical sections mask it and everything
 * less urgent. */
#define KERNEL_CORTEX_M33_SYSCALL_PRIORITY 4u

/* That priority as a BASEPRI / priority-register byte. */
#define KERNEL_CORTEX_M33_SYSCALL_BASEPRI \
  (KERNEL_CORTEX_M33_SYSCALL_PRIORITY << (8u - KERNEL_CORTEX_M33_PRIORITY_BITS))

/* Bytes below each task stack's base reserved as the stack limit margin:
 * the registers a task switch saves in software (PSPLIM, EXC_RETURN,
 * r4-r11, s16-s31) are written below the frame the processor stacks, and
 * the processor checks only its own frame against the limit. */
#define KERNEL_CORTEX_M33_STACK_MARGIN_BYTES 104u

/* One kernel tick; called by the SysTick handler. Ignored until the first
 * task runs. */
void kernel_cortex_m33_tick(void);

/* Exception handlers of the port, for the vector table. */
void kernel_cortex_m33_pendsv_handler(void);
void kernel_cortex_m33_svc_handler(void);

/* The idle hook, provided by the hardware layer: called over and over by
 * the idle task with the number of ticks until the next task timeout
 * (portMAX_DELAY when none). */
void vPortSuppressTicksAndSleep(TickType_t xExpectedIdleTime);

#ifdef __cplusplus
}
#endif

#endif /* VANTREE_LIB_KERNEL_PORT_CORTEX_M33_KERNEL_CORTEX_M33_H */
