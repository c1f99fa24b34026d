// What the hardware layer's test image needs from QEMU's mps2-an505 where
// the board differs from the STM32U5: no clock tree to reset at start-up
// (the core runs at a fixed 20 MHz), the log on the console, the kernel
// tick from SysTick at that clock, a free-running timer.

#include "tests/device/an505_board.h"

#include "core/check.h"
#include "core/log.h"
#include "lib/kernel/kernel.h"

namespace {

inline volatile uint32_t& reg32(uintptr_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

// Armv8-M SysTick.
constexpr uintptr_t kSysTickCsr = 0xE000E010;
constexpr uintptr_t kSysTickRvr = 0xE000E014;
constexpr uintptr_t kSysTickCvr = 0xE000E018;
constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickCoreClock = 1u << 2;

// CMSDK APB TIMER0.
constexpr uintptr_t kTimer0Ctrl = 0x40000000;
constexpr uintptr_t kTimer0Value = 0x40000004;
constexpr uintptr_t kTimer0Reload = 0x40000008;
constexpr uint32_t kTimerEnable = 1u << 0;

void console_log_tx(const uint8_t* data, size_t size, void* context) {
    (void)context;
    board_write(data, size);
}

} // namespace

// The STM32U5's start-up resets its clock tree here; this board's clock is
// fixed.
extern "C" void tarn_hal_startup_clock_reset(void) {
}

void board_hal_log_to_console() {
    tarn_check(tarn_log_add_handler(TarnLogHandler{console_log_tx, nullptr}));
}

void board_hal_tick_start() {
    reg32(kSysTickCsr) = 0;
    reg32(kSysTickRvr) = kBoardCoreClockHz / configTICK_RATE_HZ - 1;
    reg32(kSysTickCvr) = 0;
    reg32(kSysTickCsr) = kSysTickCoreClock | kSysTickInterrupt | kSysTickEnable;
}

void board_hal_timer0_free_run() {
    reg32(kTimer0Ctrl) = 0;
    reg32(kTimer0Reload) = 0xFFFFFFFFu;
    reg32(kTimer0Value) = 0xFFFFFFFFu;
    reg32(kTimer0Ctrl) = kTimerEnable;
}

uint32_t board_hal_timer0_value() {
    return reg32(kTimer0Value);
}
