/**
 * @file host_disk.cpp
 * Drive 0 of the FAT library's disk layer, on a memory or file image.
 */
#include "tools/vantree-sd/host_disk.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The drive that every extern "C" disk call below forwards to, set by host_disk_attach; while it
// is null those calls report no disk.
HostDisk* g_disk;
// Packed timestamp that get_fattime hands the file system when nonzero; 0 means the host's local
// time is read on each call.
DWORD g_clock;

} // namespace

std::unique_ptr<HostDisk> HostDisk::memory(uint64_t sectors) {
    std::unique_ptr<HostDisk> d(new HostDisk());
    d->mem_.assign(sectors * FF_SS, 0);
    d->sectors_ = sectors;
    return d;
}

std::unique_ptr<HostDisk> HostDisk::memory_from(std::vector<uint8_t> bytes) {
    std::unique_ptr<HostDisk> d(new HostDisk());
    // Rounds the image up to whole sectors with zero padding, so 1000 bytes become (1000 + 511) /
    // 512 * 512 = 1024 bytes, 2 sectors.
    bytes.resize((bytes.size() + FF_SS - 1) / FF_SS * FF_SS, 0);
    d->sectors_ = bytes.size() / FF_SS;
    d->mem_ = std::move(bytes);
    return d;
}

std::unique_ptr<HostDisk> HostDisk::file(const std::string& path, bool read_only, std::string* error) {
    int fd = ::open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    if(fd < 0) {
        if(error) *error = std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    // The sector count is taken from st_size, so anything other than a regular file is turned away
    // before a disk is built.
    if(fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if(error) *error = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<HostDisk> d(new HostDisk());
    d->fd_ = fd;
    // Bytes past the last whole sector are never addressed: a 1000-byte image gives 1 sector.
    d->sectors_ = uint64_t(st.st_size) / FF_SS;
    // An image opened read-only reports itself write-protected, so write returns RES_WRPRT before
    // it reaches the descriptor.
    d->protected_ = read_only;
    return d;
}

HostDisk::~HostDisk() {
    // Detaches itself so later disk calls report no drive instead of reaching a destroyed disk.
    if(g_disk == this) g_disk = nullptr;
    if(fd_ >= 0) ::close(fd_);
}

DSTATUS HostDisk::status() const {
    if(!present_) return STA_NOINIT | STA_NODISK;
    return protected_ ? STA_PROTECT : 0;
}

DRESULT HostDisk::read(BYTE* buf, LBA_t sector, UINT count) {
    if(!present_) return RES_NOTRDY;
    // The 64-bit sum keeps sector + count from wrapping: on a 10-sector disk, sector 8 with count
    // 3 gives 11 > 10 and RES_PARERR.
    if(!count || uint64_t(sector) + count > sectors_) return RES_PARERR;
    // Counted before the fail_io_ check, so the counters include transfers that were made to fail.
    stats.read_calls++;
    stats.sectors_read += count;
    if(fail_io_) return RES_ERROR;
    uint64_t off = uint64_t(sector) * FF_SS, len = uint64_t(count) * FF_SS;
    if(fd_ < 0) {
        std::memcpy(buf, mem_.data() + off, len);
        return RES_OK;
    }
    return pread(fd_, buf, len, off) == ssize_t(len) ? RES_OK : RES_ERROR;
}

// Sectors go out one at a time so that a power cut can land in the middle of a multi-sector write.
DRESULT HostDisk::write(const BYTE* buf, LBA_t sector, UINT count) {
    if(!present_) return RES_NOTRDY;
    if(protected_) return RES_WRPRT;
    if(!count || uint64_t(sector) + count > sectors_) return RES_PARERR;
    stats.write_calls++;
    if(fail_io_) return RES_ERROR;
    for(UINT i = 0; i < count; i++) {
        // Power is lost between two sectors: the rest never reaches the card.
        if(write_budget_ == 0) {
            // The budget stays 0, so every later write also stops here with cut_ still set.
            cut_ = true;
            return RES_ERROR;
        }
        // A negative budget is never decremented and never cuts; after cut_after_writes(2), a
        // 3-sector write stores two sectors and fails on the third.
        if(write_budget_ > 0) write_budget_--;
        uint64_t off = (uint64_t(sector) + i) * FF_SS;
        if(fd_ < 0) {
            std::memcpy(mem_.data() + off, buf + i * FF_SS, FF_SS);
        } else if(pwrite(fd_, buf + i * FF_SS, FF_SS, off) != FF_SS) {
            return RES_ERROR;
        }
        // Only sectors that actually reached the image are counted and logged.
        stats.sectors_written++;
        if(write_log) write_log->push_back(LBA_t(sector + i));
    }
    return RES_OK;
}

void host_disk_attach(HostDisk* disk) {
    g_disk = disk;
}

void host_disk_set_clock(DWORD fattime) {
    g_clock = fattime;
}

DWORD host_disk_fattime(int year, int month, int day, int hour, int minute, int second) {
    // Year since 1980 in bits 25 and up, month from bit 21, day from bit 16, hour from bit 11,
    // minute from bit 5, seconds halved in the low bits (59 is stored as 29).
    return DWORD(year - 1980) << 25 | DWORD(month) << 21 | DWORD(day) << 16 | DWORD(hour) << 11 |
           DWORD(minute) << 5 | DWORD(second / 2);
}

extern "C" DSTATUS disk_initialize(BYTE pdrv) {
    // No setup is needed; initialising only reports the current status.
    return disk_status(pdrv);
}

extern "C" DSTATUS disk_status(BYTE pdrv) {
    if(pdrv != 0 || !g_disk) return STA_NOINIT | STA_NODISK;
    return g_disk->status();
}

extern "C" DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    if(pdrv != 0 || !g_disk) return RES_NOTRDY;
    return g_disk->read(buff, sector, count);
}

extern "C" DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    if(pdrv != 0 || !g_disk) return RES_NOTRDY;
    return g_disk->write(buff, sector, count);
}

extern "C" DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    if(pdrv != 0 || !g_disk) return RES_NOTRDY;
    // A card that is not present answers no control request.
    if(g_disk->status() & STA_NOINIT) return RES_NOTRDY;
    switch(cmd) {
    // Nothing to flush: memory writes are stored at once and file writes go straight through
    // pwrite.
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT: {
        uint64_t n = g_disk->sectors();
        *static_cast<LBA_t*>(buff) = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : LBA_t(n);
        return RES_OK;
    }
    case GET_SECTOR_SIZE:
        *static_cast<WORD*>(buff) = FF_SS;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD*>(buff) = 1;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

extern "C" DWORD get_fattime(void) {
    // A fixed clock wins, which gives the same stamps on every run.
    if(g_clock) return g_clock;
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    int year = t.tm_year + 1900;
    // Years before 1980 cannot be stored, since the field holds the year minus 1980.
    if(year < 1980) year = 1980;
    return host_disk_fattime(year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
