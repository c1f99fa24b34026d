/**
 * @file host_disk.h
 * The FAT library's disk layer on the host: physical drive 0 is a card image
 * held in memory or in a file. Used by vantree-sd and by the FAT tests.
 *
 * For tests the disk can misbehave like a card: lose power after a number of
 * sector writes (later writes are dropped and fail), fail every transfer, or
 * drop out (not initialised). It also counts transfers and disk calls.
 */
#pragma once

#include "lib/fat/fat.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HostDiskStats {
    uint64_t read_calls = 0;
    uint64_t write_calls = 0;
    uint64_t sectors_read = 0;
    uint64_t sectors_written = 0;
};

class HostDisk {
public:
    /** A zero-filled disk of `sectors` 512-byte sectors in memory. */
    static std::unique_ptr<HostDisk> memory(uint64_t sectors);
    /** A disk in memory holding a copy of `bytes` (rounded up to whole sectors). */
    static std::unique_ptr<HostDisk> memory_from(std::vector<uint8_t> bytes);
    /** A disk backed by an image file; null with *error set when it cannot be opened. */
    static std::unique_ptr<HostDisk> file(const std::string& path, bool read_only, std::string* error);

    ~HostDisk();
    HostDisk(const HostDisk&) = delete;
    HostDisk& operator=(const HostDisk&) = delete;

    uint64_t sectors() const {
        return sectors_;
    }
    /** The bytes of a memory disk (empty for a file disk). */
    std::vector<uint8_t>& bytes() {
        return mem_;
    }

    DRESULT read(BYTE* buf, LBA_t sector, UINT count);
    DRESULT write(const BYTE* buf, LBA_t sector, UINT count);
    DSTATUS status() const;

    /** Power is lost after n more sector writes (negative: never). */
    void cut_after_writes(int64_t n) {
        write_budget_ = n;
    }
    /** True once a write was dropped by the cut. */
    bool was_cut() const {
        return cut_;
    }
    /** Every read and write fails while set. */
    void fail_io(bool on) {
        fail_io_ = on;
    }
    /** The card is gone (not initialised) while set. */
    void set_present(bool on) {
        present_ = on;
    }
    void set_write_protected(bool on) {
        protected_ = on;
    }

    HostDiskStats stats;
    /** When set, every sector that reaches the disk is appended here. */
    std::vector<LBA_t>* write_log = nullptr;

private:
    HostDisk() = default;
    std::vector<uint8_t> mem_;
    int fd_ = -1;
    uint64_t sectors_ = 0;
    int64_t write_budget_ = -1;
    bool cut_ = false;
    bool fail_io_ = false;
    bool present_ = true;
    bool protected_ = false;
};

/** Makes `disk` physical drive 0 (null: no drive). */
void host_disk_attach(HostDisk* disk);
/** The time the file system stamps (0: the host's local time). */
void host_disk_set_clock(DWORD fattime);
/** Packs a date and time as the file system stores it. */
DWORD host_disk_fattime(int year, int month, int day, int hour, int minute, int second);
