#pragma once

// The disk layer under the file-system library: a table of registered disk
// drivers (one per volume, each with a logical unit) that the library's
// disk_* calls are dispatched to, and the SD card driver itself, which
// forwards sector I/O to the SD/MMC host.

#include "lib/fat/fat.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    DSTATUS (*initialize)(BYTE lun);
    DSTATUS (*status)(BYTE lun);
    DRESULT (*read)(BYTE lun, BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*write)(BYTE lun, const BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*ioctl)(BYTE lun, BYTE cmd, void* buff);
} StorageExtDiskDriver;

// The SD card driver (it ignores the logical unit).
extern const StorageExtDiskDriver storage_ext_sd_driver;

// Registers `driver` with `lun` on the next free drive number n and writes
// the volume prefix "n:/" into `path` (4 bytes). False when both drives are
// taken.
bool storage_ext_driver_link(const StorageExtDiskDriver* driver, BYTE lun, char* path);
// Frees the drive whose prefix is `path`.
void storage_ext_driver_unlink(const char* path);

#ifdef __cplusplus
}
#endif
