/**
 * @file fat_support.h
 * Helpers of the FAT tests: card images in memory built from partitions that
 * the real tools made, running the real tools (mkfs, fsck, mtools) on
 * partitions of such a card, and small wrappers around the library.
 */
#pragma once

#include "lib/fat/fat.h"
#include "tools/vantree-sd/host_disk.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fattest {

/** File system kinds the real tools make. */
enum class Kind { Fat12, Fat16, Fat32, Exfat };
const char* kind_name(Kind k);
BYTE kind_fs_type(Kind k);

/** A scratch folder for this test program, removed at exit. */
const std::string& scratch();
/** Runs a shell command; returns its exit status, output (stdout+stderr) in *out. */
int run(const std::string& cmd, std::string* out = nullptr);

std::vector<uint8_t> read_host_file(const std::string& path);
void write_host_file(const std::string& path, const std::vector<uint8_t>& bytes);

/** A partition image made by mkfs.fat / mkfs.exfat (size in MiB), then
 * filled by `fill` (a shell command run with $IMG set to the image), if any. */
std::vector<uint8_t> make_volume(Kind kind, unsigned mib, const std::string& fill = "");

/** A card: MBR with the given partitions one after another from sector 2048. */
std::unique_ptr<HostDisk> make_card(const std::vector<std::vector<uint8_t>>& partitions, BYTE type = 0x0C);
/** An unformatted card with partitions of the given sizes in sectors. */
std::unique_ptr<HostDisk> make_blank_card(uint64_t total_sectors, const std::vector<uint32_t>& sizes);

/** Start and size (sectors) of partition n (1-based) of a memory card. */
void partition_extent(HostDisk& disk, int n, uint32_t* start, uint32_t* size);
/** Writes partition n of a memory card to a scratch file and returns its path. */
std::string export_partition(HostDisk& disk, int n);
/** fsck -n of partition n: returns the exit status, output in *out. */
int fsck(HostDisk& disk, int n, Kind kind, std::string* out);
/** Runs an mtools command on partition n (the command gets "-i IMG"). */
int mtools(HostDisk& disk, int n, const std::string& cmd, std::string* out);

/** Mounts both volumes of the attached card for the lifetime of the object. */
class Mounted {
public:
    explicit Mounted(HostDisk& disk);
    ~Mounted();
    FRESULT result(int vol) const {
        return res_[vol];
    }
    FATFS fs[2];

private:
    FRESULT res_[2];
};

/** Whole-file helpers over the library. */
FRESULT write_file(const std::string& path, const std::vector<uint8_t>& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS);
FRESULT read_file(const std::string& path, std::vector<uint8_t>* data);
/** Names in a directory, in directory order. */
FRESULT list_dir(const std::string& path, std::vector<std::string>* names);
/** Deterministic test bytes. */
std::vector<uint8_t> pattern(size_t n, uint32_t seed);

} // namespace fattest
