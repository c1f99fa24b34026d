/*
 * The port interface: what the kernel core needs from a target, and what it
 * offers back. Private to lib/kernel (firmware includes kernel.h only).
 *
 * A port provides a CPU model with four things: critical sections (masking
 * the interrupts that may call the kernel), a deferred task switch (the core
 * asks for a switch; the port performs it once no critical section is held),
 * the interrupt-context test, and a tick source calling kernel_core_tick()
 * every 1 ms. It also prepares and releases task contexts and runs the
 * scheduler's first task.
 *
 * The contract the core relies on:
 * - kernel_port_request_switch() never switches inside a critical section:
 *   the switch happens when the outermost kernel_port_critical_exit() (or
 *   the interrupt) ends, exactly like a pended lowest-priority exception.
 *   Called outside any critical section from a task, it switches before
 *   returning.
 * - When the port switches, it calls kernel_core_switch_context() with
 *   interrupts masked; that call chooses the next task and makes it
 *   kernel_core_current(). The port then resumes that task's context.
 * - kernel_core_tick() is called in interrupt context (interrupts masked)
 *   once per tick after the scheduler started; when it returns true the port
 *   requests a switch.
 *
 * Cortex-M33 mapping: critical sections are BASEPRI at the kernel's
 * interrupt priority ceiling with a nesting count; the switch request sets
 * PendSV (lowest priority), whose handler saves the callee-saved and FPU
 * registers, calls kernel_core_switch_context() and restores the next
 * task's; kernel_port_in_isr() reads IPSR; SysTick calls kernel_core_tick();
 * kernel_port_idle() hands the expected idle ticks to the hardware layer's
 * vPortSuppressTicksAndSleep().
 */
#ifndef VANTREE_LIB_KERNEL_PORT_PORT_H
#define VANTREE_LIB_KERNEL_PORT_PORT_H

#include <stdbool.h>

#include "lib/kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Provided by the port ------------------------------------------------ */

/* Task-level critical section (nests). */
void kernel_port_critical_enter(void);
void kernel_port_critical_exit(void);
/* Interrupt-safe mask: returns the previous mask state for
 * kernel_port_unmask(). Usable in tasks and interrupts. */
uint32_t kernel_port_mask(void);
void kernel_port_unmask(uint32_t previous);
/* Unconditional mask/unmask (no nesting). */
void kernel_port_disable_interrupts(void);
void kernel_port_enable_interrupts(void);
/* True in interrupt context. */
bool kernel_port_in_isr(void);

/* Asks for a task switch (see the contract above). From interrupt context
 * the switch happens when the interrupt ends. */
void kernel_port_request_switch(void);

/* Prepares a new task's context so that, when first switched in, it calls
 * entry(argument) (through the core's task wrapper). stack/stack_words is the
 * task's own stack. The port keeps what it needs in *port_slot (one pointer
 * in the control block). */
void kernel_port_task_create(void** port_slot, StackType_t* stack, uint32_t stack_words,
                             void (*entry)(void*), void* argument);
/* Releases a deleted task's context. For another task, that task never runs
 * again. For the calling task (self-deletion), the core then requests a
 * switch, which never returns to it. */
void kernel_port_task_delete(void** port_slot, bool is_self);

/* Starts the first task (kernel_core_current()) and the tick source. Returns
 * only after kernel_port_end_scheduler(). */
void kernel_port_start_scheduler(void);
void kernel_port_end_scheduler(void);

/* Called by the idle task in a loop. expected_idle_ticks is the number of
 * ticks until the next task timeout (portMAX_DELAY: none). The port may sleep
 * until the next interrupt. */
void kernel_port_idle(TickType_t expected_idle_ticks);

/* ---- Provided by the core to the port ------------------------------------ */

/* The task control block of the running task (NULL before the start). */
TaskHandle_t kernel_core_current(void);
/* The port slot of a task. */
void** kernel_core_port_slot(TaskHandle_t task);
/* Chooses the next task to run and makes it current. Interrupts masked. */
void kernel_core_switch_context(void);
/* One tick; returns true when a task switch is due (a higher-priority task
 * became ready, or time slicing among equals). Interrupts masked. */
bool kernel_core_tick(void);
/* Ticks until the next task timeout (portMAX_DELAY when none). Interrupts
 * masked. */
TickType_t kernel_core_ticks_to_next_timeout(void);
/* Skips n ticks at once when no timeout falls before the last of them: the
 * tick count advances by n - 1 and then one normal tick is processed.
 * Returns what that tick returns. Interrupts masked. */
bool kernel_core_skip_ticks(TickType_t n);
/* True when a task other than the running one should run now (a ready task
 * of higher priority). Interrupts masked. */
bool kernel_core_switch_due(void);
/* True while the scheduler is suspended (switches must wait). */
bool kernel_core_scheduler_suspended(void);
/* The kernel's own tasks, for the host's idle observer. */
bool kernel_core_is_system_task(TaskHandle_t task);
/* Task names for tracing. */
const char* kernel_core_task_name(TaskHandle_t task);
/* Forgets every task and the scheduler state (host test runs; the port has
 * already stopped every task's context). */
void kernel_core_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VANTREE_LIB_KERNEL_PORT_PORT_H */
