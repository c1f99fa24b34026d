#pragma once

// Register definitions of the STM32U5 and its Cortex-M33 core, written from
// the Arm v8-M architecture manual and the STM32U5 reference manual:
// peripheral addresses, register offsets and field masks. Only what the
// hardware layer uses is here; peripherals are reached through their
// non-secure addresses (the image runs without TrustZone).
//
// Every access goes through the register bus (regs.h). Single-instance
// registers are regs::Reg32 types (rcc::CR::set(...)); peripherals with
// several instances give offsets to add to an instance's base address.

#include <stdint.h>

#include "targets/shared/regs/regs.h"

namespace stm32u5 {

using regs::Reg32;

// ---- Memory map -----------------------------------------------------------------
namespace base {
// APB1
constexpr uintptr_t TIM2 = 0x40000000;
constexpr uintptr_t TIM3 = 0x40000400;
constexpr uintptr_t TIM4 = 0x40000800;
constexpr uintptr_t TIM5 = 0x40000C00;
constexpr uintptr_t TIM6 = 0x40001000;
constexpr uintptr_t TIM7 = 0x40001400;
constexpr uintptr_t SPI2 = 0x40003800;
constexpr uintptr_t USART2 = 0x40004400;
constexpr uintptr_t USART3 = 0x40004800;
constexpr uintptr_t UART4 = 0x40004C00;
constexpr uintptr_t UART5 = 0x40005000;
constexpr uintptr_t I2C1 = 0x40005400;
constexpr uintptr_t I2C2 = 0x40005800;
constexpr uintptr_t USART6 = 0x40006400;
constexpr uintptr_t UCPD1 = 0x4000DC00;
// APB2
constexpr uintptr_t TIM1 = 0x40012C00;
constexpr uintptr_t SPI1 = 0x40013000;
constexpr uintptr_t TIM8 = 0x40013400;
constexpr uintptr_t USART1 = 0x40013800;
constexpr uintptr_t TIM15 = 0x40014000;
constexpr uintptr_t TIM16 = 0x40014400;
constexpr uintptr_t TIM17 = 0x40014800;
constexpr uintptr_t SAI1 = 0x40015400;
// AHB1
constexpr uintptr_t GPDMA1 = 0x40020000;
constexpr uintptr_t FLASH = 0x40022000;
constexpr uintptr_t DMA2D = 0x4002B000;
constexpr uintptr_t ICACHE = 0x40030400;
// AHB2
constexpr uintptr_t GPIOA = 0x42020000;
constexpr uintptr_t GPIO_STRIDE = 0x400; // GPIOB = GPIOA + 0x400 ... GPIOJ
constexpr uintptr_t OTG_HS = 0x42040000;
constexpr uintptr_t RNG = 0x420C0800;
constexpr uintptr_t SDMMC1 = 0x420C8000;
constexpr uintptr_t OCTOSPIM = 0x420C4000;
constexpr uintptr_t OCTOSPI1 = 0x420D1400;
// APB3
constexpr uintptr_t SYSCFG = 0x46000400;
constexpr uintptr_t RTC = 0x46007800;
constexpr uintptr_t TAMP = 0x46007C00;
// AHB3
constexpr uintptr_t PWR = 0x46020800;
constexpr uintptr_t RCC = 0x46020C00;
constexpr uintptr_t EXTI = 0x46022000;
constexpr uintptr_t LPDMA1 = 0x46025000;
// Core
constexpr uintptr_t DWT = 0xE0001000;
constexpr uintptr_t SCS = 0xE000E000;
constexpr uintptr_t SYSTICK = 0xE000E010;
constexpr uintptr_t NVIC = 0xE000E100;
constexpr uintptr_t SCB = 0xE000ED00;
constexpr uintptr_t MPU = 0xE000ED90;
constexpr uintptr_t DCB = 0xE000EDF0;
constexpr uintptr_t DBGMCU = 0xE0044000;
// Engineering and one-time-programmable data in the flash's information block.
constexpr uintptr_t OTP = 0x0BFA0000;
constexpr uintptr_t UID = 0x0BFA0700;
constexpr uintptr_t FLASH_SIZE_DATA = 0x0BFA07A0;
} // namespace base

// ---- Core: system control block ---------------------------------------------
namespace scb {
using CPUID = Reg32<0xE000ED00>; // processor identification
using ICSR = Reg32<0xE000ED04>;  // interrupt control and state
constexpr uint32_t kIcsrPendStClr = 1u << 25;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uint32_t kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
using VTOR = Reg32<0xE000ED08>;  // vector table offset
using AIRCR = Reg32<0xE000ED0C>; // application interrupt and reset control
constexpr uint32_t kAircrVectKeyMask = 0xFFFFu << 16;
constexpr uint32_t kAircrVectKey = 0x05FAu << 16;     // written with every change
constexpr uint32_t kAircrVectKeyStat = 0xFA05u << 16; // what the field reads
constexpr uint32_t kAircrSysResetReq = 1u << 2;
constexpr uint32_t kAircrPriGroupMask = 7u << 8;
using SCR = Reg32<0xE000ED10>;   // system control
using CCR = Reg32<0xE000ED14>;   // configuration and control
using SHPR1 = Reg32<0xE000ED18>; // priorities of exceptions 4 to 7
using SHPR2 = Reg32<0xE000ED1C>; // priorities of exceptions 8 to 11
using SHPR3 = Reg32<0xE000ED20>; // priorities of exceptions 12 to 15
// The priority byte of system exception n (4 to 15) is at kShprByte + n.
constexpr uintptr_t kShprByte = 0xE000ED14;
constexpr uint32_t kExceptionPendSv = 14;
constexpr uint32_t kExceptionSysTick = 15;
using SHCSR = Reg32<0xE000ED24>; // system handler control and state
constexpr uint32_t kShcsrMemFaultEna = 1u << 16;
constexpr uint32_t kShcsrBusFaultEna = 1u << 17;
constexpr uint32_t kShcsrUsgFaultEna = 1u << 18;
using CFSR = Reg32<0xE000ED28>; // configurable fault status (write one to clear)
// MemManage status, bits 0-7.
constexpr uint32_t kCfsrIaccViol = 1u << 0;
constexpr uint32_t kCfsrDaccViol = 1u << 1;
constexpr uint32_t kCfsrMUnstkErr = 1u << 3;
constexpr uint32_t kCfsrMStkErr = 1u << 4;
constexpr uint32_t kCfsrMLspErr = 1u << 5;
constexpr uint32_t kCfsrMmarValid = 1u << 7;
// BusFault status, bits 8-15.
constexpr uint32_t kCfsrIBusErr = 1u << 8;
constexpr uint32_t kCfsrPreciseErr = 1u << 9;
constexpr uint32_t kCfsrImpreciseErr = 1u << 10;
constexpr uint32_t kCfsrUnstkErr = 1u << 11;
constexpr uint32_t kCfsrStkErr = 1u << 12;
constexpr uint32_t kCfsrLspErr = 1u << 13;
constexpr uint32_t kCfsrBfarValid = 1u << 15;
// UsageFault status, bits 16-31.
constexpr uint32_t kCfsrUndefInstr = 1u << 16;
constexpr uint32_t kCfsrInvState = 1u << 17;
constexpr uint32_t kCfsrInvPc = 1u << 18;
constexpr uint32_t kCfsrNoCp = 1u << 19;
constexpr uint32_t kCfsrStkOf = 1u << 20;
constexpr uint32_t kCfsrUnaligned = 1u << 24;
constexpr uint32_t kCfsrDivByZero = 1u << 25;
using HFSR = Reg32<0xE000ED2C>;  // HardFault status (write one to clear)
using DFSR = Reg32<0xE000ED30>;  // debug fault status (write one to clear)
using MMFAR = Reg32<0xE000ED34>; // MemManage fault address
using BFAR = Reg32<0xE000ED38>;  // BusFault address
using CPACR = Reg32<0xE000ED88>; // coprocessor access control
constexpr uint32_t kCpacrCp10Cp11Full = 0xFu << 20;
} // namespace scb

// ---- Core: SysTick timer -----------------------------------------------------------
namespace systick {
using CTRL = Reg32<0xE000E010>; // control and status
constexpr uint32_t kCtrlEnable = 1u << 0;
constexpr uint32_t kCtrlTickInt = 1u << 1;
constexpr uint32_t kCtrlClkSource = 1u << 2; // the processor clock (else the reference clock)
constexpr uint32_t kCtrlCountFlag = 1u << 16;
using LOAD = Reg32<0xE000E014>; // reload value, 24 bits
constexpr uint32_t kLoadMask = 0x00FFFFFFu;
using VAL = Reg32<0xE000E018>;   // current value
using CALIB = Reg32<0xE000E01C>; // calibration
} // namespace systick

// ---- Core: memory protection unit (Armv8-M, non-secure) -------------------------
namespace mpu {
using TYPE = Reg32<0xE000ED90>;
constexpr uint32_t kTypeDRegionMask = 0xFFu << 8;
using CTRL = Reg32<0xE000ED94>;
constexpr uint32_t kCtrlEnable = 1u << 0;
constexpr uint32_t kCtrlHfNmiEna = 1u << 1;
constexpr uint32_t kCtrlPrivDefEna = 1u << 2;
using RNR = Reg32<0xE000ED98>;  // region number
using RBAR = Reg32<0xE000ED9C>; // region base address and access
constexpr uint32_t kRbarBaseMask = 0xFFFFFFE0u;
constexpr uint32_t kRbarShMask = 3u << 3;
constexpr uint32_t kRbarApMask = 3u << 1;
constexpr uint32_t kRbarApPrivRw = 0u << 1; // read-write, privileged only
constexpr uint32_t kRbarApAnyRw = 1u << 1;  // read-write, any privilege
constexpr uint32_t kRbarApPrivRo = 2u << 1; // read-only, privileged only
constexpr uint32_t kRbarApAnyRo = 3u << 1;  // read-only, any privilege
constexpr uint32_t kRbarXn = 1u << 0;       // execute never
using RLAR = Reg32<0xE000EDA0>;             // region limit address and attributes
constexpr uint32_t kRlarLimitMask = 0xFFFFFFE0u;
constexpr uint32_t kRlarAttrIndxMask = 7u << 1;
constexpr uint32_t kRlarEn = 1u << 0;
using MAIR0 = Reg32<0xE000EDC0>; // memory attributes 0 to 3, a byte each
using MAIR1 = Reg32<0xE000EDC4>; // memory attributes 4 to 7
// Regions start and end on 32-byte boundaries.
constexpr uint32_t kGranule = 32;
} // namespace mpu

// ---- Core: debug control block and data watchpoint unit -----------------------
namespace dcb {
using DHCSR = Reg32<0xE000EDF0>; // debug halting control and status
constexpr uint32_t kDhcsrCDebugEn = 1u << 0;
using DEMCR = Reg32<0xE000EDFC>; // debug exception and monitor control
constexpr uint32_t kDemcrMonEn = 1u << 16;
constexpr uint32_t kDemcrTrcEna = 1u << 24;
} // namespace dcb

namespace dwt {
using CTRL = Reg32<0xE0001000>;
constexpr uint32_t kCtrlCycCntEna = 1u << 0;
constexpr uint32_t kCtrlNoCycCnt = 1u << 25;
using CYCCNT = Reg32<0xE0001004>; // cycle counter
} // namespace dwt

// ---- Core: interrupt controller ------------------------------------------------
namespace nvic {
// Banks of 32 lines each: line n is bit n % 32 of word n / 32.
constexpr uintptr_t ISER = base::NVIC + 0x000; // set-enable
constexpr uintptr_t ICER = base::NVIC + 0x080; // clear-enable
constexpr uintptr_t ISPR = base::NVIC + 0x100; // set-pending
constexpr uintptr_t ICPR = base::NVIC + 0x180; // clear-pending
constexpr uintptr_t IABR = base::NVIC + 0x200; // active
constexpr uintptr_t IPR = base::NVIC + 0x300;  // one priority byte per line
constexpr uint32_t kBanks = 5;
constexpr uint32_t kPriorityBits = 4;
} // namespace nvic

// ---- Microcontroller debug unit -------------------------------------------------
namespace dbgmcu {
using IDCODE = Reg32<0xE0044000>;
using CR = Reg32<0xE0044004>;
constexpr uint32_t kCrDbgStop = 1u << 1;    // debug kept alive in Stop modes
constexpr uint32_t kCrDbgStandby = 1u << 2; // and in Standby mode
} // namespace dbgmcu

// ---- Reset and clock control ---------------------------------------------------
namespace rcc {
constexpr uintptr_t kBase = base::RCC;
using CR = Reg32<kBase + 0x000>;
constexpr uint32_t kCrMsisOn = 1u << 0;
constexpr uint32_t kCrMsisRdy = 1u << 2;
constexpr uint32_t kCrMsikOn = 1u << 4;
constexpr uint32_t kCrMsikRdy = 1u << 5;
constexpr uint32_t kCrHsiOn = 1u << 8;
constexpr uint32_t kCrHsiRdy = 1u << 10;
constexpr uint32_t kCrHsi48On = 1u << 12;
constexpr uint32_t kCrHsi48Rdy = 1u << 13;
constexpr uint32_t kCrHseOn = 1u << 16;
constexpr uint32_t kCrHseRdy = 1u << 17;
constexpr uint32_t kCrHseByp = 1u << 18;
constexpr uint32_t kCrCssOn = 1u << 19;
constexpr uint32_t kCrPll1On = 1u << 24;
constexpr uint32_t kCrPll1Rdy = 1u << 25;
constexpr uint32_t kCrPll2On = 1u << 26;
constexpr uint32_t kCrPll2Rdy = 1u << 27;
constexpr uint32_t kCrPll3On = 1u << 28;
constexpr uint32_t kCrPll3Rdy = 1u << 29;
using ICSCR1 = Reg32<kBase + 0x008>; // multi-speed oscillator ranges
constexpr uint32_t kIcscr1MsiRgSel = 1u << 23; // ranges from this register (else from CSR)
constexpr uint32_t kIcscr1MsikRangeMask = 0xFu << 24;
constexpr uint32_t kIcscr1MsisRangeMask = 0xFu << 28;
using ICSCR2 = Reg32<kBase + 0x00C>; // multi-speed oscillator trimming
constexpr uint32_t kIcscr2MsiTrim0Mask = 0x1Fu << 0;
using ICSCR3 = Reg32<kBase + 0x010>;
using CFGR1 = Reg32<kBase + 0x01C>;
constexpr uint32_t kCfgr1SwMask = 3u << 0;  // system clock switch
constexpr uint32_t kCfgr1SwsMask = 3u << 2; // system clock in use
constexpr uint32_t kSwMsis = 0;
constexpr uint32_t kSwHsi16 = 1;
constexpr uint32_t kSwHse = 2;
constexpr uint32_t kSwPll1 = 3;
using CFGR2 = Reg32<kBase + 0x020>;
constexpr uint32_t kCfgr2HpreMask = 0xFu << 0;  // AHB prescaler: 0-7 /1, 8 /2, 9 /4 ...
constexpr uint32_t kCfgr2Ppre1Mask = 7u << 4;   // APB1 prescaler: 0-3 /1, 4 /2 ...
constexpr uint32_t kCfgr2Ppre2Mask = 7u << 8;   // APB2 prescaler
constexpr uint32_t kHpreDiv2 = 8;
using CFGR3 = Reg32<kBase + 0x024>;
constexpr uint32_t kCfgr3Ppre3Mask = 7u << 4;   // APB3 prescaler
using PLL1CFGR = Reg32<kBase + 0x028>;
constexpr uint32_t kPllCfgrSrcMask = 3u << 0;
constexpr uint32_t kPllSrcNone = 0;
constexpr uint32_t kPllSrcMsis = 1;
constexpr uint32_t kPllSrcHsi16 = 2;
constexpr uint32_t kPllSrcHse = 3;
constexpr uint32_t kPllCfgrRgeMask = 3u << 2;  // input range: 0-2 4-8 MHz, 3 8-16 MHz
constexpr uint32_t kPllRge8To16MHz = 3;
constexpr uint32_t kPllCfgrFracEn = 1u << 4;
constexpr uint32_t kPllCfgrMMask = 0xFu << 8;      // divider M = field + 1
constexpr uint32_t kPllCfgrMBoostMask = 0xFu << 12; // booster clock divider
constexpr uint32_t kPllCfgrPEn = 1u << 16;
constexpr uint32_t kPllCfgrQEn = 1u << 17;
constexpr uint32_t kPllCfgrREn = 1u << 18;
using PLL2CFGR = Reg32<kBase + 0x02C>;
using PLL3CFGR = Reg32<kBase + 0x030>;
using PLL1DIVR = Reg32<kBase + 0x034>;
constexpr uint32_t kPllDivrNMask = 0x1FFu << 0; // multiplier N = field + 1
constexpr uint32_t kPllDivrPMask = 0x7Fu << 9;  // dividers P, Q, R = field + 1
constexpr uint32_t kPllDivrQMask = 0x7Fu << 16;
constexpr uint32_t kPllDivrRMask = 0x7Fu << 24;
using PLL1FRACR = Reg32<kBase + 0x038>;
using CIER = Reg32<kBase + 0x050>;
using CIFR = Reg32<kBase + 0x054>; // interrupt flags
constexpr uint32_t kCifrHseCssF = 1u << 10;
using CICR = Reg32<kBase + 0x058>; // interrupt flags clear
constexpr uint32_t kCicrHseCssC = 1u << 10;
// Reset and clock-enable registers, by address (tarn_hal_bus indexes them).
constexpr uintptr_t AHB1RSTR = kBase + 0x060;
constexpr uintptr_t AHB2RSTR1 = kBase + 0x064;
constexpr uintptr_t AHB2RSTR2 = kBase + 0x068;
constexpr uintptr_t AHB3RSTR = kBase + 0x06C;
constexpr uintptr_t APB1RSTR1 = kBase + 0x074;
constexpr uintptr_t APB1RSTR2 = kBase + 0x078;
constexpr uintptr_t APB2RSTR = kBase + 0x07C;
constexpr uintptr_t APB3RSTR = kBase + 0x080;
constexpr uintptr_t AHB1ENR = kBase + 0x088;
constexpr uintptr_t AHB2ENR1 = kBase + 0x08C;
constexpr uintptr_t AHB2ENR2 = kBase + 0x090;
constexpr uintptr_t AHB3ENR = kBase + 0x094;
constexpr uintptr_t APB1ENR1 = kBase + 0x09C;
constexpr uintptr_t APB1ENR2 = kBase + 0x0A0;
constexpr uintptr_t APB2ENR = kBase + 0x0A4;
constexpr uintptr_t APB3ENR = kBase + 0x0A8;
constexpr uint32_t kAhb3EnrPwrEn = 1u << 2;
constexpr uint32_t kAhb2Enr1OtgHsEn = 1u << 14;
constexpr uint32_t kAhb2Enr1UsbPhyEn = 1u << 15;
constexpr uint32_t kApb3EnrSyscfgEn = 1u << 1;
using CCIPR1 = Reg32<kBase + 0x0E0>;
constexpr uint32_t kCcipr1SysTickSelMask = 3u << 22; // 0: HCLK / 8
constexpr uint32_t kCcipr1I2c1SelMask = 3u << 10;     // I2C1: 0 PCLK1, 1 SYSCLK, 2 HSI16, 3 MSIK
constexpr uint32_t kCcipr1Spi2SelMask = 3u << 16;     // SPI2: 0 PCLK1, 1 SYSCLK, 2 HSI16, 3 MSIK
constexpr uint32_t kSpiSelSysclk = 1;
using CCIPR2 = Reg32<kBase + 0x0E4>;
constexpr uint32_t kCcipr2Sai1SelMask = 7u << 5; // SAI1: 0 PLL2 P, 1 PLL3 P, 2 PLL1 P, 3 pin, 4 HSI16
constexpr uint32_t kCcipr2RngSelMask = 3u << 12;  // RNG: 0 HSI48, 1 HSI48 / 2, 2 MSIK
constexpr uint32_t kSai1SelPll1P = 2;
constexpr uint32_t kCcipr2SdmmcSel = 1u << 14;   // PLL1 P (else the 48 MHz clock)
constexpr uint32_t kCcipr2OtgHsSelMask = 3u << 30; // 0: HSE
using CCIPR3 = Reg32<kBase + 0x0E8>;
using BDCR = Reg32<kBase + 0x0F0>; // backup domain: written only with backup-domain access (PWR DBPR)
constexpr uint32_t kBdcrLseOn = 1u << 0;
constexpr uint32_t kBdcrLseRdy = 1u << 1;
constexpr uint32_t kBdcrLseByp = 1u << 2;
constexpr uint32_t kBdcrLseDrvMask = 3u << 3; // 0: lowest drive
constexpr uint32_t kBdcrLseCssOn = 1u << 5;
constexpr uint32_t kBdcrLseCssD = 1u << 6;   // failure detected
constexpr uint32_t kBdcrLseSysEn = 1u << 7;
constexpr uint32_t kBdcrRtcSelMask = 3u << 8; // RTC clock: 0 none, 1 LSE, 2 LSI, 3 HSE / 32
constexpr uint32_t kBdcrRtcSelLse = 1;
constexpr uint32_t kBdcrLseSysRdy = 1u << 11;
constexpr uint32_t kBdcrRtcEn = 1u << 15;
constexpr uint32_t kBdcrBdRst = 1u << 16;
using CSR = Reg32<kBase + 0x0F4>;
constexpr uint32_t kCsrMsisSRangeMask = 0xFu << 12; // MSIS range when ICSCR1 does not select it
} // namespace rcc

// ---- Power controller ------------------------------------------------------------
namespace pwr {
constexpr uintptr_t kBase = base::PWR;
using CR1 = Reg32<kBase + 0x000>;
using VOSR = Reg32<kBase + 0x00C>;
constexpr uint32_t kVosrBoostRdy = 1u << 14;
constexpr uint32_t kVosrVosRdy = 1u << 15;
constexpr uint32_t kVosrVosMask = 3u << 16; // 0: range 4 ... 3: range 1
constexpr uint32_t kVosRange1 = 3;
constexpr uint32_t kVosrBoostEn = 1u << 18;
constexpr uint32_t kVosrUsbPwrEn = 1u << 19;
constexpr uint32_t kVosrUsbBoostEn = 1u << 20;
using SVMCR = Reg32<kBase + 0x010>;
constexpr uint32_t kSvmcrUsv = 1u << 28;
constexpr uint32_t kSvmcrIo2Sv = 1u << 29;
using DBPR = Reg32<kBase + 0x028>;
constexpr uint32_t kDbprDbp = 1u << 0;
using UCPDR = Reg32<kBase + 0x02C>;
constexpr uint32_t kUcpdrDbDis = 1u << 0;
} // namespace pwr

// ---- System configuration controller -------------------------------------------------
namespace syscfg {
constexpr uintptr_t kBase = base::SYSCFG;
using CFGR1 = Reg32<kBase + 0x004>;
using FPUIMR = Reg32<kBase + 0x008>; // FPU exception interrupt enables
constexpr uint32_t kFpuimrAll = 0x3Fu; // invalid, divide by zero, underflow, overflow, denormal, inexact
using OTGHSPHYCR = Reg32<kBase + 0x074>; // USB high-speed PHY control
constexpr uint32_t kOtgHsPhyCrEn = 1u << 0;
constexpr uint32_t kOtgHsPhyCrPdCtrl = 1u << 1;
constexpr uint32_t kOtgHsPhyCrClkSelMask = 0xFu << 2; // reference clock: 3 = 16 MHz
constexpr uint32_t kPhyClk16MHz = 3;
} // namespace syscfg

// ---- Instruction cache ---------------------------------------------------------------
namespace icache {
constexpr uintptr_t kBase = base::ICACHE;
using CR = Reg32<kBase + 0x000>;
constexpr uint32_t kCrEn = 1u << 0;
constexpr uint32_t kCrCacheInv = 1u << 1;
constexpr uint32_t kCrWaySel = 1u << 2; // 2-way (else 1-way, direct mapped)
using SR = Reg32<kBase + 0x004>;
constexpr uint32_t kSrBusyF = 1u << 0;
constexpr uint32_t kSrBsyEndF = 1u << 1;
constexpr uint32_t kSrErrF = 1u << 2;
using IER = Reg32<kBase + 0x008>;
using FCR = Reg32<kBase + 0x00C>; // flag clear
constexpr uint32_t kFcrCBsyEndF = 1u << 1;
constexpr uint32_t kFcrCErrF = 1u << 2;
} // namespace icache

// ---- USB OTG high-speed core -------------------------------------------------------
namespace otg {
constexpr uintptr_t kBase = base::OTG_HS;
using GCCFG = Reg32<kBase + 0x038>; // general core configuration
constexpr uint32_t kGccfgVbDen = 1u << 21;      // VBUS detection
constexpr uint32_t kGccfgVbValExtOen = 1u << 23; // VBUS valid from the override below
constexpr uint32_t kGccfgVbValOval = 1u << 24;   // VBUS valid override value
using CID = Reg32<kBase + 0x03C>;
using GSNPSID = Reg32<kBase + 0x040>; // core identification
} // namespace otg

// ---- Embedded flash controller (non-secure view) ------------------------------
namespace flash {
constexpr uintptr_t kBase = base::FLASH;
using ACR = Reg32<kBase + 0x000>; // access control
constexpr uint32_t kAcrLatencyMask = 0xFu << 0; // wait states
constexpr uint32_t kAcrPrftEn = 1u << 8;        // prefetch
using NSKEYR = Reg32<kBase + 0x008>;  // non-secure key
using OPTKEYR = Reg32<kBase + 0x010>; // option key
using NSSR = Reg32<kBase + 0x020>;    // non-secure status
using NSCR = Reg32<kBase + 0x028>;    // non-secure control
using OPTR = Reg32<kBase + 0x040>;    // option register

// Key sequences.
constexpr uint32_t kKey1 = 0x45670123u;
constexpr uint32_t kKey2 = 0xCDEF89ABu;
constexpr uint32_t kOptKey1 = 0x08192A3Bu;
constexpr uint32_t kOptKey2 = 0x4C5D6E7Fu;

// NSSR.
constexpr uint32_t kSrEop = 1u << 0;
constexpr uint32_t kSrOperr = 1u << 1;
constexpr uint32_t kSrProgerr = 1u << 3;
constexpr uint32_t kSrWrperr = 1u << 4;
constexpr uint32_t kSrPgaerr = 1u << 5;
constexpr uint32_t kSrSizerr = 1u << 6;
constexpr uint32_t kSrPgserr = 1u << 7;
constexpr uint32_t kSrOptwerr = 1u << 13;
constexpr uint32_t kSrBsy = 1u << 16;
constexpr uint32_t kSrWdw = 1u << 17;
// OPERR, PROGERR, WRPERR, PGAERR, SIZERR, PGSERR.
constexpr uint32_t kSrProgramErrors = 0xFAu;

// NSCR.
constexpr uint32_t kCrPg = 1u << 0;
constexpr uint32_t kCrPer = 1u << 1;
constexpr uint32_t kCrPnbShift = 3;
constexpr uint32_t kCrPnbMask = 0xFFu << kCrPnbShift;
constexpr uint32_t kCrBker = 1u << 11;
constexpr uint32_t kCrBwr = 1u << 14;
constexpr uint32_t kCrStrt = 1u << 16;
constexpr uint32_t kCrOptstrt = 1u << 17;
constexpr uint32_t kCrOblLaunch = 1u << 27;
constexpr uint32_t kCrOptlock = 1u << 30;
constexpr uint32_t kCrLock = 1u << 31;

// OPTR: the pull-up on PA15.
constexpr uint32_t kOptrPa15Pupen = 1u << 28;

// The flash array: two banks of 8 KiB pages, programmed by quad-words
// (16 bytes) or bursts of eight quad-words (128 bytes).
constexpr uintptr_t kArrayBase = 0x08000000u;
constexpr uint32_t kArrayMaxSize = 4u * 1024 * 1024;
constexpr uint32_t kPageSize = 8192u;
constexpr uint32_t kQuadWord = 16u;
constexpr uint32_t kBurst = 128u;

// The information block: one-time-programmable area, unique id and the
// flash-size data word (KiB; 0 or 0xFFFF when blank).
constexpr uintptr_t kInfoBase = base::OTP;
constexpr uint32_t kInfoSize = 0x800;
constexpr uintptr_t kOtpBase = base::OTP;
constexpr uint32_t kOtpSize = 512;
constexpr uintptr_t kUidAddress = base::UID; // 96 bits
constexpr uintptr_t kSizeDataAddress = base::FLASH_SIZE_DATA;
} // namespace flash

// ---- Real-time clock -------------------------------------------------------------
namespace rtc {
constexpr uintptr_t kBase = base::RTC;
using TR = Reg32<kBase + 0x000>;   // time (BCD)
using DR = Reg32<kBase + 0x004>;   // date (BCD)
using SSR = Reg32<kBase + 0x008>;  // sub-second down-counter
using ICSR = Reg32<kBase + 0x00C>; // initialisation control and status
using PRER = Reg32<kBase + 0x010>; // prescalers
using CR = Reg32<kBase + 0x018>;
using WPR = Reg32<kBase + 0x024>;  // write protection keys
// TR.
constexpr uint32_t kTrSuMask = 0xFu << 0;
constexpr uint32_t kTrStMask = 0x7u << 4;
constexpr uint32_t kTrMnuMask = 0xFu << 8;
constexpr uint32_t kTrMntMask = 0x7u << 12;
constexpr uint32_t kTrHuMask = 0xFu << 16;
constexpr uint32_t kTrHtMask = 0x3u << 20;
constexpr uint32_t kTrPm = 1u << 22;
// DR.
constexpr uint32_t kDrDuMask = 0xFu << 0;
constexpr uint32_t kDrDtMask = 0x3u << 4;
constexpr uint32_t kDrMuMask = 0xFu << 8;
constexpr uint32_t kDrMt = 1u << 12;
constexpr uint32_t kDrWduMask = 0x7u << 13; // 1 Monday ... 7 Sunday
constexpr uint32_t kDrYuMask = 0xFu << 16;
constexpr uint32_t kDrYtMask = 0xFu << 20;
// ICSR.
constexpr uint32_t kIcsrInits = 1u << 4; // the calendar has been set (year not 0)
constexpr uint32_t kIcsrRsf = 1u << 5;   // shadow registers synchronised
constexpr uint32_t kIcsrInitf = 1u << 6; // initialisation mode entered
constexpr uint32_t kIcsrInit = 1u << 7;  // request initialisation mode
// PRER.
constexpr uint32_t kPrerPredivSMask = 0x7FFFu << 0;
constexpr uint32_t kPrerPredivAMask = 0x7Fu << 16;
// CR.
constexpr uint32_t kCrBypShad = 1u << 5;
constexpr uint32_t kCrFmt = 1u << 6; // 12-hour format
// WPR: the two keys that unlock the protected registers.
constexpr uint32_t kWprKey1 = 0xCA;
constexpr uint32_t kWprKey2 = 0x53;
} // namespace rtc

// ---- Tamper and backup registers -----------------------------------------------
namespace tamp {
constexpr uintptr_t kBase = base::TAMP;
using CR1 = Reg32<kBase + 0x000>;
using SR = Reg32<kBase + 0x030>;
// Backup register n (0 to 31).
constexpr uintptr_t BKP0R = kBase + 0x100;
constexpr uint32_t kBackupRegisters = 32;
constexpr uintptr_t bkpr(uint32_t n) {
    return BKP0R + 4 * n;
}
} // namespace tamp

// ---- True random number generator ----------------------------------------------
namespace rng {
constexpr uintptr_t kBase = base::RNG;
using CR = Reg32<kBase + 0x000>;
using SR = Reg32<kBase + 0x004>;
using DR = Reg32<kBase + 0x008>;
// CR.
constexpr uint32_t kCrRngEn = 1u << 2;
constexpr uint32_t kCrIe = 1u << 3;
constexpr uint32_t kCrCed = 1u << 5; // clock error detection off
// SR: DRDY, the current error states (CECS, SECS) and their sticky
// interrupt flags (CEIS, SEIS: cleared by writing 0).
constexpr uint32_t kSrDrdy = 1u << 0;
constexpr uint32_t kSrCecs = 1u << 1;
constexpr uint32_t kSrSecs = 1u << 2;
constexpr uint32_t kSrCeis = 1u << 5;
constexpr uint32_t kSrSeis = 1u << 6;
} // namespace rng

// ---- I2C (offsets from an instance's base) -----------------------------------------
namespace i2c {
constexpr uintptr_t CR1 = 0x00;
constexpr uintptr_t CR2 = 0x04;
constexpr uintptr_t OAR1 = 0x08;
constexpr uintptr_t OAR2 = 0x0C;
constexpr uintptr_t TIMINGR = 0x10;
constexpr uintptr_t TIMEOUTR = 0x14;
constexpr uintptr_t ISR = 0x18;
constexpr uintptr_t ICR = 0x1C;
constexpr uintptr_t RXDR = 0x24;
constexpr uintptr_t TXDR = 0x28;
// CR1.
constexpr uint32_t kCr1Pe = 1u << 0;
constexpr uint32_t kCr1TxIe = 1u << 1;
constexpr uint32_t kCr1RxIe = 1u << 2;
constexpr uint32_t kCr1AddrIe = 1u << 3;
constexpr uint32_t kCr1NackIe = 1u << 4;
constexpr uint32_t kCr1StopIe = 1u << 5;
constexpr uint32_t kCr1TcIe = 1u << 6;
constexpr uint32_t kCr1ErrIe = 1u << 7;
constexpr uint32_t kCr1DnfMask = 0xFu << 8; // digital filter
constexpr uint32_t kCr1AnfOff = 1u << 12;   // analog filter off
constexpr uint32_t kCr1NoStretch = 1u << 17;
// CR2.
constexpr uint32_t kCr2SaddMask = 0x3FFu << 0; // 7-bit addresses in bits 7:1
constexpr uint32_t kCr2RdWrn = 1u << 10;
constexpr uint32_t kCr2Add10 = 1u << 11;
constexpr uint32_t kCr2Start = 1u << 13;
constexpr uint32_t kCr2Stop = 1u << 14;
constexpr uint32_t kCr2Nack = 1u << 15;
constexpr uint32_t kCr2NbytesMask = 0xFFu << 16;
constexpr uint32_t kCr2Reload = 1u << 24;
constexpr uint32_t kCr2AutoEnd = 1u << 25;
// OAR1 / OAR2.
constexpr uint32_t kOar1En = 1u << 15;
constexpr uint32_t kOar2En = 1u << 15;
// TIMINGR.
constexpr uint32_t kTimingrScllMask = 0xFFu << 0;
constexpr uint32_t kTimingrSclhMask = 0xFFu << 8;
constexpr uint32_t kTimingrSdadelMask = 0xFu << 16;
constexpr uint32_t kTimingrScldelMask = 0xFu << 20;
constexpr uint32_t kTimingrPrescMask = 0xFu << 28;
// ISR.
constexpr uint32_t kIsrTxe = 1u << 0;
constexpr uint32_t kIsrTxis = 1u << 1;
constexpr uint32_t kIsrRxne = 1u << 2;
constexpr uint32_t kIsrAddr = 1u << 3;
constexpr uint32_t kIsrNackf = 1u << 4;
constexpr uint32_t kIsrStopf = 1u << 5;
constexpr uint32_t kIsrTc = 1u << 6;
constexpr uint32_t kIsrTcr = 1u << 7;
constexpr uint32_t kIsrBerr = 1u << 8;
constexpr uint32_t kIsrArlo = 1u << 9;
constexpr uint32_t kIsrOvr = 1u << 10;
constexpr uint32_t kIsrBusy = 1u << 15;
// ICR.
constexpr uint32_t kIcrAddrCf = 1u << 3;
constexpr uint32_t kIcrNackCf = 1u << 4;
constexpr uint32_t kIcrStopCf = 1u << 5;
constexpr uint32_t kIcrBerrCf = 1u << 8;
constexpr uint32_t kIcrArloCf = 1u << 9;
constexpr uint32_t kIcrOvrCf = 1u << 10;
// Most bytes one NBYTES count covers.
constexpr uint32_t kMaxNbytes = 255;
} // namespace i2c

// ---- SPI (offsets from an instance's base) -----------------------------------------
namespace spi {
constexpr uintptr_t CR1 = 0x00;
constexpr uintptr_t CR2 = 0x04;
constexpr uintptr_t CFG1 = 0x08;
constexpr uintptr_t CFG2 = 0x0C;
constexpr uintptr_t IER = 0x10;
constexpr uintptr_t SR = 0x14;
constexpr uintptr_t IFCR = 0x18;
constexpr uintptr_t TXDR = 0x20;
constexpr uintptr_t RXDR = 0x30;
// CR1.
constexpr uint32_t kCr1Spe = 1u << 0;
constexpr uint32_t kCr1CStart = 1u << 9;
constexpr uint32_t kCr1CSusp = 1u << 10;
constexpr uint32_t kCr1Ssi = 1u << 12;
// CR2.
constexpr uint32_t kCr2TsizeMask = 0xFFFFu;
// CFG1.
constexpr uint32_t kCfg1DsizeMask = 0x1Fu << 0; // bits per frame - 1
constexpr uint32_t kCfg1FthlvMask = 0xFu << 5;  // frames per packet - 1
constexpr uint32_t kCfg1RxDmaEn = 1u << 14;
constexpr uint32_t kCfg1TxDmaEn = 1u << 15;
constexpr uint32_t kCfg1CrcSizeMask = 0x1Fu << 16; // CRC bits - 1
constexpr uint32_t kCfg1CrcEn = 1u << 22;
constexpr uint32_t kCfg1MbrMask = 0x7u << 28; // kernel clock / 2^(MBR + 1)
// CFG2.
constexpr uint32_t kCfg2CommMask = 0x3u << 17; // 0 full duplex, 1 transmit only, 2 receive only, 3 half duplex
constexpr uint32_t kCfg2CommTransmitter = 1;
constexpr uint32_t kCfg2Master = 1u << 22;
constexpr uint32_t kCfg2LsbFrst = 1u << 23;
constexpr uint32_t kCfg2Cpha = 1u << 24;
constexpr uint32_t kCfg2Cpol = 1u << 25;
constexpr uint32_t kCfg2Ssm = 1u << 26;
constexpr uint32_t kCfg2Ssoe = 1u << 29;
constexpr uint32_t kCfg2AfCntr = 1u << 31;
// SR.
constexpr uint32_t kSrRxp = 1u << 0;
constexpr uint32_t kSrTxp = 1u << 1;
constexpr uint32_t kSrDxp = 1u << 2;
constexpr uint32_t kSrEot = 1u << 3;
constexpr uint32_t kSrTxtf = 1u << 4;
constexpr uint32_t kSrUdr = 1u << 5;
constexpr uint32_t kSrOvr = 1u << 6;
constexpr uint32_t kSrModf = 1u << 9;
constexpr uint32_t kSrSusp = 1u << 11;
constexpr uint32_t kSrTxc = 1u << 12;
// IFCR.
constexpr uint32_t kIfcrEotc = 1u << 3;
constexpr uint32_t kIfcrTxtfc = 1u << 4;
constexpr uint32_t kIfcrUdrc = 1u << 5;
constexpr uint32_t kIfcrOvrc = 1u << 6;
constexpr uint32_t kIfcrModfc = 1u << 9;
constexpr uint32_t kIfcrSuspc = 1u << 11;
} // namespace spi

// ---- Serial audio interface (offsets from an instance's base) ----------------------
namespace sai {
constexpr uintptr_t GCR = 0x00;
// Block A.
constexpr uintptr_t ACR1 = 0x04;
constexpr uintptr_t ACR2 = 0x08;
constexpr uintptr_t AFRCR = 0x0C;
constexpr uintptr_t ASLOTR = 0x10;
constexpr uintptr_t AIM = 0x14;
constexpr uintptr_t ASR = 0x18;
constexpr uintptr_t ACLRFR = 0x1C;
constexpr uintptr_t ADR = 0x20;
// Block B starts 0x20 further on.
constexpr uintptr_t kBlockB = 0x20;
constexpr uintptr_t PDMCR = 0x44;
// CR1.
constexpr uint32_t kCr1ModeMask = 0x3u << 0; // 0 master transmitter
constexpr uint32_t kCr1PrtCfgMask = 0x3u << 2; // 0 free protocol
constexpr uint32_t kCr1DsMask = 0x7u << 5; // 4: 16 bits
constexpr uint32_t kCr1Ds16 = 4;
constexpr uint32_t kCr1LsbFirst = 1u << 8;
constexpr uint32_t kCr1CkStr = 1u << 9;
constexpr uint32_t kCr1SyncEnMask = 0x3u << 10;
constexpr uint32_t kCr1Mono = 1u << 12;
constexpr uint32_t kCr1OutDriv = 1u << 13;
constexpr uint32_t kCr1SaiEn = 1u << 16;
constexpr uint32_t kCr1DmaEn = 1u << 17;
constexpr uint32_t kCr1NoDiv = 1u << 19;
constexpr uint32_t kCr1MckDivMask = 0x3Fu << 20;
constexpr uint32_t kCr1Osr = 1u << 26;
constexpr uint32_t kCr1MckEn = 1u << 27;
// CR2.
constexpr uint32_t kCr2FthMask = 0x7u << 0;
constexpr uint32_t kCr2FFlush = 1u << 3;
constexpr uint32_t kCr2Tris = 1u << 4;
// FRCR.
constexpr uint32_t kFrcrFrlMask = 0xFFu << 0;    // frame length - 1
constexpr uint32_t kFrcrFsAllMask = 0x7Fu << 8;  // frame sync active length - 1
constexpr uint32_t kFrcrFsDef = 1u << 16;        // frame sync marks the channel side
constexpr uint32_t kFrcrFsPol = 1u << 17;        // frame sync active high
constexpr uint32_t kFrcrFsOff = 1u << 18;        // frame sync one bit before the first bit
// SLOTR.
constexpr uint32_t kSlotrFbOffMask = 0x1Fu << 0;
constexpr uint32_t kSlotrSlotSzMask = 0x3u << 6; // 0 data size, 1 16 bits, 2 32 bits
constexpr uint32_t kSlotrNbSlotMask = 0xFu << 8; // slots - 1
constexpr uint32_t kSlotrSlotEnMask = 0xFFFFu << 16;
// SR / CLRFR.
constexpr uint32_t kSrOvrUdr = 1u << 0;
constexpr uint32_t kSrMuteDet = 1u << 1;
constexpr uint32_t kSrWckCfg = 1u << 2;
constexpr uint32_t kSrFreq = 1u << 3;
constexpr uint32_t kSrCnRdy = 1u << 4;
constexpr uint32_t kSrAfsDet = 1u << 5;
constexpr uint32_t kSrLfsDet = 1u << 6;
constexpr uint32_t kSrFlvlMask = 0x7u << 16;
// PDMCR.
constexpr uint32_t kPdmcrPdmEn = 1u << 0;
} // namespace sai

// ---- SD/MMC host interface (SDMMC1) --------------------------------------------
namespace sdmmc {
constexpr uintptr_t kBase = base::SDMMC1;
// Register offsets.
constexpr uint32_t POWER = 0x000;
constexpr uint32_t CLKCR = 0x004;
constexpr uint32_t ARGR = 0x008;
constexpr uint32_t CMDR = 0x00C;
constexpr uint32_t RESPCMDR = 0x010;
constexpr uint32_t RESP1R = 0x014; // RESP2R..RESP4R follow, 4 bytes apart
constexpr uint32_t DTIMER = 0x024;
constexpr uint32_t DLENR = 0x028;
constexpr uint32_t DCTRL = 0x02C;
constexpr uint32_t DCNTR = 0x030;
constexpr uint32_t STAR = 0x034;
constexpr uint32_t ICR = 0x038;
constexpr uint32_t MASKR = 0x03C;
constexpr uint32_t ACKTIMER = 0x040;
constexpr uint32_t IDMACTRLR = 0x050;
constexpr uint32_t IDMABSIZER = 0x054;
constexpr uint32_t IDMABASER = 0x058;
constexpr uint32_t IDMALAR = 0x064;
constexpr uint32_t IDMABAR = 0x068;
constexpr uint32_t FIFOR = 0x080; // 16 words of FIFO window up to 0x0BC
constexpr uint32_t kSize = 0x400;

// POWER.
constexpr uint32_t kPowerPwrCtrlMask = 3u << 0;
constexpr uint32_t kPowerPwrCtrlOff = 0u;
constexpr uint32_t kPowerPwrCtrlCycle = 2u;
constexpr uint32_t kPowerPwrCtrlOn = 3u;

// CLKCR.
constexpr uint32_t kClkcrClkDivMask = 0x3FFu << 0; // SDMMC_CK = SDMMCCLK / (2 x CLKDIV); 0: SDMMCCLK
constexpr uint32_t kClkcrPwrSav = 1u << 12;
constexpr uint32_t kClkcrWidBusMask = 3u << 14;
constexpr uint32_t kClkcrWidBus1 = 0u << 14;
constexpr uint32_t kClkcrWidBus4 = 1u << 14;
constexpr uint32_t kClkcrWidBus8 = 2u << 14;
constexpr uint32_t kClkcrNegEdge = 1u << 16;
constexpr uint32_t kClkcrHwFcEn = 1u << 17;
constexpr uint32_t kClkcrDdr = 1u << 18;
constexpr uint32_t kClkcrBusSpeed = 1u << 19;
constexpr uint32_t kClkcrSelClkRxMask = 3u << 20;

// CMDR.
constexpr uint32_t kCmdrCmdIndexMask = 0x3Fu << 0;
constexpr uint32_t kCmdrCmdTrans = 1u << 6;
constexpr uint32_t kCmdrCmdStop = 1u << 7;
constexpr uint32_t kCmdrWaitRespMask = 3u << 8;
constexpr uint32_t kCmdrWaitRespNone = 0u << 8;
constexpr uint32_t kCmdrWaitRespShort = 1u << 8;      // 48 bits with CRC (R1, R6, R7)
constexpr uint32_t kCmdrWaitRespShortNoCrc = 2u << 8; // 48 bits, CRC not checked (R3)
constexpr uint32_t kCmdrWaitRespLong = 3u << 8;       // 136 bits (R2)
constexpr uint32_t kCmdrWaitInt = 1u << 10;
constexpr uint32_t kCmdrWaitPend = 1u << 11;
constexpr uint32_t kCmdrCpsmEn = 1u << 12;
constexpr uint32_t kCmdrDtHold = 1u << 13;
constexpr uint32_t kCmdrBootMode = 1u << 14;
constexpr uint32_t kCmdrBootEn = 1u << 15;
constexpr uint32_t kCmdrCmdSuspend = 1u << 16;

// DLENR.
constexpr uint32_t kDlenrMask = 0x01FFFFFFu;

// DCTRL.
constexpr uint32_t kDctrlDtEn = 1u << 0;
constexpr uint32_t kDctrlDtDir = 1u << 1; // set: card to host
constexpr uint32_t kDctrlDtModeMask = 3u << 2;
constexpr uint32_t kDctrlDtModeBlock = 0u << 2;
constexpr uint32_t kDctrlDBlockSizeMask = 0xFu << 4; // block of 2^n bytes
constexpr uint32_t kDctrlRwStart = 1u << 8;
constexpr uint32_t kDctrlRwStop = 1u << 9;
constexpr uint32_t kDctrlRwMod = 1u << 10;
constexpr uint32_t kDctrlSdioEn = 1u << 11;
constexpr uint32_t kDctrlBootAckEn = 1u << 12;
constexpr uint32_t kDctrlFifoRst = 1u << 13;

// STAR (ICR and MASKR use the same positions).
constexpr uint32_t kStaCCrcFail = 1u << 0;
constexpr uint32_t kStaDCrcFail = 1u << 1;
constexpr uint32_t kStaCTimeout = 1u << 2;
constexpr uint32_t kStaDTimeout = 1u << 3;
constexpr uint32_t kStaTxUnderr = 1u << 4;
constexpr uint32_t kStaRxOverr = 1u << 5;
constexpr uint32_t kStaCmdRend = 1u << 6;
constexpr uint32_t kStaCmdSent = 1u << 7;
constexpr uint32_t kStaDataEnd = 1u << 8;
constexpr uint32_t kStaDHold = 1u << 9;
constexpr uint32_t kStaDBckEnd = 1u << 10;
constexpr uint32_t kStaDAbort = 1u << 11;
constexpr uint32_t kStaDpsmAct = 1u << 12;
constexpr uint32_t kStaCpsmAct = 1u << 13;
constexpr uint32_t kStaTxFifoHe = 1u << 14;
constexpr uint32_t kStaRxFifoHf = 1u << 15;
constexpr uint32_t kStaTxFifoF = 1u << 16;
constexpr uint32_t kStaRxFifoF = 1u << 17;
constexpr uint32_t kStaTxFifoE = 1u << 18;
constexpr uint32_t kStaRxFifoE = 1u << 19;
constexpr uint32_t kStaBusyD0 = 1u << 20;
constexpr uint32_t kStaBusyD0End = 1u << 21;
constexpr uint32_t kStaSdioIt = 1u << 22;
constexpr uint32_t kStaAckFail = 1u << 23;
constexpr uint32_t kStaAckTimeout = 1u << 24;
constexpr uint32_t kStaVswEnd = 1u << 25;
constexpr uint32_t kStaCkStop = 1u << 26;
constexpr uint32_t kStaIdmaTe = 1u << 27;
constexpr uint32_t kStaIdmaBtc = 1u << 28;
// The flags software clears through ICR (the others follow the state
// machines and the FIFO).
constexpr uint32_t kStaStaticFlags = kStaCCrcFail | kStaDCrcFail | kStaCTimeout | kStaDTimeout | kStaTxUnderr |
                                     kStaRxOverr | kStaCmdRend | kStaCmdSent | kStaDataEnd | kStaDHold |
                                     kStaDBckEnd | kStaDAbort | kStaBusyD0End | kStaSdioIt | kStaAckFail |
                                     kStaAckTimeout | kStaVswEnd | kStaCkStop | kStaIdmaTe | kStaIdmaBtc;

// IDMACTRLR.
constexpr uint32_t kIdmaCtrlEn = 1u << 0;
constexpr uint32_t kIdmaCtrlBMode = 1u << 1; // linked-list mode

// FIFO depth in 32-bit words.
constexpr uint32_t kFifoWords = 16;
} // namespace sdmmc

// ---- Clock controller: kernel clock selection of the serial ports --------------
namespace rcc {
// CCIPR1: USART1SEL, USART2SEL, USART3SEL, UART4SEL, UART5SEL (2 bits each).
constexpr uint32_t kCcipr1Usart1SelMask = 3u << 0;
constexpr uint32_t kCcipr1Usart2SelMask = 3u << 2;
constexpr uint32_t kCcipr1Usart3SelMask = 3u << 4;
constexpr uint32_t kCcipr1Uart4SelMask = 3u << 6;
constexpr uint32_t kCcipr1Uart5SelMask = 3u << 8;
// CCIPR2: USART6SEL.
constexpr uint32_t kCcipr2Usart6SelMask = 3u << 16;
// Serial kernel clock sources: 0 PCLK, 1 SYSCLK, 2 HSI16, 3 LSE.
constexpr uint32_t kUsartSelPclk = 0;
constexpr uint32_t kUsartSelSysclk = 1;
constexpr uint32_t kUsartSelHsi16 = 2;
constexpr uint32_t kUsartSelLse = 3;
} // namespace rcc

// ---- General-purpose I/O ports A to J --------------------------------------------
namespace gpio {
constexpr uint32_t kPorts = 10; // A to J
constexpr uintptr_t port_base(uint32_t index) {
    return base::GPIOA + index * base::GPIO_STRIDE;
}
// Register offsets from a port's base.
constexpr uint32_t MODER = 0x00;   // 2 bits per pin: 0 input, 1 output, 2 alternate, 3 analog
constexpr uint32_t OTYPER = 0x04;  // 1: open-drain
constexpr uint32_t OSPEEDR = 0x08; // 2 bits per pin
constexpr uint32_t PUPDR = 0x0C;   // 2 bits per pin: 0 none, 1 pull-up, 2 pull-down
constexpr uint32_t IDR = 0x10;
constexpr uint32_t ODR = 0x14;
constexpr uint32_t BSRR = 0x18; // low half sets, high half resets
constexpr uint32_t LCKR = 0x1C;
constexpr uint32_t AFRL = 0x20; // 4 bits per pin, pins 0-7
constexpr uint32_t AFRH = 0x24; // pins 8-15
constexpr uint32_t BRR = 0x28;  // resets
constexpr uint32_t HSLVR = 0x2C;
constexpr uint32_t SECCFGR = 0x30;
constexpr uint32_t kModeInput = 0;
constexpr uint32_t kModeOutput = 1;
constexpr uint32_t kModeAlternate = 2;
constexpr uint32_t kModeAnalog = 3;
constexpr uint32_t kPullNone = 0;
constexpr uint32_t kPullUp = 1;
constexpr uint32_t kPullDown = 2;
constexpr uint32_t kLckrLckk = 1u << 16;
} // namespace gpio

// ---- Extended interrupt and event controller --------------------------------------
namespace exti {
constexpr uintptr_t kBase = base::EXTI;
using RTSR1 = Reg32<kBase + 0x00>;  // rising trigger selection
using FTSR1 = Reg32<kBase + 0x04>;  // falling trigger selection
using SWIER1 = Reg32<kBase + 0x08>; // software rising event
using RPR1 = Reg32<kBase + 0x0C>;   // rising edge pending (write 1 to clear)
using FPR1 = Reg32<kBase + 0x10>;   // falling edge pending (write 1 to clear)
// EXTICR1..4: one byte per line (lines 0-3, 4-7, 8-11, 12-15): the port
// routed to the line, 0 = A ... 9 = J.
constexpr uintptr_t EXTICR1 = kBase + 0x60;
constexpr uintptr_t exticr(uint32_t line) {
    return EXTICR1 + 4 * (line / 4);
}
constexpr uint32_t exticr_mask(uint32_t line) {
    return 0xFFu << (8 * (line % 4));
}
using IMR1 = Reg32<kBase + 0x80>; // interrupt mask (1: unmasked)
using EMR1 = Reg32<kBase + 0x84>; // event mask (1: unmasked)
constexpr uint32_t kGpioLines = 16;
} // namespace exti

// ---- General-purpose DMA controller (GPDMA1) -----------------------------------
namespace gpdma {
constexpr uintptr_t kBase = base::GPDMA1;
constexpr uint32_t kChannels = 16;
using MISR = Reg32<kBase + 0x0C>; // masked interrupt status, one bit per channel
// Channel x's registers: kBase + channel(x) + offset.
constexpr uintptr_t channel(uint32_t x) {
    return kBase + 0x80 * x;
}
constexpr uint32_t CxLBAR = 0x50; // linked-list base
constexpr uint32_t CxFCR = 0x5C;  // flag clear
constexpr uint32_t CxSR = 0x60;   // status
constexpr uint32_t CxCR = 0x64;   // control
constexpr uint32_t CxTR1 = 0x90;  // transfer 1: data widths, increments
constexpr uint32_t CxTR2 = 0x94;  // transfer 2: request selection
constexpr uint32_t CxBR1 = 0x98;  // block: byte count
constexpr uint32_t CxSAR = 0x9C;  // source address
constexpr uint32_t CxDAR = 0xA0;  // destination address
constexpr uint32_t CxLLR = 0xCC;  // linked-list address
// CxSR and CxFCR flags (same positions).
constexpr uint32_t kSrIdlef = 1u << 0;
constexpr uint32_t kTcf = 1u << 8;
constexpr uint32_t kHtf = 1u << 9;
constexpr uint32_t kDtef = 1u << 10;
constexpr uint32_t kUlef = 1u << 11;
constexpr uint32_t kUsef = 1u << 12;
constexpr uint32_t kSuspf = 1u << 13;
constexpr uint32_t kTof = 1u << 14;
constexpr uint32_t kAllFlags = kTcf | kHtf | kDtef | kUlef | kUsef | kSuspf | kTof;
// CxCR.
constexpr uint32_t kCrEn = 1u << 0;
constexpr uint32_t kCrReset = 1u << 1;
constexpr uint32_t kCrSusp = 1u << 2;
constexpr uint32_t kCrTcie = 1u << 8;
constexpr uint32_t kCrHtie = 1u << 9;
constexpr uint32_t kCrDteie = 1u << 10;
constexpr uint32_t kCrUleie = 1u << 11;
constexpr uint32_t kCrUseie = 1u << 12;
constexpr uint32_t kCrSuspie = 1u << 13;
constexpr uint32_t kCrToie = 1u << 14;
constexpr uint32_t kCrPrioMask = 3u << 22;
// CxTR1.
constexpr uint32_t kTr1SdwLog2Mask = 3u << 0; // source data width: 0 byte, 1 half-word, 2 word
constexpr uint32_t kTr1Sinc = 1u << 3;        // source address incremented
constexpr uint32_t kTr1DdwLog2Mask = 3u << 16;
constexpr uint32_t kTr1Dinc = 1u << 19;
// CxTR2.
constexpr uint32_t kTr2ReqselMask = 0x7Fu << 0;
constexpr uint32_t kTr2Swreq = 1u << 9;
constexpr uint32_t kTr2Dreq = 1u << 10; // the request comes from the destination
constexpr uint32_t kTr2Breq = 1u << 11; // block request (else burst request)
constexpr uint32_t kTr2TrigmMask = 3u << 14;   // what one trigger starts: 0 block, 2 list item, 3 burst
constexpr uint32_t kTr2TrigselMask = 0x3Fu << 16;
constexpr uint32_t kTr2TrigpolMask = 3u << 24; // 0 no trigger, 1 rising edge, 2 falling edge
constexpr uint32_t kTr2TcemMask = 3u << 30;    // transfer-complete event: 0 block, 2 list item, 3 last item
constexpr uint32_t kTrigmBurst = 3;
constexpr uint32_t kTrigpolRising = 1;
// CxTR1 (continued).
constexpr uint32_t kTr1SblMask = 0x3Fu << 4; // source burst length - 1
constexpr uint32_t kTr1Sap = 1u << 14;       // source on port 1
constexpr uint32_t kTr1DblMask = 0x3Fu << 20;
constexpr uint32_t kTr1Dap = 1u << 30;
// CxCR (continued).
constexpr uint32_t kCrLsm = 1u << 16; // link step mode
constexpr uint32_t kCrLap = 1u << 17; // list items fetched through port 1
constexpr uint32_t kPrioHigh = 3;
// CxBR1.
constexpr uint32_t kBr1BndtMask = 0xFFFFu;
// CxLLR: which registers the next list item updates, and its address's low
// half (the high half is CxLBAR's). A list item holds the updated
// registers' values in the order TR1, TR2, BR1, SAR, DAR, LLR.
constexpr uint32_t kLlrUt1 = 1u << 31;
constexpr uint32_t kLlrUt2 = 1u << 30;
constexpr uint32_t kLlrUb1 = 1u << 29;
constexpr uint32_t kLlrUsa = 1u << 28;
constexpr uint32_t kLlrUda = 1u << 27;
constexpr uint32_t kLlrUll = 1u << 16;
constexpr uint32_t kLlrLaMask = 0xFFFCu;
// Requests (CxTR2 REQSEL) and triggers (CxTR2 TRIGSEL) of this board's
// peripherals.
constexpr uint32_t kRequestSpi2Tx = 9;
constexpr uint32_t kRequestOctospi1 = 40;
constexpr uint32_t kTriggerTim5Trgo = 46;
} // namespace gpdma

// ---- Timers TIM5 (general purpose, 32-bit) and TIM8 (advanced control) -------------
namespace tim {
constexpr uint32_t CR1 = 0x00;
constexpr uint32_t CR2 = 0x04;
constexpr uint32_t SMCR = 0x08;
constexpr uint32_t DIER = 0x0C;
constexpr uint32_t SR = 0x10;
constexpr uint32_t EGR = 0x14;
constexpr uint32_t CCMR1 = 0x18;
constexpr uint32_t CCMR2 = 0x1C;
constexpr uint32_t CCER = 0x20;
constexpr uint32_t CNT = 0x24;
constexpr uint32_t PSC = 0x28;
constexpr uint32_t ARR = 0x2C;
constexpr uint32_t RCR = 0x30; // advanced timers only
constexpr uint32_t CCR1 = 0x34;
constexpr uint32_t CCR2 = 0x38;
constexpr uint32_t CCR3 = 0x3C;
constexpr uint32_t CCR4 = 0x40;
constexpr uint32_t BDTR = 0x44; // advanced timers only
// CR1.
constexpr uint32_t kCr1Cen = 1u << 0;
constexpr uint32_t kCr1Opm = 1u << 3;
constexpr uint32_t kCr1Dir = 1u << 4;
constexpr uint32_t kCr1CmsMask = 3u << 5;
constexpr uint32_t kCr1Arpe = 1u << 7;
constexpr uint32_t kCr1CkdMask = 3u << 8;
// CR2.
constexpr uint32_t kCr2MmsMask = (7u << 4) | (1u << 25); // master mode (MMS[3] at bit 25)
constexpr uint32_t kMmsUpdate = 2;
// SMCR: slave mode SMS[3:0] (bits 16, 2:0) and trigger selection TS[4:0] (bits 21:20, 6:4).
constexpr uint32_t kSmcrSmsMask = (1u << 16) | 7u;
constexpr uint32_t kSmcrSmsTrigger = 6; // the trigger starts the counter
constexpr uint32_t kSmcrTsMask = (3u << 20) | (7u << 4);
constexpr uint32_t kSmcrTsItr8 = 1u << 20;
// DIER and SR.
constexpr uint32_t kUif = 1u << 0;
constexpr uint32_t kCc1if = 1u << 1;
constexpr uint32_t kCc2if = 1u << 2;
constexpr uint32_t kCc3if = 1u << 3;
constexpr uint32_t kCc4if = 1u << 4;
constexpr uint32_t kTif = 1u << 6;
// EGR.
constexpr uint32_t kEgrUg = 1u << 0;
// CCMRx: output compare mode OCxM[3:0] (bits 16, 6:4 for the first channel
// of the register; 24, 14:12 for the second), preload OCxPE (3; 11).
constexpr uint32_t kCcmrOc1mMask = (1u << 16) | (7u << 4);
constexpr uint32_t kCcmrOc2mMask = (1u << 24) | (7u << 12);
constexpr uint32_t kCcmrOc1pe = 1u << 3;
constexpr uint32_t kCcmrOc2pe = 1u << 11;
constexpr uint32_t kOcModeToggle = 3;
constexpr uint32_t kOcModePwm1 = 6;
// CCER.
constexpr uint32_t kCcerCc1e = 1u << 0;
constexpr uint32_t kCcerCc1p = 1u << 1;
constexpr uint32_t kCcerCc2e = 1u << 4;
constexpr uint32_t kCcerCc2p = 1u << 5;
constexpr uint32_t kCcerCc4e = 1u << 12;
constexpr uint32_t kCcerCc4p = 1u << 13;
constexpr uint32_t kCcerCc4ne = 1u << 14;
constexpr uint32_t kCcerCc4np = 1u << 15;
// BDTR.
constexpr uint32_t kBdtrMoe = 1u << 15;
} // namespace tim

// ---- OCTOSPI1 and the OCTOSPI I/O manager --------------------------------------
namespace octospi {
constexpr uint32_t CR = 0x000;
constexpr uint32_t DCR1 = 0x008;
constexpr uint32_t DCR2 = 0x00C;
constexpr uint32_t DCR3 = 0x010;
constexpr uint32_t DCR4 = 0x014;
constexpr uint32_t SR = 0x020;
constexpr uint32_t FCR = 0x024;
constexpr uint32_t DLR = 0x040;
constexpr uint32_t AR = 0x048;
constexpr uint32_t DR = 0x050;
constexpr uint32_t CCR = 0x100;
constexpr uint32_t TCR = 0x108;
constexpr uint32_t IR = 0x110;
constexpr uint32_t ABR = 0x120;
constexpr uint32_t WCCR = 0x180;
constexpr uint32_t WTCR = 0x188;
constexpr uint32_t WIR = 0x190;
// CR.
constexpr uint32_t kCrEn = 1u << 0;
constexpr uint32_t kCrAbort = 1u << 1;
constexpr uint32_t kCrDmaen = 1u << 2;
constexpr uint32_t kCrFthresMask = 0x1Fu << 8; // FIFO threshold - 1
constexpr uint32_t kCrFmodeMask = 3u << 28;    // 0 indirect write
// DCR2.
constexpr uint32_t kDcr2PrescalerMask = 0xFFu; // kernel clock / (PRESCALER + 1)
// SR.
constexpr uint32_t kSrTef = 1u << 0;
constexpr uint32_t kSrTcf = 1u << 1;
constexpr uint32_t kSrFtf = 1u << 2;
constexpr uint32_t kSrBusy = 1u << 5;
constexpr uint32_t kSrFlevelMask = 0x3Fu << 8;
// FCR.
constexpr uint32_t kFcrCtef = 1u << 0;
constexpr uint32_t kFcrCtcf = 1u << 1;
// CCR / WCCR: the phases' modes (0 none, 1 one line, 2 two lines, 3 four, 4 eight).
constexpr uint32_t kCcrImodeMask = 7u << 0;
constexpr uint32_t kCcrAdmodeMask = 7u << 8;
constexpr uint32_t kCcrAbmodeMask = 7u << 16;
constexpr uint32_t kCcrDmodeMask = 7u << 24;
constexpr uint32_t kModeTwoLines = 2;
constexpr uint32_t kFifoBytes = 32;
} // namespace octospi

namespace octospim {
constexpr uintptr_t kBase = base::OCTOSPIM;
constexpr uint32_t CR = 0x00;
constexpr uint32_t PCR1 = 0x04;
constexpr uint32_t kPcrClken = 1u << 0;
constexpr uint32_t kPcrDqsen = 1u << 4;
} // namespace octospim

// ---- Serial ports (USART1-3, 6 and UART4-5; FIFO mode) --------------------------
namespace usart {
// Register offsets from an instance's base.
constexpr uint32_t CR1 = 0x00;
constexpr uint32_t CR2 = 0x04;
constexpr uint32_t CR3 = 0x08;
constexpr uint32_t BRR = 0x0C;
constexpr uint32_t GTPR = 0x10;
constexpr uint32_t RTOR = 0x14;
constexpr uint32_t RQR = 0x18;
constexpr uint32_t ISR = 0x1C;
constexpr uint32_t ICR = 0x20;
constexpr uint32_t RDR = 0x24;
constexpr uint32_t TDR = 0x28;
constexpr uint32_t PRESC = 0x2C;
// CR1.
constexpr uint32_t kCr1Ue = 1u << 0;
constexpr uint32_t kCr1Re = 1u << 2;
constexpr uint32_t kCr1Te = 1u << 3;
constexpr uint32_t kCr1Idleie = 1u << 4;
constexpr uint32_t kCr1Rxfneie = 1u << 5; // RXNEIE
constexpr uint32_t kCr1Tcie = 1u << 6;
constexpr uint32_t kCr1Txfnfie = 1u << 7; // TXEIE
constexpr uint32_t kCr1Peie = 1u << 8;
constexpr uint32_t kCr1Ps = 1u << 9;  // odd parity
constexpr uint32_t kCr1Pce = 1u << 10;
constexpr uint32_t kCr1M0 = 1u << 12;
constexpr uint32_t kCr1Over8 = 1u << 15;
constexpr uint32_t kCr1M1 = 1u << 28;
constexpr uint32_t kCr1Fifoen = 1u << 29;
constexpr uint32_t kCr1Txfeie = 1u << 30;
constexpr uint32_t kCr1Rxffie = 1u << 31;
// CR2.
constexpr uint32_t kCr2StopMask = 3u << 12; // 0: 1 bit, 1: 0.5, 2: 2, 3: 1.5
constexpr uint32_t kCr2Abren = 1u << 20;
constexpr uint32_t kCr2AbrmodMask = 3u << 21;
// CR3.
constexpr uint32_t kCr3Eie = 1u << 0;
constexpr uint32_t kCr3Dmar = 1u << 6;
constexpr uint32_t kCr3Dmat = 1u << 7;
constexpr uint32_t kCr3Rtse = 1u << 8;
constexpr uint32_t kCr3Ctse = 1u << 9;
constexpr uint32_t kCr3Ctsie = 1u << 10;
constexpr uint32_t kCr3Ovrdis = 1u << 12;
constexpr uint32_t kCr3Txftie = 1u << 23;
constexpr uint32_t kCr3RxftcfgMask = 7u << 25;
constexpr uint32_t kCr3Rxftie = 1u << 28;
constexpr uint32_t kCr3TxftcfgMask = 7u << 29;
// RQR.
constexpr uint32_t kRqrAbrrq = 1u << 0;
constexpr uint32_t kRqrSbkrq = 1u << 1;
constexpr uint32_t kRqrRxfrq = 1u << 3;
constexpr uint32_t kRqrTxfrq = 1u << 4;
// ISR.
constexpr uint32_t kIsrPe = 1u << 0;
constexpr uint32_t kIsrFe = 1u << 1;
constexpr uint32_t kIsrNe = 1u << 2;
constexpr uint32_t kIsrOre = 1u << 3;
constexpr uint32_t kIsrIdle = 1u << 4;
constexpr uint32_t kIsrRxfne = 1u << 5; // RXNE
constexpr uint32_t kIsrTc = 1u << 6;
constexpr uint32_t kIsrTxfnf = 1u << 7; // TXE
constexpr uint32_t kIsrCtsif = 1u << 9;
constexpr uint32_t kIsrCts = 1u << 10;
constexpr uint32_t kIsrAbre = 1u << 14;
constexpr uint32_t kIsrAbrf = 1u << 15;
constexpr uint32_t kIsrBusy = 1u << 16;
constexpr uint32_t kIsrTeack = 1u << 21;
constexpr uint32_t kIsrReack = 1u << 22;
constexpr uint32_t kIsrTxfe = 1u << 23;
constexpr uint32_t kIsrRxff = 1u << 24;
constexpr uint32_t kIsrRxft = 1u << 26;
constexpr uint32_t kIsrTxft = 1u << 27;
// ICR (clear bits at the positions of their flags).
constexpr uint32_t kIcrPecf = 1u << 0;
constexpr uint32_t kIcrFecf = 1u << 1;
constexpr uint32_t kIcrNecf = 1u << 2;
constexpr uint32_t kIcrOrecf = 1u << 3;
constexpr uint32_t kIcrIdlecf = 1u << 4;
constexpr uint32_t kIcrTxfecf = 1u << 5;
constexpr uint32_t kIcrTccf = 1u << 6;
constexpr uint32_t kIcrCtscf = 1u << 9;
// PRESC: index into the prescaler table.
constexpr uint32_t kPrescMask = 0xFu;
constexpr uint16_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr uint32_t kFifoDepth = 8;
} // namespace usart


// ---- USB Type-C / Power Delivery interface (UCPD1) ------------------------------
namespace ucpd {
constexpr uintptr_t kBase = base::UCPD1;
using CFG1 = Reg32<kBase + 0x00>;
using CFG2 = Reg32<kBase + 0x04>;
using CFG3 = Reg32<kBase + 0x08>;
using CR = Reg32<kBase + 0x0C>;
using IMR = Reg32<kBase + 0x10>;
using SR = Reg32<kBase + 0x14>;
using ICR = Reg32<kBase + 0x18>;
using TX_ORDSET = Reg32<kBase + 0x1C>;
using TX_PAYSZ = Reg32<kBase + 0x20>;
using TXDR = Reg32<kBase + 0x24>;
using RX_ORDSET = Reg32<kBase + 0x28>;
using RX_PAYSZ = Reg32<kBase + 0x2C>;
using RXDR = Reg32<kBase + 0x30>;
using RX_ORDEXT1 = Reg32<kBase + 0x34>;
using RX_ORDEXT2 = Reg32<kBase + 0x38>;
constexpr uint32_t kSize = 0x400;
// CFG1.
constexpr uint32_t kCfg1HbitclkdivShift = 0; // 6 bits: half-bit clock divider - 1
constexpr uint32_t kCfg1HbitclkdivMask = 0x3Fu << 0;
constexpr uint32_t kCfg1IfrgapShift = 6; // 5 bits: inter-frame gap - 1
constexpr uint32_t kCfg1IfrgapMask = 0x1Fu << 6;
constexpr uint32_t kCfg1TranswinShift = 11; // 5 bits: transition window - 1
constexpr uint32_t kCfg1TranswinMask = 0x1Fu << 11;
constexpr uint32_t kCfg1PscUcpdclkShift = 17; // 3 bits: kernel clock prescaler (2^n)
constexpr uint32_t kCfg1PscUcpdclkMask = 7u << 17;
constexpr uint32_t kCfg1RxordsetenShift = 20; // 9 bits: ordered sets received
constexpr uint32_t kCfg1RxordsetenMask = 0x1FFu << 20;
constexpr uint32_t kCfg1Txdmaen = 1u << 29;
constexpr uint32_t kCfg1Rxdmaen = 1u << 30;
constexpr uint32_t kCfg1Ucpden = 1u << 31;
// RXORDSETEN bits.
constexpr uint32_t kRxOrdsetSop = 1u << 0;
constexpr uint32_t kRxOrdsetHardReset = 1u << 3;
// CR.
constexpr uint32_t kCrTxmodeMask = 3u << 0;
constexpr uint32_t kCrTxsend = 1u << 2;
constexpr uint32_t kCrTxhrst = 1u << 3;
constexpr uint32_t kCrRxmode = 1u << 4;
constexpr uint32_t kCrPhyrxen = 1u << 5;
constexpr uint32_t kCrPhyccsel = 1u << 6; // 0 CC1, 1 CC2
constexpr uint32_t kCrAnasubmodeShift = 7;
constexpr uint32_t kCrAnasubmodeMask = 3u << 7;
constexpr uint32_t kCrAnamode = 1u << 9; // 1: sink
constexpr uint32_t kCrCcenableShift = 10;
constexpr uint32_t kCrCcenableMask = 3u << 10; // bit 0 CC1, bit 1 CC2
constexpr uint32_t kCrFrsrxen = 1u << 16;
constexpr uint32_t kCrFrstx = 1u << 17;
constexpr uint32_t kCrRdch = 1u << 18;
constexpr uint32_t kCrCc1tcdis = 1u << 20;
constexpr uint32_t kCrCc2tcdis = 1u << 21;
// IMR, SR and ICR share the flag positions.
constexpr uint32_t kTxis = 1u << 0;
constexpr uint32_t kTxmsgdisc = 1u << 1;
constexpr uint32_t kTxmsgsent = 1u << 2;
constexpr uint32_t kTxmsgabt = 1u << 3;
constexpr uint32_t kHrstdisc = 1u << 4;
constexpr uint32_t kHrstsent = 1u << 5;
constexpr uint32_t kTxund = 1u << 6;
constexpr uint32_t kRxne = 1u << 8;
constexpr uint32_t kRxorddet = 1u << 9;
constexpr uint32_t kRxhrstdet = 1u << 10;
constexpr uint32_t kRxovr = 1u << 11;
constexpr uint32_t kRxmsgend = 1u << 12;
constexpr uint32_t kRxerr = 1u << 13; // SR only
constexpr uint32_t kTypecevt1 = 1u << 14;
constexpr uint32_t kTypecevt2 = 1u << 15;
constexpr uint32_t kFrsevt = 1u << 20;
// SR: the Type-C voltage states of CC1 and CC2.
constexpr uint32_t kSrTypecVstateCc1Shift = 16;
constexpr uint32_t kSrTypecVstateCc2Shift = 18;
constexpr uint32_t kSrTypecVstateMask = 3u;
// TX_ORDSET: the SOP ordered set (K-codes Sync-1 Sync-1 Sync-1 Sync-2).
constexpr uint32_t kOrdsetSop = 0x8E318;
constexpr uint32_t kOrdsetHardReset = 0xD5ECD; // RST-1 RST-1 RST-1 RST-2 (not sent through TX_ORDSET)
// RX_ORDSET.
constexpr uint32_t kRxOrdsetMask = 7u; // 0 SOP, 1 SOP', 2 SOP'', ...
// The DMA requests of GPDMA1.
constexpr uint32_t kDmaRequestTx = 90;
constexpr uint32_t kDmaRequestRx = 91;
} // namespace ucpd

} // namespace stm32u5
