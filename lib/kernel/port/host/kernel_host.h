/*
 * Host-only control surface of the kernel's host port.
 *
 * Used by the simulator, the peripheral models, the host hardware layer and
 * tests; never by firmware modules (they only see lib/kernel/kernel.h).
 *
 * How the host port works
 * - Every task is a host thread, but only one of them runs at a time: the
 *   CPU is a baton the scheduler hands to the highest-priority ready task.
 * - There is one device clock, in nanoseconds from the scheduler start. The
 *   kernel tick (1 ms) derives from it.
 * - Virtual time (default): the clock only moves when the simulated system
 *   makes it move. Each kernel entry by a task costs KERNEL_HOST_ENTRY_COST_NS
 *   of device time (so code that polls the tick sees time pass), busy-waits
 *   add their length, and when every task is blocked the clock jumps straight
 *   to the nearest task timeout or model event. Runs are deterministic and a
 *   30 s timeout costs nothing.
 * - Real time: the clock follows the host's monotonic clock; a host thread
 *   raises the 1 ms tick and fires due model events.
 * - Interrupts: any host thread may enter interrupt context with
 *   kernel_host_isr_enter(). It takes the same lock that task critical
 *   sections hold (so it waits while a task is inside one), may call the
 *   FromISR kernel functions, and leaves with kernel_host_isr_exit(). A task
 *   switch it requests happens at the running task's next kernel entry, or
 *   at once when the CPU is idle.
 * - Model events: callbacks scheduled at a device time, run in interrupt
 *   context when the clock reaches that time (see below). They run on
 *   whichever thread notices the time has come (the running task at a kernel
 *   entry, the idle task, or the real-time tick thread), so they must not
 *   assume a particular host thread.
 * - Threads that are neither tasks nor in interrupt context (the program's
 *   main thread, a model's helper thread) may call kernel.h functions only
 *   before the scheduler starts and after it ended; doing so while it runs
 *   is an assertion failure (use kernel_host_isr_enter() first).
 * - A stopped task (deleted by another task, or still alive when the
 *   scheduler ends) is abandoned where it stood, as on the device: its
 *   frames never unwind and no destructor runs. In sanitizer builds those
 *   frames are kept as a root for the leak checker, so memory they still
 *   point to is not reported as leaked.
 * - A task that loops for ever without calling the kernel keeps the CPU;
 *   in virtual time its clock does not move either, and the scheduler can
 *   neither switch it out nor stop it.
 *
 * All functions here may be called from any host thread unless noted.
 */
#ifndef VANTREE_LIB_KERNEL_PORT_HOST_KERNEL_HOST_H
#define VANTREE_LIB_KERNEL_PORT_HOST_KERNEL_HOST_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device time charged for each kernel entry of a task (outermost critical
 * section entry, which every kernel call makes) in virtual time. */
#define KERNEL_HOST_ENTRY_COST_NS 1000u

/* Device nanoseconds per kernel tick. */
#define KERNEL_HOST_TICK_NS 1000000ull

typedef enum {
  KernelHostTimeVirtual = 0,
  KernelHostTimeReal = 1,
} KernelHostTimeMode;

/* Chooses the time mode; only before vTaskStartScheduler() (asserts
 * otherwise). The default, and the mode after kernel_host_reset(), is
 * virtual. */
void kernel_host_set_time_mode(KernelHostTimeMode mode);
KernelHostTimeMode kernel_host_get_time_mode(void);

/* The device clock in nanoseconds since the scheduler started (0 before). */
uint64_t kernel_host_now_ns(void);

/* ---- Model events ------------------------------------------------------ */

typedef void (*KernelHostEventCallback)(void* context);
/* Identifies a scheduled event; 0 is never a valid id. */
typedef uint64_t KernelHostEventId;

/* Schedules callback(context) to run in interrupt context when the device
 * clock reaches at_ns (a time in the past means: as soon as possible).
 * Events due at the same time run in the order they were scheduled. The
 * callback may call FromISR functions, schedule or cancel events, and
 * request a task switch with portYIELD_FROM_ISR(). May be called before the
 * scheduler starts, from tasks, from interrupt context and from any host
 * thread. */
KernelHostEventId kernel_host_event_schedule(uint64_t at_ns, KernelHostEventCallback callback,
                                             void* context);
/* Same, relative to now. */
KernelHostEventId kernel_host_event_schedule_in(uint64_t delay_ns, KernelHostEventCallback callback,
                                                void* context);
/* Cancels a pending event. Returns false when it already ran (or is
 * running) or was never scheduled. */
bool kernel_host_event_cancel(KernelHostEventId id);

/* ---- Interrupt context --------------------------------------------------- */

/* Enters interrupt context from the calling host thread: waits until no task
 * is inside a critical section and no other interrupt runs, then holds the
 * interrupt lock. A task thread may do this too (a model raising an
 * interrupt from inside a task's call), but not with interrupts masked.
 * Interrupts do not nest (the host port runs them one at a time). */
void kernel_host_isr_enter(void);
/* Leaves interrupt context. With yield_requested (typically the
 * "higher priority task woken" flag of the FromISR calls made) the running
 * task is switched out at its next kernel entry, or at once if the CPU is
 * idle. Equivalent to portYIELD_FROM_ISR(pdTRUE) before leaving. (A FromISR
 * call that wakes a task of higher priority already asks for that switch.) */
void kernel_host_isr_exit(bool yield_requested);

/* True while the calling host thread is in interrupt context (inside
 * kernel_host_isr_enter/exit or running a model event). */
bool kernel_host_in_isr(void);
/* True while the calling host thread holds interrupts masked: a task inside
 * vPortEnterCritical()/ulSetInterruptMask()/portDISABLE_INTERRUPTS(), or
 * an interrupt that masked them again. */
bool kernel_host_interrupts_masked(void);

/* ---- Time ---------------------------------------------------------------- */

/* Spends ns of device time on the CPU without giving it up, as a busy loop
 * on the cycle counter would. Virtual time: the clock advances by ns at once
 * (ticks and model events that fall due are processed as interrupts
 * arriving during the wait; the switches they request happen at the next
 * kernel entry). Real time: waits ns of host time. */
void kernel_host_busy_wait_ns(uint64_t ns);

/* Device time during which only the idle and timer tasks have run, up to
 * now: 0 while any other task is running. The simulator ends a run after
 * --idle-exit seconds of this. In virtual time, when every task waits for
 * ever and no event is scheduled, the clock stands still (the idle task
 * waits for an interrupt thread): schedule a model event to look at this
 * figure, which also moves the clock on. */
uint64_t kernel_host_idle_ns(void);

/* ---- Runs and tests ------------------------------------------------------ */

/* Ends the scheduler from any host thread or from interrupt context:
 * vTaskStartScheduler() returns. The running task is stopped at its next
 * kernel entry. Same as vTaskEndScheduler() from a task. */
void kernel_host_end_scheduler(void);

/* Returns the kernel to its state before the first use: ends every task
 * thread (their user code never runs again), forgets all tasks, pending
 * events, the clock, the timer service, the trace hook and the time mode.
 * Objects the application created stay in its memory but are unknown to
 * the kernel afterwards: create them anew. Call it from the thread that ran
 * vTaskStartScheduler(), after it returned (or before the scheduler was
 * ever started), with no interrupt thread inside kernel_host_isr_enter(). */
void kernel_host_reset(void);

/* Trace of scheduling decisions, for determinism checks. */
typedef enum {
  KernelHostTraceSwitch = 0,  /* `task` starts running */
  KernelHostTraceTick = 1,    /* the tick count reached `tick` */
  KernelHostTraceEvent = 2,   /* a model event ran */
} KernelHostTraceKind;

typedef struct {
  KernelHostTraceKind kind;
  uint64_t time_ns;     /* device time */
  uint32_t tick;        /* tick count */
  void* task;           /* TaskHandle_t of the task switched in (Switch) */
  const char* name;     /* its name (Switch) */
} KernelHostTraceRecord;

typedef void (*KernelHostTraceHook)(const KernelHostTraceRecord* record, void* context);
/* Installs (or with NULL removes) the trace hook. It runs with the port's
 * internal lock held: it must only record, never call the kernel or this
 * interface. Tick events are reported only when want_ticks is true; a quiet
 * stretch of ticks skipped in one step (nothing times out in between) is
 * reported once, with the last tick. The name points into the task's control
 * block: copy it to keep it. */
void kernel_host_set_trace_hook(KernelHostTraceHook hook, bool want_ticks, void* context);

#ifdef __cplusplus
}
#endif

#endif /* VANTREE_LIB_KERNEL_PORT_HOST_KERNEL_HOST_H */
