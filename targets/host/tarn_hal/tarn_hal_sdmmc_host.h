#pragma once

// Host-only control of the simulated storage card: which card is in the
// slot of the SDMMC1 controller model (its kind and the disk-image file
// that holds its blocks), and the faults it should show. Used by the
// simulator's command line and by tests; firmware modules never see it.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalSdmmcHostCardSd = 0,        // SD, version 2, high capacity (SDHC/SDXC)
    TarnHalSdmmcHostCardSdUhs = 1,     // the same, announcing a UHS speed grade
    TarnHalSdmmcHostCardSdsc = 2,      // SD, version 2, standard capacity (up to 4 GiB)
    TarnHalSdmmcHostCardSdV1 = 3,      // SD, version 1.x, standard capacity (up to 4 GiB)
    TarnHalSdmmcHostCardMmc = 4,       // eMMC with high speed and DDR at 52 MHz
    TarnHalSdmmcHostCardMmcHs = 5,     // eMMC with high speed at 52 MHz, no DDR
    TarnHalSdmmcHostCardMmcLegacy = 6, // eMMC at 26 MHz only
} TarnHalSdmmcHostCardKind;

// Puts a card of `kind` whose blocks are the 512-byte blocks of the
// disk-image file `image_path` into the slot (replacing any card there,
// and disarming every fault). An eMMC of more than 2 GiB addresses
// sectors, a smaller one bytes. The card is not alive until the next
// bring-up. False, and an empty slot, when the file cannot be opened for
// reading and writing, its size is not a non-zero whole number of blocks,
// or a card of that kind cannot describe it (too small, or more blocks
// than its registers count).
bool tarn_hal_sdmmc_host_insert_kind(const char* image_path, TarnHalSdmmcHostCardKind kind);
// The same for an SD card (TarnHalSdmmcHostCardSd).
bool tarn_hal_sdmmc_host_insert(const char* image_path);

// Pulls the card out: every command to the slot goes unanswered, so the
// card is lost to the firmware at its next access and a bring-up finds no
// card.
void tarn_hal_sdmmc_host_remove(void);

// Faults of the card in the slot, each waiting for its occasion.
typedef enum {
    TarnHalSdmmcHostFaultNoResponse = 0,  // the card does not answer the command
    TarnHalSdmmcHostFaultCommandCrc = 1,  // its response fails the CRC check
    TarnHalSdmmcHostFaultDataCrc = 2,     // the command's first data block fails its CRC
    TarnHalSdmmcHostFaultDataTimeout = 3, // a read whose data never comes
    TarnHalSdmmcHostFaultStaysBusy = 4,   // a write (or a command with busy) that keeps the card busy for ever
} TarnHalSdmmcHostFaultKind;

// Occasions: a command index, an application command (after CMD55), any
// block read or write command (CMD17, CMD18, CMD24, CMD25), any command.
#define TARN_HAL_SDMMC_HOST_ACMD(n) (0x100 | (n))
#define TARN_HAL_SDMMC_HOST_ANY_DATA_COMMAND 0x200
#define TARN_HAL_SDMMC_HOST_ANY_COMMAND 0x400
#define TARN_HAL_SDMMC_HOST_ANY_READ_COMMAND 0x800  // CMD17 or CMD18
#define TARN_HAL_SDMMC_HOST_ANY_WRITE_COMMAND 0x1000 // CMD24 or CMD25

typedef struct {
    TarnHalSdmmcHostFaultKind kind;
    uint16_t command; // the occasion (above)
    uint32_t skip;    // matching occasions that pass first (0: the next one)
    uint32_t times;   // occasions it hits (0: every one from then on)
} TarnHalSdmmcHostFault;

void tarn_hal_sdmmc_host_add_fault(const TarnHalSdmmcHostFault* fault);
void tarn_hal_sdmmc_host_clear_faults(void);

// A data error (CRC) on the `nth` block read (or write) command from now
// on (1: the next one); 0 disarms those.
void tarn_hal_sdmmc_host_fail_read(uint32_t nth);
void tarn_hal_sdmmc_host_fail_write(uint32_t nth);

// Locks (or unlocks) the card with its password: a locked card reports it
// in every status and refuses data access.
void tarn_hal_sdmmc_host_set_locked(bool locked);

// Command-line forms (the simulator's --card and --sd-fault):
//   kinds: "sd", "sd-uhs", "sdsc", "sdv1", "mmc", "mmc-hs", "mmc-legacy";
//   faults: "no-response:CMDn", "no-response:ACMDn", "cmd-crc:CMDn",
//   "data-crc", "read-crc", "write-crc", "data-timeout", "busy" (the next
//   write), "busy:CMDn" and "locked" (sets `*locked` instead of a fault).
// False for anything else.
bool tarn_hal_sdmmc_host_parse_kind(const char* text, TarnHalSdmmcHostCardKind* kind);
bool tarn_hal_sdmmc_host_parse_fault(const char* text, TarnHalSdmmcHostFault* fault, bool* locked);

// What the card and the controller did since the card was inserted (the
// controller's figures since the program started).
typedef struct {
    uint64_t read_operations; // block read commands that moved data
    uint64_t read_blocks;
    uint64_t write_operations;
    uint64_t write_blocks;
    uint64_t commands;        // commands the controller sent
    uint64_t bus_busy_ns;     // device time with the controller's command or data path active
    uint64_t data_bytes;      // bytes over the data lines
    uint64_t data_ns;         // device time they took there
    uint32_t card_clock_hz;   // the card clock as last set up
    uint32_t bus_width;       // data lines as last set up
    bool ddr;
    uint32_t max_data_clock_hz; // the fastest clock data moved at
} TarnHalSdmmcHostStats;

void tarn_hal_sdmmc_host_get_stats(TarnHalSdmmcHostStats* stats);

#ifdef __cplusplus
}
#endif
