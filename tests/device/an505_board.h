#pragma once

// The emulated board the kernel port is proven on: QEMU's mps2-an505, a
// Cortex-M33 with FPU at 20 MHz. This is the test image's own little
// hardware layer: console on UART0, the kernel tick from SysTick, two
// interrupt lines for the tests, fault reports, and the end of the run
// through semihosting (QEMU's exit status).

#include <stdint.h>

// Console (UART0).
void board_puts(const char* text);
void board_putu(uint32_t value);

// Ends the emulation: exit status 0 when `passed`, 1 otherwise.
[[noreturn]] void board_exit(bool passed);

// Hardware priority bytes used by the tests: one that may call the kernel
// (masked by its critical sections), one above the kernel's ceiling.
constexpr uint8_t kBoardPriorityKernel = 0x60;
constexpr uint8_t kBoardPriorityAboveKernel = 0x20;

// Interrupt lines of the tests: TIMER0 (periodic), and two lines that only
// software pends.
constexpr uint32_t kBoardIrqTimer0 = 3;
constexpr uint32_t kBoardIrqTest1 = 4;
constexpr uint32_t kBoardIrqTest2 = 5;

using BoardIsr = void (*)();
// Installs the handler of a test line, sets its priority and enables it
// (null: disables the line).
void board_irq_set(uint32_t irq, BoardIsr isr, uint8_t priority);
void board_irq_pend(uint32_t irq);

// TIMER0 interrupts every `cycles` core clocks (0 stops it); the handler
// must call board_timer0_clear().
void board_timer0_start(uint32_t cycles);
void board_timer0_clear();

// Stops or restarts the kernel tick (the SysTick interrupt).
void board_systick_enable(bool enable);

// The idle hook's record: bit n set when the kernel passed n expected idle
// ticks (31 and more: bit 31) since the previous call, which clears it.
uint32_t board_idle_hook_take();

// A UsageFault for a stack overflow (STKOF) calls this instead of failing
// the run: the test that provokes one finishes the run from here.
using BoardStackOverflowHook = void (*)();
void board_set_stack_overflow_hook(BoardStackOverflowHook hook);
