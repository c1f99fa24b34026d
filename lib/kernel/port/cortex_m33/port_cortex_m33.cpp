// The Cortex-M33 port: task contexts on the process stack, switches in
// PendSV with lazy FPU stacking, BASEPRI critical sections, the SysTick
// tick and the idle hook (see kernel_cortex_m33.h).
//
// A saved task context, from the saved stack pointer upwards:
//   PSPLIM, EXC_RETURN, r4-r11        (saved by the switch, 10 words)
//   s16-s31                           (only when EXC_RETURN.FType is 0)
//   r0-r3, r12, lr, pc, xPSR          (stacked by the processor)
//   s0-s15, FPSCR, reserved           (only when EXC_RETURN.FType is 0)
// The task's port slot holds the saved stack pointer.
#include <stdint.h>

#include "lib/kernel/port/cortex_m33/kernel_cortex_m33.h"
#include "lib/kernel/port/port.h"

namespace {

// ---- System control space registers (ARMv8-M) -------------------------------

inline volatile uint32_t& reg32(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}
inline volatile uint8_t& reg8(uintptr_t address) {
  return *reinterpret_cast<volatile uint8_t*>(address);
}

constexpr uintptr_t kIcsr = 0xE000ED04;   // interrupt control and state
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uintptr_t kShprPendSv = 0xE000ED22;   // system handler priority, byte of exception 14
constexpr uintptr_t kShprSysTick = 0xE000ED23;  // byte of exception 15
constexpr uintptr_t kCpacr = 0xE000ED88;  // coprocessor access control
constexpr uint32_t kCpacrFpuFull = 0xFu << 20;  // CP10 and CP11: full access
constexpr uintptr_t kFpccr = 0xE000EF34;  // floating-point context control
constexpr uint32_t kFpccrAspen = 1u << 31;  // FP context is tracked (CONTROL.FPCA)
constexpr uint32_t kFpccrLspen = 1u << 30;  // lazy state preservation

// EXC_RETURN of a new task: thread mode, process stack, standard frame (no
// FP state), default callee stacking. The security bits (S, ES) are those
// of the handler that restores the task and are merged in at that moment.
constexpr uint32_t kExcReturnNewTask = 0xFFFFFFBCu;
constexpr uint32_t kInitialXpsr = 1u << 24;  // Thumb state

constexpr uint32_t kSavedWords = 10;  // PSPLIM, EXC_RETURN, r4-r11
constexpr uint32_t kStackedWords = 8; // r0-r3, r12, lr, pc, xPSR

static_assert(KERNEL_CORTEX_M33_SYSCALL_BASEPRI == 0x40, "the switch code below uses #0x40");
static_assert(KERNEL_CORTEX_M33_STACK_MARGIN_BYTES == (kSavedWords + 16) * 4,
              "the margin holds the registers saved in software");

// Written by the switch with BASEPRI raised, read in thread mode.
volatile bool running = false;
// Nesting of task-level critical sections. Global: no task switch happens
// while one is open, so it always belongs to the running task.
uint32_t critical_nesting = 0;
// The running task deleted itself: its context must not be saved.
bool discard_outgoing = false;

inline uint32_t read_basepri() {
  uint32_t value;
  asm volatile("mrs %0, basepri" : "=r"(value));
  return value;
}

inline void raise_basepri() {
  // basepri_max only ever makes the mask stricter.
  asm volatile(
      "msr basepri_max, %0\n"
      "dsb\n"
      "isb\n" ::"r"(KERNEL_CORTEX_M33_SYSCALL_BASEPRI)
      : "memory");
}

inline void write_basepri(uint32_t value) {
  // The ISB lets an interrupt (or PendSV) that the old mask held off be
  // taken before the next instruction.
  asm volatile(
      "msr basepri, %0\n"
      "isb\n" ::"r"(value)
      : "memory");
}

inline uint32_t read_ipsr() {
  uint32_t value;
  asm volatile("mrs %0, ipsr" : "=r"(value));
  return value;
}

// A task function returned past the core's wrapper: cannot happen.
void task_exit_trap() {
  configASSERT(false);
  for (;;) {
  }
}

}  // namespace

// ---- Called from the exception handlers (with BASEPRI raised) ---------------

extern "C" __attribute__((used)) void* kernel_cortex_m33_switch(void* saved_sp) {
  if (discard_outgoing) {
    discard_outgoing = false;
  } else {
    *kernel_core_port_slot(kernel_core_current()) = saved_sp;
  }
  kernel_core_switch_context();
  return *kernel_core_port_slot(kernel_core_current());
}

extern "C" __attribute__((used)) void* kernel_cortex_m33_first_context(void) {
  configASSERT(!running);
  critical_nesting = 0;
  running = true;
  return *kernel_core_port_slot(kernel_core_current());
}

// Restores the context whose saved stack pointer is in r0 and returns to
// it; lr is the EXC_RETURN of the handler that branched here. Entered with
// BASEPRI raised; the task runs with BASEPRI 0.
extern "C" __attribute__((naked, used)) void kernel_cortex_m33_restore(void) {
  asm volatile(
      "ldmia r0!, {r2-r11}\n"    // r2 PSPLIM, r3 EXC_RETURN, r4-r11
      "tst r3, #0x10\n"
      "it eq\n"
      "vldmiaeq r0!, {s16-s31}\n"
      "mov r1, #0\n"
      "msr psplim, r1\n"         // no limit while the stack pointer changes
      "msr psp, r0\n"
      "msr psplim, r2\n"
      "and r1, lr, #0x41\n"      // the security bits (S, ES) of this handler
      "orr r3, r3, r1\n"
      "mov r1, #0\n"
      "msr basepri, r1\n"
      "isb\n"
      "bx r3\n");
}

extern "C" __attribute__((naked)) void kernel_cortex_m33_pendsv_handler(void) {
  asm volatile(
      "mrs r0, psp\n"
      "isb\n"
      "tst lr, #0x10\n"          // FType 0: the task has an FP context
      "it eq\n"
      "vstmdbeq r0!, {s16-s31}\n"  // also completes a pending lazy save of s0-s15
      "mrs r2, psplim\n"
      "mov r3, lr\n"
      "stmdb r0!, {r2-r11}\n"
      "mov r1, #0x40\n"
      "msr basepri, r1\n"
      "dsb\n"
      "isb\n"
      "push {r3, lr}\n"
      "bl kernel_cortex_m33_switch\n"
      "pop {r3, lr}\n"
      "b kernel_cortex_m33_restore\n");
}

extern "C" __attribute__((naked)) void kernel_cortex_m33_svc_handler(void) {
  asm volatile(
      "mov r1, #0x40\n"
      "msr basepri, r1\n"
      "dsb\n"
      "isb\n"
      "push {r0, lr}\n"
      "bl kernel_cortex_m33_first_context\n"
      "pop {r1, lr}\n"
      "b kernel_cortex_m33_restore\n");
}

namespace {

// Resets the main stack to its top and starts the first task. Never returns.
__attribute__((naked, noreturn)) void launch_first_task() {
  asm volatile(
      "ldr r0, =0xE000ED08\n"    // VTOR
      "ldr r0, [r0]\n"
      "ldr r0, [r0]\n"           // the initial main stack pointer
      "msr msp, r0\n"
      "mov r0, #0\n"
      "msr basepri, r0\n"        // the SVC must not be masked
      "cpsie i\n"
      "cpsie f\n"
      "dsb\n"
      "isb\n"
      "svc 0\n"
      "b .\n"
      ".ltorg\n");
}

}  // namespace

// ---- The port interface --------------------------------------------------------

extern "C" {

void kernel_port_critical_enter(void) {
  raise_basepri();
  critical_nesting++;
}

void kernel_port_critical_exit(void) {
  configASSERT(critical_nesting > 0);
  if (--critical_nesting == 0) write_basepri(0);
}

uint32_t kernel_port_mask(void) {
  const uint32_t previous = read_basepri();
  raise_basepri();
  return previous;
}

void kernel_port_unmask(uint32_t previous) { write_basepri(previous); }

void kernel_port_disable_interrupts(void) { raise_basepri(); }

void kernel_port_enable_interrupts(void) { write_basepri(0); }

bool kernel_port_in_isr(void) { return (read_ipsr() & 0x1FFu) != 0; }

void kernel_port_request_switch(void) {
  // Before the first task runs the core picks it at the start anyway.
  if (!running) return;
  reg32(kIcsr) = kIcsrPendSvSet;
  asm volatile("dsb\nisb" ::: "memory");
}

void kernel_port_task_create(void** port_slot, StackType_t* stack, uint32_t stack_words,
                             void (*entry)(void*), void* argument) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(stack);
  const uintptr_t end = base + (uintptr_t)stack_words * sizeof(StackType_t);
  const uintptr_t limit = (base + KERNEL_CORTEX_M33_STACK_MARGIN_BYTES + 7u) & ~(uintptr_t)7u;
  uint32_t* sp = reinterpret_cast<uint32_t*>(end & ~(uintptr_t)7u);
  // Room for the first frame above the limit, and some for the task itself.
  configASSERT(reinterpret_cast<uintptr_t>(sp) >= limit + (kSavedWords + kStackedWords) * 4u + 64u);

  *--sp = kInitialXpsr;
  *--sp = reinterpret_cast<uintptr_t>(entry) & ~(uintptr_t)1u;  // pc
  *--sp = reinterpret_cast<uintptr_t>(&task_exit_trap);         // lr
  *--sp = 0;                                                    // r12
  *--sp = 0;                                                    // r3
  *--sp = 0;                                                    // r2
  *--sp = 0;                                                    // r1
  *--sp = reinterpret_cast<uintptr_t>(argument);                // r0
  for (int i = 0; i < 8; i++) *--sp = 0;                        // r4-r11
  *--sp = kExcReturnNewTask;
  *--sp = (uint32_t)limit;
  *port_slot = sp;
}

void kernel_port_task_delete(void** port_slot, bool is_self) {
  *port_slot = nullptr;
  // The switch that follows a self-deletion has nowhere to save to.
  if (is_self) discard_outgoing = true;
}

void kernel_port_start_scheduler(void) {
  // The start-up enables the FPU before any code runs; without it the
  // first floating-point instruction of a task would fault.
  configASSERT((reg32(kCpacr) & kCpacrFpuFull) == kCpacrFpuFull);
  reg32(kFpccr) |= kFpccrAspen | kFpccrLspen;
  // PendSV and SysTick at the lowest priority: a switch never interrupts a
  // handler, and the tick yields to every device interrupt.
  reg8(kShprPendSv) = 0xFF;
  reg8(kShprSysTick) = 0xFF;
  launch_first_task();
}

void kernel_port_end_scheduler(void) {
  // The device runs its scheduler for ever.
  configASSERT(false);
}

void kernel_port_idle(TickType_t expected_idle_ticks) {
  vPortSuppressTicksAndSleep(expected_idle_ticks);
}

void kernel_cortex_m33_tick(void) {
  if (!running) return;
  const uint32_t previous = kernel_port_mask();
  if (kernel_core_tick()) kernel_port_request_switch();
  kernel_port_unmask(previous);
}

}  // extern "C"
