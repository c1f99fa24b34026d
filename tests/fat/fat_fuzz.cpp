// Fuzz target: mounts and walks corrupt volumes.
//
// Input, first byte:
//   0-3: a mutation list for a small volume that the library formatted and
//        filled (FAT12, FAT16, FAT32, exFAT); the rest of the input is a list
//        of (24-bit offset, byte) changes within the volume's first MiB,
//        where the tables, folders and first files live;
//   4+:  the rest of the input is the start of the volume itself, in a
//        4 MiB partition (zeros after the input).
// An exFAT boot checksum is mended after the changes, so that the fuzzer
// reaches the tables behind it. The volume is mounted as "0:", walked,
// written to, and must give errors, never crash or hang.
#include "lib/fat/fat.h"
#include "tests/fat/fat_walk.h"
#include "tools/vantree-sd/host_disk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kStart = 2048;
constexpr uint32_t kWindow = 1024 * 1024;
constexpr size_t kRawVolume = 4u * 1024 * 1024;

struct Base {
    std::unique_ptr<HostDisk> disk;
    std::vector<uint8_t> pristine;
    uint32_t sectors = 0;
};

void put_partition(uint8_t* mbr, uint32_t start, uint32_t size) {
    std::memset(mbr, 0, 512);
    uint8_t* e = mbr + 446;
    e[4] = 0x0C;
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &size, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

Base make_base(BYTE fmt, uint32_t mib) {
    Base b;
    b.sectors = mib * 2048;
    b.disk = HostDisk::memory(kStart + b.sectors);
    host_disk_attach(b.disk.get());
    put_partition(b.disk->bytes().data(), kStart, b.sectors);
    BYTE work[FF_SS];
    MKFS_PARM opt = {fmt, 0, 0, 0, 0};
    f_mkfs("0:", &opt, work, sizeof work);
    FATFS fs;
    std::memset(&fs, 0, sizeof fs);
    f_mount(&fs, "0:", 1);
    f_setlabel("0:FUZZ");
    f_mkdir("0:/dir");
    f_mkdir("0:/dir/sub");
    std::vector<uint8_t> data(9000);
    for(size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
    const char* names[] = {"0:/a.txt", "0:/dir/a long file name.bin", "0:/dir/sub/x", "0:/ÜNÏCÖDÉ"};
    for(const char* n : names) {
        FIL f;
        UINT bw;
        if(f_open(&f, n, FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
            f_write(&f, data.data(), UINT(data.size()), &bw);
            f_close(&f);
        }
    }
    f_mount(nullptr, "0:", 0);
    b.pristine = b.disk->bytes();
    return b;
}

Base& base(int i) {
    static Base bases[4] = {make_base(FM_FAT, 4), make_base(FM_FAT, 18), make_base(FM_FAT32, 34),
                            make_base(FM_EXFAT, 4)};
    return bases[i];
}

void fix_exfat_checksum(uint8_t* vol, size_t size) {
    if(size < 12 * 512 || std::memcmp(vol + 3, "EXFAT   ", 8)) return;
    uint32_t sum = 0;
    for(size_t i = 0; i < 11 * 512; i++) {
        if(i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + vol[i];
    }
    for(size_t i = 0; i < 512; i += 4) std::memcpy(vol + 11 * 512 + i, &sum, 4);
}

void exercise(HostDisk& disk) {
    host_disk_attach(&disk);
    FATFS fs;
    std::memset(&fs, 0, sizeof fs);
    if(f_mount(&fs, "0:", 1) == FR_OK) {
        fattest::walk_volume("0:", false);
        fattest::walk_volume("0:", true);
    }
    f_mount(nullptr, "0:", 0);
    host_disk_attach(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    host_disk_set_clock(0x58A10000);
    if(data[0] >= 4) {
        if(size - 1 > kRawVolume) return 0;
        // One raw disk for all inputs: what an input or its walk wrote is
        // cleared again afterwards.
        static std::unique_ptr<HostDisk> raw = [] {
            auto d = HostDisk::memory(kStart + kRawVolume / 512);
            put_partition(d->bytes().data(), kStart, kRawVolume / 512);
            return d;
        }();
        uint8_t* all = raw->bytes().data();
        uint8_t* vol = all + uint64_t(kStart) * 512;
        std::memcpy(vol, data + 1, size - 1);
        fix_exfat_checksum(vol, kRawVolume);
        std::vector<LBA_t> touched;
        raw->write_log = &touched;
        exercise(*raw);
        raw->write_log = nullptr;
        for(LBA_t s : touched) std::memset(all + uint64_t(s) * 512, 0, 512);
        std::memset(vol, 0, size - 1 > 12 * 512 ? size - 1 : 12 * 512);
        put_partition(all, kStart, kRawVolume / 512);
        return 0;
    }
    Base& b = base(data[0]);
    std::vector<LBA_t> touched;
    b.disk->write_log = &touched;
    uint8_t* vol = b.disk->bytes().data() + uint64_t(kStart) * 512;
    uint32_t span = b.sectors * 512u < kWindow ? b.sectors * 512u : kWindow;
    std::vector<uint32_t> changed;
    for(size_t i = 1; i + 4 <= size; i += 4) {
        uint32_t off = (uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16) % span;
        vol[off] = data[i + 3];
        changed.push_back(off);
    }
    fix_exfat_checksum(vol, span);
    exercise(*b.disk);
    // Back to the pristine volume for the next input.
    uint8_t* all = b.disk->bytes().data();
    for(LBA_t s : touched) std::memcpy(all + uint64_t(s) * 512, b.pristine.data() + uint64_t(s) * 512, 512);
    for(uint32_t off : changed) vol[off] = b.pristine[uint64_t(kStart) * 512 + off];
    std::memcpy(vol + 11 * 512, b.pristine.data() + uint64_t(kStart) * 512 + 11 * 512, 512);
    b.disk->write_log = nullptr;
    return 0;
}
