/*
 * Shared helpers for the FAT tests. make_volume runs mkfs, and optionally a fill command, on a
 * temporary image and returns its bytes. make_card lays such volumes out behind an MBR in a memory
 * disk. export_partition copies a partition back out to a file, so fsck and mtools can run on it;
 * changes they make stay in that copy. Mounted attaches a disk and mounts volumes "0:" and "1:"
 * until it is destroyed. All temporary files go in one scratch folder that is made on first use
 * and removed at program exit.
 */
#include "tests/fat/fat_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace fattest {

namespace {

// mkdtemp replaces the XXXXXX with a unique suffix. Failing here aborts, because every helper
// builds its paths on this folder. The destructor runs at exit and ignores removal errors through
// the error_code.
struct Scratch {
    std::string path;
    Scratch() {
        char tmpl[] = "/tmp/vantree-fat-XXXXXX";
        char* p = mkdtemp(tmpl);
        if(!p) std::abort();
        path = p;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Only ever incremented, so each next_name call gives a distinct file, e.g. vol1.img, then
// part2.img.
int g_counter;

// Calling scratch() here guarantees the folder exists before the name is used.
std::string next_name(const char* stem) {
    return scratch() + "/" + stem + std::to_string(++g_counter) + ".img";
}

} // namespace

const char* kind_name(Kind k) {
    switch(k) {
    case Kind::Fat12:
        return "FAT12";
    case Kind::Fat16:
        return "FAT16";
    case Kind::Fat32:
        return "FAT32";
    // Kind::Exfat falls to the default branch.
    default:
        return "exFAT";
    }
}

BYTE kind_fs_type(Kind k) {
    switch(k) {
    case Kind::Fat12:
        return FS_FAT12;
    case Kind::Fat16:
        return FS_FAT16;
    case Kind::Fat32:
        return FS_FAT32;
    default:
        return FS_EXFAT;
    }
}

// A function-local static is built on the first call and destroyed at exit, so the folder lives
// for the whole program.
const std::string& scratch() {
    static Scratch s;
    return s.path;
}

// The whole output is read until EOF before pclose, so a child with lots of output never blocks on
// a full pipe. The result is -1 if popen fails or the command did not exit normally, such as on a
// signal; otherwise it is the exit code.
int run(const std::string& cmd, std::string* out) {
    std::string full = cmd + " 2>&1";
    FILE* f = popen(full.c_str(), "r");
    if(!f) return -1;
    std::string text;
    std::array<char, 4096> buf;
    size_t n;
    while((n = fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    int st = pclose(f);
    if(out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns an empty vector if the file cannot be opened or the read comes up short. A failed ftell
// (-1) is treated as size 0.
std::vector<uint8_t> read_host_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if(!f) return bytes;
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    bytes.resize(size_t(n > 0 ? n : 0));
    if(!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

// Truncates any existing file; write errors are not reported.
void write_host_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A failed mkfs records a test failure and returns an empty vector. A failed fill records a
// failure but still returns the image. The temporary file is deleted after it is read.
std::vector<uint8_t> make_volume(Kind kind, unsigned mib, const std::string& fill) {
    std::string img = next_name("vol");
    std::string out;
    std::string cmd = "truncate -s " + std::to_string(mib) + "M " + img + " && ";
    switch(kind) {
    case Kind::Fat12:
        cmd += "mkfs.fat -F 12 -S 512 " + img;
        break;
    case Kind::Fat16:
        cmd += "mkfs.fat -F 16 -S 512 " + img;
        break;
    case Kind::Fat32:
        cmd += "mkfs.fat -F 32 -S 512 -s 1 " + img;
        break;
    case Kind::Exfat:
        cmd += "mkfs.exfat " + img;
        break;
    }
    if(run(cmd, &out) != 0) {
        ADD_FAILURE() << cmd << "\n" << out;
        return {};
    }
    // The "IMG=...;" prefix makes the image path available to the fill command as $IMG.
    if(!fill.empty() && run("IMG=" + img + "; " + fill, &out) != 0) {
        ADD_FAILURE() << fill << "\n" << out;
    }
    auto bytes = read_host_file(img);
    std::remove(img.c_str());
    return bytes;
}

// Entry i of the MBR table starts at 446 + 16*i. The type goes at offset 4, the first sector at 8
// and the sector count at 12, each copied as a host-order 32-bit value.
static void put_partition(uint8_t* mbr, int i, uint32_t start, uint32_t size, BYTE type) {
    uint8_t* e = mbr + 446 + i * 16;
    e[4] = type;
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &size, 4);
}

std::unique_ptr<HostDisk> make_card(const std::vector<std::vector<uint8_t>>& partitions, BYTE type) {
    uint64_t total = 2048;
    // Volumes are rounded up to whole sectors. For example, a 4 MiB and a 34 MiB volume give 2048
    // + 8192 + 69632 = 79872 sectors; the disk gets 64 more sectors on top of that.
    for(auto& p : partitions) total += (p.size() + 511) / 512;
    auto disk = HostDisk::memory(total + 64);
    uint8_t* b = disk->bytes().data();
    uint32_t start = 2048;
    int i = 0;
    for(auto& p : partitions) {
        uint32_t size = uint32_t((p.size() + 511) / 512);
        put_partition(b, i++, start, size, type);
        // Partitions are packed back to back; a volume that is not a whole number of sectors
        // leaves the rest of its last sector untouched.
        std::memcpy(b + uint64_t(start) * 512, p.data(), p.size());
        start += size;
    }
    // The 0x55 0xAA boot signature is what marks sector 0 as an MBR.
    b[510] = 0x55;
    b[511] = 0xAA;
    return disk;
}

// Every partition gets type 0x0C. total_sectors must cover 2048 plus the sum of the sizes.
std::unique_ptr<HostDisk> make_blank_card(uint64_t total_sectors, const std::vector<uint32_t>& sizes) {
    auto disk = HostDisk::memory(total_sectors);
    uint8_t* b = disk->bytes().data();
    uint32_t start = 2048;
    int i = 0;
    for(uint32_t s : sizes) {
        put_partition(b, i++, start, s, 0x0C);
        start += s;
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return disk;
}

void partition_extent(HostDisk& disk, int n, uint32_t* start, uint32_t* size) {
    // n is 1-based, so partition 1 reads table entry 0.
    const uint8_t* e = disk.bytes().data() + 446 + (n - 1) * 16;
    std::memcpy(start, e + 8, 4);
    std::memcpy(size, e + 12, 4);
}

// Writes size sectors starting at byte start*512. If the file cannot be created, the path is still
// returned.
std::string export_partition(HostDisk& disk, int n) {
    uint32_t start, size;
    partition_extent(disk, n, &start, &size);
    std::string path = next_name("part");
    FILE* f = std::fopen(path.c_str(), "wb");
    if(f) {
        std::fwrite(disk.bytes().data() + uint64_t(start) * 512, 512, size, f);
        std::fclose(f);
    }
    return path;
}

int fsck(HostDisk& disk, int n, Kind kind, std::string* out) {
    std::string path = export_partition(disk, n);
    // "-n" checks without repairing and "-v" makes the output verbose.
    std::string cmd = (kind == Kind::Exfat ? "fsck.exfat -n -v " : "fsck.fat -n -v ") + path;
    int st = run(cmd, out);
    std::remove(path.c_str());
    return st;
}

int mtools(HostDisk& disk, int n, const std::string& cmd, std::string* out) {
    std::string path = export_partition(disk, n);
    // MTOOLS_SKIP_CHECK=1 turns off mtools' own consistency checks. The image option is appended,
    // so cmd must accept "-i PATH" at its end, as in "mdir" followed by it.
    int st = run("MTOOLS_SKIP_CHECK=1 " + cmd + " -i " + path + " 2>&1", out);
    std::remove(path.c_str());
    return st;
}

// Mount errors are not fatal: each result is kept for result(vol) to report. The FATFS objects are
// zeroed before the immediate mounts (option 1).
Mounted::Mounted(HostDisk& disk) {
    host_disk_attach(&disk);
    std::memset(fs, 0, sizeof fs);
    res_[0] = f_mount(&fs[0], "0:", 1);
    res_[1] = f_mount(&fs[1], "1:", 1);
}

Mounted::~Mounted() {
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
}

// A short write is turned into FR_DENIED. The file is always closed once it is open. The first
// error wins over the close result.
FRESULT write_file(const std::string& path, const std::vector<uint8_t>& data, BYTE mode) {
    FIL f;
    FRESULT res = f_open(&f, path.c_str(), mode);
    if(res != FR_OK) return res;
    UINT bw = 0;
    res = f_write(&f, data.data(), UINT(data.size()), &bw);
    if(res == FR_OK && bw != data.size()) res = FR_DENIED;
    FRESULT cres = f_close(&f);
    return res != FR_OK ? res : cres;
}

FRESULT read_file(const std::string& path, std::vector<uint8_t>* data) {
    FIL f;
    FRESULT res = f_open(&f, path.c_str(), FA_READ);
    if(res != FR_OK) return res;
    // The buffer is sized to the file size before reading; a short read becomes FR_INT_ERR.
    data->assign(size_t(f_size(&f)), 0);
    UINT br = 0;
    res = f_read(&f, data->data(), UINT(data->size()), &br);
    if(res == FR_OK && br != data->size()) res = FR_INT_ERR;
    FRESULT cres = f_close(&f);
    return res != FR_OK ? res : cres;
}

FRESULT list_dir(const std::string& path, std::vector<std::string>* names) {
    DIR d;
    FRESULT res = f_opendir(&d, path.c_str());
    if(res != FR_OK) return res;
    names->clear();
    FILINFO fi;
    while((res = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) names->push_back(fi.fname);
    f_closedir(&d);
    return res;
}

// A xorshift generator with shifts 13, 17 and 5. Its state starts at seed*2654435761+1, so seed 0
// starts from 1, not from the all-zero state that would stay zero. Each byte is the low 8 bits of
// the state, and the same seed always gives the same bytes.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for(auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

} // namespace fattest
