// The processor's services on the register bus: early set-up, delays and
// deadlines on the cycle counter (DWT CYCCNT), system reset and the jump to
// another image.
//
// Delays and deadlines count core clock cycles: the clock set-up declares
// the core clock at each change (4 MHz from reset, 160 MHz once the clock
// tree is up), and a duration is turned into cycles with it. The 32-bit
// counter wraps after about 26.8 s at 160 MHz, so longer durations are
// refused rather than silently cut short.

#include "targets/include/tarn_hal_cortex.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"

using namespace stm32u5;

namespace {

// The multi-speed oscillator's frequency after reset.
constexpr uint32_t kResetCoreClockHz = 4000000;

uint32_t core_clock_hz = kResetCoreClockHz;

uint32_t us_to_cycles(uint32_t us) {
    const uint64_t cycles = (uint64_t)us * (core_clock_hz / 1000000u);
    tarn_check(cycles <= UINT32_MAX);
    return (uint32_t)cycles;
}

uint32_t cycle_counter() {
    return dwt::CYCCNT::read();
}

// Vector tables of the images a jump can start.
uintptr_t jump_target(TarnHalCortexJumpType type) {
    switch(type) {
    case TarnHalCortexJumpDFU:
        return 0x0BF90000u;
    case TarnHalCortexJumpSRAM:
        return 0x20000000u;
    case TarnHalCortexJumpFlash:
        return 0x08000000u;
    }
    tarn_crash("Invalid parameter");
}

} // namespace

void tarn_hal_cortex_set_core_clock(uint32_t hz) {
    tarn_check(hz >= 1000000u);
    core_clock_hz = hz;
}

uint32_t tarn_hal_cortex_get_core_clock(void) {
    return core_clock_hz;
}

void tarn_hal_cortex_init_early(void) {
    // The trace unit must be on for the cycle counter to count; the debug
    // monitor makes DebugMon an exception of its own.
    dcb::DEMCR::set(dcb::kDemcrTrcEna | dcb::kDemcrMonEn);
    dwt::CYCCNT::write(0);
    dwt::CTRL::set(dwt::kCtrlCycCntEna);

    flash::ACR::set(flash::kAcrPrftEn);

    // The cache's associativity can only change while it is off.
    icache::CR::clear(icache::kCrEn);
    icache::CR::clear(icache::kCrWaySel);
    icache::CR::set(icache::kCrEn);
}

void tarn_hal_cortex_delay_us(uint32_t us) {
    const uint32_t cycles = us_to_cycles(us);
    const uint32_t start = cycle_counter();
    // Unsigned subtraction: correct across a wrap of the counter.
    while(cycle_counter() - start < cycles) {
    }
}

TarnHalCortexTimer tarn_hal_cortex_timer_get(uint32_t timeout_us) {
    TarnHalCortexTimer timer;
    timer.value = us_to_cycles(timeout_us);
    timer.start = cycle_counter();
    return timer;
}

bool tarn_hal_cortex_timer_is_expired(TarnHalCortexTimer timer) {
    return cycle_counter() - timer.start >= timer.value;
}

void tarn_hal_cortex_system_reset(void) {
    // Everything written so far reaches its target before the reset.
    tarn_hal_cortex_barrier();
    const uint32_t keep = scb::AIRCR::read() & scb::kAircrPriGroupMask;
    scb::AIRCR::write(scb::kAircrVectKey | keep | scb::kAircrSysResetReq);
    tarn_hal_cortex_barrier();
    // The reset takes a few cycles to arrive.
    for(;;) {
        tarn_hal_cortex_wait_for_interrupt();
    }
}

void tarn_hal_cortex_jump(TarnHalCortexJumpType type) {
    const uintptr_t target = jump_target(type);

    tarn_hal_cortex_disable_interrupts();
    systick::CTRL::write(0);

    // The other image starts with no line enabled and nothing pending.
    for(uint32_t bank = 0; bank < nvic::kBanks; bank++) {
        regs::write(nvic::ICER + bank * 4, 0xFFFFFFFFu);
        regs::write(nvic::ICPR + bank * 4, 0xFFFFFFFFu);
    }

    // The dead-battery pull-downs of the USB-C lines come back.
    pwr::UCPDR::clear(pwr::kUcpdrDbDis);

    // No stale instruction of this image survives in the cache.
    icache::CR::set(icache::kCrCacheInv);
    while(icache::SR::read() & icache::kSrBusyF) {
    }
    icache::CR::clear(icache::kCrEn);

    scb::VTOR::write((uint32_t)target);
    tarn_hal_cortex_barrier();

    tarn_hal_cortex_switch(reinterpret_cast<void*>(target));
    tarn_crash("Jump failed");
}
