#pragma once

// Host-only control of the simulated internal flash (the flash model on
// the register bus, targets/host/models/flash_model.cpp): where its
// contents live, what the flash-size word, the option bytes, the OTP area
// and the unique id read, faults, and what the controller did. Used by the
// simulator's command line and by tests; firmware modules never see it.
//
// The contents are mapped read-only at the flash base (0x08000000) in the
// process, so firmware reads the flash through plain pointers as on the
// device; only the controller model writes them.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of a flash made by the model (KiB): the largest STM32U5 part.
#define TARN_HAL_FLASH_HOST_DEFAULT_SIZE_KIB 4096u

// The flash contents are the file at `path`: a missing file is created
// erased (all 0xFF) at the default size; an existing one keeps its contents
// and its size must be a whole number of 16 KiB (two banks of 8 KiB pages)
// up to 4 MiB. False, and the flash left as it was, when the file cannot
// be used. The flash-size word reads the size in KiB afterwards.
bool tarn_hal_flash_host_attach_file(const char* path);

// An erased flash of `size_kib` KiB held in memory only (the model's
// default, 4 MiB, is made on first use). Same size rule as above.
bool tarn_hal_flash_host_attach_memory(uint32_t size_kib);

// The flash-size data word (0 or 0xFFFF: blank, which the driver reads as
// 4 MiB). Set after attaching.
void tarn_hal_flash_host_set_size_word(uint16_t word);

// The option register as loaded from the option bytes. A new part, and the
// model until told otherwise, has the PA15 pull-up bit (28) set.
void tarn_hal_flash_host_set_option_bytes(uint32_t optr);
uint32_t tarn_hal_flash_host_get_option_bytes(void);

// Bytes of the one-time-programmable area (512 bytes at 0x0BFA0000),
// as the factory programmed them; `offset` from the area's start. The
// area is blank (all ones) until then.
void tarn_hal_flash_host_write_otp(uint32_t offset, const void* data, size_t size);
// The whole area blank again.
void tarn_hal_flash_host_erase_otp(void);
// The part's 96-bit unique id, as stored from 0x0BFA0700.
void tarn_hal_flash_host_set_unique_id(const uint8_t id[12]);

typedef enum {
    TarnHalFlashHostFaultNone = 0,
    // The controller reads busy from now on.
    TarnHalFlashHostFaultBusyStuck = 1,
    // The armed operation starts and never ends.
    TarnHalFlashHostFaultHang = 2,
    // The armed operation ends at once with an error flag (OPERR for an
    // erase, PROGERR for a program, OPTWERR for the option bytes) and
    // changes nothing.
    TarnHalFlashHostFaultError = 3,
} TarnHalFlashHostFault;

// Arms `fault` on the `nth` controller operation from now on (1: the next
// one). Operations are page erases, bursts, quad-words and option-byte
// programs. TarnHalFlashHostFaultBusyStuck ignores `nth`; None disarms.
void tarn_hal_flash_host_inject_fault(TarnHalFlashHostFault fault, uint32_t nth);

// What the controller did since the flash was attached or the figures were
// reset.
typedef struct {
    uint64_t erases;
    uint64_t erases_per_bank[2];
    uint8_t last_erase_bank;    // 1 or 2
    uint8_t last_erase_index;   // page inside that bank
    uint64_t bursts;            // 128-byte bursts written
    uint64_t quad_words;        // 16-byte quad-words written alone
    uint64_t refused;           // programs refused: target not erased
    uint64_t sequence_errors;   // PGSERR/PGAERR raised
    uint64_t option_programs;
    uint64_t busy_ns;           // device time the operations took
} TarnHalFlashHostStats;

void tarn_hal_flash_host_get_stats(TarnHalFlashHostStats* stats);
void tarn_hal_flash_host_reset_stats(void);

#ifdef __cplusplus
}
#endif
