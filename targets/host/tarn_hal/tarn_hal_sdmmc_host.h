#pragma once

// Host-only control of the simulated storage card: which disk-image file is
// in the slot, and the faults the card should show. Used by the simulator's
// command line and by tests; firmware modules never see it.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Puts the card whose blocks are the 512-byte blocks of the disk-image file
// `image_path` into the slot (replacing any card there). The card is not
// alive until the next bring-up. False, and an empty slot, when the file
// cannot be opened for reading and writing or its size is not a non-zero
// whole number of blocks.
bool tarn_hal_sdmmc_host_insert(const char* image_path);

// Pulls the card out: it is no longer alive, every command to it fails and
// a bring-up finds no card.
void tarn_hal_sdmmc_host_remove(void);

// Arms a data error on the `nth` block read (or write) operation from now
// on (1: the next one). The failing transfer moves no data. 0 disarms.
void tarn_hal_sdmmc_host_fail_read(uint32_t nth);
void tarn_hal_sdmmc_host_fail_write(uint32_t nth);

// Transfer operations and blocks moved since the card was inserted.
typedef struct {
    uint64_t read_operations;
    uint64_t read_blocks;
    uint64_t write_operations;
    uint64_t write_blocks;
} TarnHalSdmmcHostStats;

void tarn_hal_sdmmc_host_get_stats(TarnHalSdmmcHostStats* stats);

#ifdef __cplusplus
}
#endif
