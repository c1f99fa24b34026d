// The disk layer of the file-system library: the driver table its disk_*
// calls go through, the SD card driver, and the library's time hook.

#include "applications/services/storage/storage_ext_driver.h"

#include "applications/services/storage/storage_i.h"
#include "core/check.h"
#include "targets/include/tarn_hal_sdmmc.h"

#include <string.h>

namespace {

// Limit of one block transfer.
constexpr size_t SD_TIMEOUT_MS = 10000;

constexpr BYTE DRIVES_MAX = 2;

struct DriverTable {
    const StorageExtDiskDriver* driver[DRIVES_MAX];
    BYTE lun[DRIVES_MAX];
    bool initialized[DRIVES_MAX];
};

DriverTable drivers = {};

/* ---- The SD card driver ---- */

DSTATUS sd_initialize(BYTE lun) {
    (void)lun;
    // The card is brought up by storage_ext_init_bsp, never here.
    return 0;
}

DSTATUS sd_status(BYTE lun) {
    (void)lun;
    return tarn_hal_sd_alive() ? 0 : STA_NOINIT;
}

DRESULT sd_read(BYTE lun, BYTE* buff, LBA_t sector, UINT count) {
    (void)lun;
    return tarn_hal_sdmmc_read_blocks(buff, sector, count, SD_TIMEOUT_MS) ? RES_OK : RES_ERROR;
}

DRESULT sd_write(BYTE lun, const BYTE* buff, LBA_t sector, UINT count) {
    (void)lun;
    return tarn_hal_sdmmc_write_blocks(buff, sector, count, SD_TIMEOUT_MS) ? RES_OK : RES_ERROR;
}

DRESULT sd_ioctl(BYTE lun, BYTE cmd, void* buff) {
    (void)lun;
    if(!tarn_hal_sd_alive()) return RES_NOTRDY;
    TarnHalSdInfo info;
    switch(cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        tarn_hal_sdmmc_get_card_info(&info);
        *(LBA_t*)buff = info.logical_block_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        tarn_hal_sdmmc_get_card_info(&info);
        *(WORD*)buff = (WORD)info.logical_block_size;
        return RES_OK;
    case GET_BLOCK_SIZE:
        tarn_hal_sdmmc_get_card_info(&info);
        *(DWORD*)buff = info.logical_block_size;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

const StorageExtDiskDriver* driver_of(BYTE pdrv) {
    return pdrv < DRIVES_MAX ? drivers.driver[pdrv] : nullptr;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = (unsigned)(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = (int)(yoe + era * 400) + (*month <= 2 ? 1 : 0);
}

} // namespace

extern const StorageExtDiskDriver storage_ext_sd_driver = {
    sd_initialize,
    sd_status,
    sd_read,
    sd_write,
    sd_ioctl,
};

bool storage_ext_driver_link(const StorageExtDiskDriver* driver, BYTE lun, char* path) {
    tarn_check(driver);
    tarn_check(path);
    for(BYTE n = 0; n < DRIVES_MAX; n++) {
        if(drivers.driver[n]) continue;
        drivers.driver[n] = driver;
        drivers.lun[n] = lun;
        drivers.initialized[n] = false;
        path[0] = (char)('0' + n);
        path[1] = ':';
        path[2] = '/';
        path[3] = '\0';
        return true;
    }
    return false;
}

void storage_ext_driver_unlink(const char* path) {
    tarn_check(path);
    BYTE n = (BYTE)(path[0] - '0');
    if(n < DRIVES_MAX && path[1] == ':') {
        drivers.driver[n] = nullptr;
        drivers.initialized[n] = false;
    }
}

// The library initialises a drive before it mounts or formats a volume of
// it. The driver is asked once; from then on the answer is the drive's
// status, so a card that failed is not ready until it is brought up again
// (the library would otherwise mount it afresh and carry on).
extern "C" DSTATUS disk_initialize(BYTE pdrv) {
    const StorageExtDiskDriver* driver = driver_of(pdrv);
    if(!driver) return STA_NOINIT;
    if(!drivers.initialized[pdrv]) {
        DSTATUS status = driver->initialize(drivers.lun[pdrv]);
        if(status & STA_NOINIT) return status;
        drivers.initialized[pdrv] = true;
    }
    return driver->status(drivers.lun[pdrv]);
}

extern "C" DSTATUS disk_status(BYTE pdrv) {
    const StorageExtDiskDriver* driver = driver_of(pdrv);
    return driver ? driver->status(drivers.lun[pdrv]) : STA_NOINIT;
}

extern "C" DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const StorageExtDiskDriver* driver = driver_of(pdrv);
    return driver ? driver->read(drivers.lun[pdrv], buff, sector, count) : RES_PARERR;
}

extern "C" DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const StorageExtDiskDriver* driver = driver_of(pdrv);
    return driver ? driver->write(drivers.lun[pdrv], buff, sector, count) : RES_PARERR;
}

extern "C" DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const StorageExtDiskDriver* driver = driver_of(pdrv);
    return driver ? driver->ioctl(drivers.lun[pdrv], cmd, buff) : RES_PARERR;
}

// Times of files and directories, from the storage clock.
extern "C" DWORD get_fattime(void) {
    uint32_t now = storage_clock_now();
    int year;
    unsigned month, day;
    civil_from_days(now / 86400U, &year, &month, &day);
    uint32_t seconds = now % 86400U;
    if(year < 1980) year = 1980;
    if(year > 2107) year = 2107;
    return (DWORD)(year - 1980) << 25 | (DWORD)month << 21 | (DWORD)day << 16 | (DWORD)(seconds / 3600) << 11 |
           (DWORD)(seconds % 3600 / 60) << 5 | (DWORD)(seconds % 60 / 2);
}
