#pragma once

// Register definitions of the STM32U5 and its Cortex-M33 core, written from
// the Arm v8-M architecture manual and the STM32U5 reference manual. Only
// the registers the hardware layer uses are here; peripherals are reached
// through their non-secure addresses (the image runs without TrustZone).

#include <stdint.h>

namespace stm32u5 {

template <uintptr_t address>
struct Reg32 {
    static volatile uint32_t& ref() {
        return *reinterpret_cast<volatile uint32_t*>(address);
    }
    static uint32_t read() {
        return ref();
    }
    static void write(uint32_t value) {
        ref() = value;
    }
    static void set(uint32_t bits) {
        ref() = ref() | bits;
    }
    static void clear(uint32_t bits) {
        ref() = ref() & ~bits;
    }
};

// ---- Core: system control block ---------------------------------------------
namespace scb {
using VTOR = Reg32<0xE000ED08>;  // vector table offset
using CPACR = Reg32<0xE000ED88>; // coprocessor access control
constexpr uint32_t kCpacrCp10Cp11Full = 0xFu << 20;
} // namespace scb

// ---- Core: debug control block and data watchpoint unit -----------------------
namespace dcb {
using DHCSR = Reg32<0xE000EDF0>; // debug halting control and status
constexpr uint32_t kDhcsrCDebugEn = 1u << 0;
using DEMCR = Reg32<0xE000EDFC>; // debug exception and monitor control
constexpr uint32_t kDemcrTrcEna = 1u << 24;
} // namespace dcb

namespace dwt {
using CTRL = Reg32<0xE0001000>;
constexpr uint32_t kCtrlCycCntEna = 1u << 0;
using CYCCNT = Reg32<0xE0001004>; // cycle counter
} // namespace dwt

// ---- Microcontroller debug unit -------------------------------------------------
namespace dbgmcu {
using CR = Reg32<0xE0044004>;
constexpr uint32_t kCrDbgStop = 1u << 1;    // debug kept alive in Stop modes
constexpr uint32_t kCrDbgStandby = 1u << 2; // and in Standby mode
} // namespace dbgmcu

// ---- Reset and clock control ---------------------------------------------------
namespace rcc {
constexpr uintptr_t kBase = 0x46020C00;
using CR = Reg32<kBase + 0x000>;
constexpr uint32_t kCrMsisOn = 1u << 0;
constexpr uint32_t kCrHseOn = 1u << 16;
constexpr uint32_t kCrHseByp = 1u << 18;
constexpr uint32_t kCrCssOn = 1u << 19;
constexpr uint32_t kCrPll1On = 1u << 24;
constexpr uint32_t kCrPll2On = 1u << 26;
constexpr uint32_t kCrPll3On = 1u << 28;
using CFGR1 = Reg32<kBase + 0x01C>;
constexpr uint32_t kCfgr1SwsMask = 3u << 2; // 0: MSIS is the system clock
using CFGR2 = Reg32<kBase + 0x020>;
using CFGR3 = Reg32<kBase + 0x024>;
using PLL1CFGR = Reg32<kBase + 0x028>;
using PLL2CFGR = Reg32<kBase + 0x02C>;
using PLL3CFGR = Reg32<kBase + 0x030>;
using CIER = Reg32<kBase + 0x050>;
} // namespace rcc

// ---- Embedded flash controller (non-secure view) ------------------------------
namespace flash {
constexpr uintptr_t kBase = 0x40022000;
using ACR = Reg32<kBase + 0x000>;
using NSKEYR = Reg32<kBase + 0x008>; // non-secure key
using OPTKEYR = Reg32<kBase + 0x010>; // option key
using NSSR = Reg32<kBase + 0x020>; // non-secure status
using NSCR = Reg32<kBase + 0x028>; // non-secure control
using OPTR = Reg32<kBase + 0x040>; // option register
// Flash-size data word (KiB), in the device's engineering data.
constexpr uintptr_t kSizeDataAddress = 0x0BFA07A0;
} // namespace flash

} // namespace stm32u5
