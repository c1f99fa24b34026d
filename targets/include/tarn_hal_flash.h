#pragma once

// The microcontroller's internal flash: geometry, page erase, page program
// and the one-time-programmable blocks.
//
// The flash is two banks of 8 KiB pages from 0x08000000; its size comes
// from the device's flash-size data word (a blank word counts as 4 MiB,
// 512 pages). The flash is memory-mapped at its base on every target, so
// it is read through plain pointers; only erase and program go through
// here.
//
// Erase and program run with interrupts masked for their whole length and
// never fail softly: a controller time-out or error halts the system with
// a crash report, so a caller never sees a half-written page reported as
// written.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalFlashOtpBlock1 = 0,
    TarnHalFlashOtpBlock2 = 1,
    TarnHalFlashOtpBlock3 = 2,
    TarnHalFlashOtpBlock4 = 3,
} TarnHalFlashOtpBlock;

// Start-up step (once, from the hardware start-up): clears the PA15 pull-up
// option bit for good when it is set; nothing otherwise.
void tarn_hal_flash_init(void);

// 0x08000000.
size_t tarn_hal_flash_get_base(void);
// 8192.
size_t tarn_hal_flash_get_page_size(void);
// One past the last flash byte: base + flash size. Firmware addresses are
// accepted in [base, end).
const void* tarn_hal_flash_get_free_end_address(void);
// Pages of the whole flash (both banks).
uint16_t tarn_hal_flash_get_page_count(void);

// The page holding `address`: (address - base) / 8192, or -1 when the
// address is below the base or at/after the end.
int16_t tarn_hal_flash_get_page_number(size_t address);

// Erases one page to all ones. A page beyond the flash is fatal.
void tarn_hal_flash_erase(uint16_t page);

// Erases the page, then writes `length` bytes (1 to 8192) from its start:
// 128-byte bursts for the bulk, quad-words for the tail. The rest of the
// page stays erased (all ones), the tail's last quad-word padded with
// 0xFF. A page beyond the flash, null data or a bad length is fatal.
void tarn_hal_flash_program_page(uint16_t page, const uint8_t* data, uint16_t length);

// Address of a 128-byte one-time-programmable block; any other value is
// fatal ("Fatal Error").
uint32_t tarn_hal_flash_otp_get_block_address(TarnHalFlashOtpBlock block);

#ifdef __cplusplus
}
#endif
