/*
 * Host-only control surface of the kernel's host port.
 *
 * Used by the simulator, the peripheral models, the host hardware layer and
 * tests; never by firmware modules (they only see lib/kernel/kernel.h).
 *
 * How the host port works
 * - Every task is a fiber of one host thread, the scheduler thread (the one
 *   that called vTaskStartScheduler()): its own host stack, switched in user
 *   space. Only one task runs at a time, as on the device, and a task switch
 *   costs no system call.
 * - That thread's own stack is the handler context: between tasks it runs
 *   the tick, the model events and the task switches, exactly when the
 *   device would take them (at a task's kernel entry or exit, during a busy
 *   wait, or while the CPU is idle).
 * - Task stacks: the declared size scaled up for host frames, plus a margin
 *   for host code, above a guard region. A task that runs off its stack
 *   faults in the guard region: the program prints "Stack overflow in
 *   thread <name>" on standard error and ends with
 *   KERNEL_HOST_CRASH_EXIT_STATUS, like any other crash on the host.
 * - There is one device clock, in nanoseconds from the scheduler start. The
 *   kernel tick (1 ms) derives from it.
 * - Virtual time (default): the clock only moves when the simulated system
 *   makes it move. Each kernel entry by a task costs KERNEL_HOST_ENTRY_COST_NS
 *   of device time (so code that polls the tick sees time pass), busy-waits
 *   add their length, and when every task is blocked the clock jumps straight
 *   to the nearest task timeout or model event. Runs are deterministic and a
 *   30 s timeout costs nothing.
 * - Real time: the clock follows the host's monotonic clock; the tick is
 *   raised every 1 ms and model events run when their time comes. The host
 *   may stall the scheduler thread (a loaded machine): the clock then never
 *   runs more than a couple of ticks past the earliest pending deadline (a
 *   task timeout or a model event) before the firmware has been given the
 *   CPU for it; the rest of the stall is not device time. So a stall does not
 *   make timeouts expire together that the firmware would have met one by
 *   one, and device time runs a little behind host time after stalls.
 * - Interrupts: any host thread may enter interrupt context with
 *   kernel_host_isr_enter(). It takes the same interrupt lock that task
 *   critical sections and the handler context hold (so it waits while a task
 *   is inside one, and goes before the scheduler thread's next critical
 *   section), may call the FromISR kernel functions, and leaves with
 *   kernel_host_isr_exit(). A task switch it requests happens at the running
 *   task's next kernel entry, or at once when the CPU is idle.
 * - Model events: callbacks scheduled at a device time, run in interrupt
 *   context on the scheduler thread when the clock reaches that time (see
 *   below). Other host threads (an outside peer's reader) post their input
 *   as events: scheduling one wakes an idle scheduler thread.
 * - Threads that are neither tasks nor in interrupt context (the program's
 *   main thread, a model's helper thread) may call kernel.h functions only
 *   before the scheduler starts and after it ended; doing so while it runs
 *   is an assertion failure (use kernel_host_isr_enter() first).
 * - A task that blocks its host thread (a host sleep, a host lock) blocks
 *   every task and the model events with it, as a task spinning on the
 *   device would; interrupt threads can still enter interrupt context.
 * - A stopped task (deleted by another task, or still alive when the
 *   scheduler ends) is abandoned where it stood, as on the device: its
 *   frames never unwind and no destructor runs. In sanitizer builds the
 *   stack switches are announced to the address sanitizer, and the frames
 *   of abandoned tasks (and of tasks still alive when the program exits)
 *   are kept as roots for the leak checker, so memory they still point to
 *   is not reported as leaked.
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

/* Exit status of a program that a task's stack overflow ended: the status
 * of every crash on the host. */
#define KERNEL_HOST_CRASH_EXIT_STATUS 3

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

/* True from vTaskStartScheduler() until it returns: the device clock runs.
 * Enters no kernel call (so it costs no device time), for host layers that
 * use the device clock once there is one, in polling loops too. */
bool kernel_host_scheduler_running(void);

/* ---- Model events ------------------------------------------------------ */

typedef void (*KernelHostEventCallback)(void* context);
/* Identifies a scheduled event; 0 is never a valid id. */
typedef uint64_t KernelHostEventId;

/* Schedules callback(context) to run in interrupt context on the scheduler
 * thread when the device clock reaches at_ns (a time in the past means: as soon as possible).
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
 * kernel entry). Real time: ns of host time pass, and a task with
 * interrupts open takes the ticks and model events that fall due meanwhile
 * the same way. From a host thread that is not the scheduler thread: waits
 * ns of host time (virtual time: only moves the clock on). */
void kernel_host_busy_wait_ns(uint64_t ns);

/* Device time during which only the idle and timer tasks have run, up to
 * now: 0 while any other task is running. The simulator ends a run after
 * --idle-exit seconds of this. In virtual time, when every task waits for
 * ever and no event is scheduled, the clock stands still (the idle task
 * waits for an interrupt thread): schedule a model event to look at this
 * figure, which also moves the clock on. */
uint64_t kernel_host_idle_ns(void);

/* Counts the task named `name` (when it runs) as idle too, like the idle
 * and timer tasks: for a task that wakes on its own at a steady rate
 * whether or not anything happens, such as a display service woken by every
 * frame of its panel. At most eight names (a name given again counts
 * once); `name` must stay valid. Call before the scheduler starts. */
void kernel_host_add_idle_task_name(const char* name);

/* ---- Runs and tests ------------------------------------------------------ */

/* Ends the scheduler from any host thread or from interrupt context:
 * vTaskStartScheduler() returns. The running task is stopped at its next
 * kernel entry. Same as vTaskEndScheduler() from a task. */
void kernel_host_end_scheduler(void);

/* Returns the kernel to its state before the first use: releases every
 * task's stack (their user code never runs again), forgets all tasks, pending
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
