#pragma once

// The flash controller's register layer: the only part of the flash driver
// that differs between targets. The device reads and writes the STM32U5
// FLASH registers (non-secure view) and stores straight into flash; the
// host hands the same accesses to its model of the controller. Everything
// above (sequencing, time-outs, checks) is shared: tarn_hal_flash.cpp.

#include <stddef.h>
#include <stdint.h>

namespace tarn_hal_flash_ll {

// The controller registers the driver uses.
enum class Reg {
    NsKeyr,  // non-secure key register (unlocks NSCR)
    OptKeyr, // option key register (unlocks the option bits of NSCR)
    NsSr,    // non-secure status register
    NsCr,    // non-secure control register
    Optr,    // option register
};

uint32_t read(Reg reg);
void write(Reg reg, uint32_t value);

// One 64-bit store into the flash array at `address` (the controller takes
// programming data as stores into the flash itself).
void store64(size_t address, uint64_t value);

// The device's flash-size data word: the size in KiB, 0 or 0xFFFF when
// blank.
uint16_t size_word(void);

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

// Flash array.
constexpr size_t kBase = 0x08000000u;
constexpr size_t kPageSize = 8192u;
constexpr size_t kQuadWord = 16u;
constexpr size_t kBurst = 128u;

} // namespace tarn_hal_flash_ll
