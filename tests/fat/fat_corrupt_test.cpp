// Corrupt volumes: damaged boot sectors, allocation chains that loop, leave
// the volume or end early, and bad directory entries give errors (or, for
// damage that cannot be seen cheaply, bounded wrong data), never a crash or
// an endless loop.
#include "tests/fat/fat_support.h"
#include "tests/fat/fat_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace fattest;

namespace {

// Partition 1 starts at sector 2048.
constexpr uint64_t kVol = 2048 * 512; // byte offset of partition 1

// Stores little-endian, as FAT keeps its numbers.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

/** Where things are on the pristine volume, found through the library. */
struct Layout {
    FATFS fs;
    DWORD big_clust; // first cluster of big.bin
    DWORD dir_clust; // first cluster of folder d
};

// Mounts the undamaged card and reads the start clusters from the opened file and folder objects.
// Offsets computed later still refer to this layout after the bytes are changed.
Layout inspect(HostDisk& disk) {
    Layout l;
    std::memset(&l, 0, sizeof l);
    host_disk_attach(&disk);
    EXPECT_EQ(f_mount(&l.fs, "0:", 1), FR_OK);
    FIL f;
    EXPECT_EQ(f_open(&f, "0:/big.bin", FA_READ), FR_OK);
    l.big_clust = f.obj.sclust;
    f_close(&f);
    DIR d;
    EXPECT_EQ(f_opendir(&d, "0:/d"), FR_OK);
    l.dir_clust = d.obj.sclust;
    f_closedir(&d);
    f_mount(nullptr, "0:", 0);
    return l;
}

/** Byte offset (in the card) of a FAT16 entry. */
uint64_t fat16_entry(const Layout& l, DWORD clst) {
    // fatbase is an absolute sector, so no partition offset is added. Each FAT16 entry is 2 bytes:
    // with fatbase 2049, cluster 3 sits at 2049*512 + 6.
    return uint64_t(l.fs.fatbase) * 512 + clst * 2;
}

/** Byte offset of the short-name entry with this 11-byte name. */
uint64_t find_sfn(HostDisk& disk, const char* name11) {
    auto& b = disk.bytes();
    // Scans every 32-byte slot from the volume start to the card's end and takes the first match.
    // On failure it records a test failure and returns 0.
    for(uint64_t off = kVol; off + 32 <= b.size(); off += 32) {
        if(!std::memcmp(b.data() + off, name11, 11)) return off;
    }
    ADD_FAILURE() << "no entry " << name11;
    return 0;
}

/** Byte offset of the exFAT file entry whose name starts with these ASCII letters. */
uint64_t find_set(HostDisk& disk, const char* name) {
    auto& b = disk.bytes();
    size_t len = std::strlen(name);
    for(uint64_t off = kVol; off + 96 <= b.size(); off += 32) {
        const uint8_t* p = b.data() + off;
        // A set is matched when it has a file entry (0x85), then a stream extension (0xC0) whose
        // byte 3 holds the name length, then a name entry (0xC1). Only the low byte of each UTF-16
        // character in that one name entry is compared, so at most 15 characters count.
        if(p[0] != 0x85 || p[32] != 0xC0 || p[35] != len || p[64] != 0xC1) continue;
        bool same = true;
        for(size_t i = 0; i < len && i < 15; i++) same = same && p[66 + i * 2] == uint8_t(name[i]);
        if(same) return off;
    }
    ADD_FAILURE() << "no entry set " << name;
    return 0;
}

void fix_set_sum(uint8_t* set) {
    // set[1] is the number of secondary entries. A file with 2 secondaries gives 3 entries, so 96
    // bytes are summed.
    unsigned n = set[1] + 1u;
    uint16_t sum = 0;
    for(unsigned i = 0; i < n * 32; i++) {
        // Bytes 2 and 3 hold the checksum itself, so they are left out, then overwritten with the
        // new sum.
        if(i == 2 || i == 3) continue;
        sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    put16(set + 2, sum);
}

void fix_boot_sum(uint8_t* vol) {
    uint32_t sum = 0;
    // Sums the first 11 sectors, skipping bytes 106, 107 and 112. The twelfth sector is then
    // filled with the sum repeated, which assumes 512-byte sectors.
    for(unsigned i = 0; i < 11 * 512; i++) {
        if(i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + vol[i];
    }
    for(unsigned i = 0; i < 512; i += 4) put32(vol + 11 * 512 + i, sum);
}

struct Damage {
    const char* what;
    std::function<void(HostDisk&, const Layout&)> apply;
    FRESULT mount; // result of mounting
    // When this is left at FR_OK, the walk only has to finish; its result is not checked.
    FRESULT walk = FR_OK; // first error of the walk (when mounted); FR_OK: anything that ends
};

void run_case(const std::vector<uint8_t>& pristine, const Damage& c) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh copy of the undamaged card, so no case sees another's damage.
    auto disk = HostDisk::memory_from(pristine);
    Layout l = inspect(*disk);
    c.apply(*disk, l);
    host_disk_attach(disk.get());
    FATFS fs;
    std::memset(&fs, 0, sizeof fs);
    FRESULT r = f_mount(&fs, "0:", 1);
    EXPECT_EQ(r, c.mount);
    if(r == FR_OK) {
        FRESULT w = walk_volume("0:", true);
        if(c.walk != FR_OK) {
            EXPECT_EQ(w, c.walk);
        }
    } else {
        // Nothing works on a volume that does not mount, and nothing breaks.
        FILINFO fi;
        // After a failed mount, path calls must report the same error as the mount did.
        EXPECT_EQ(f_stat("0:/big.bin", &fi), c.mount);
        DIR d;
        EXPECT_EQ(f_opendir(&d, "0:/"), c.mount);
    }
    f_mount(nullptr, "0:", 0);
    host_disk_attach(nullptr);
}

TEST(Corrupt, FatVolumes) {
    // Builds a 20 MiB FAT16 volume holding a 30000-byte big.bin and a folder D with a small f.txt.
    auto vol = make_volume(Kind::Fat16, 20,
                           "D=$(dirname $IMG); head -c 30000 /dev/urandom > $D/big.bin; echo hi > $D/f.txt; "
                           "mcopy -i $IMG $D/big.bin ::/BIG.BIN && mmd -i $IMG ::/D && mcopy -i $IMG $D/f.txt ::/D/F.TXT");
    auto card = make_card({vol});
    const std::vector<uint8_t> pristine = card->bytes();
    auto vbr = [](HostDisk& d) { return d.bytes().data() + kVol; };
    // Boot sector offsets: 11 bytes per sector, 13 sectors per cluster, 16 number of FATs, 19 and
    // 32 the 16- and 32-bit sector counts, 22 sectors per FAT, 510 the signature. 446 + 4 is the
    // type byte of the card's first partition entry. In a short-name entry, 26 is the first
    // cluster and 28 the size. The chain cases rewrite the FAT entry of big.bin's first cluster.
    const Damage cases[] = {
        {"sound volume", [](HostDisk&, const Layout&) {}, FR_OK, FR_OK},
        {"1024-byte sectors", [&](HostDisk& d, const Layout&) { put16(vbr(d) + 11, 1024); }, FR_NO_FILESYSTEM},
        {"3 sectors per cluster", [&](HostDisk& d, const Layout&) { vbr(d)[13] = 3; }, FR_NO_FILESYSTEM},
        {"no FAT", [&](HostDisk& d, const Layout&) { vbr(d)[16] = 0; }, FR_NO_FILESYSTEM},
        {"FAT too small for the clusters", [&](HostDisk& d, const Layout&) { put16(vbr(d) + 22, 2); },
         FR_NO_FILESYSTEM},
        {"volume larger than its partition",
         [&](HostDisk& d, const Layout&) {
             // Zeroing the 16-bit count makes the 32-bit count the one read, and it is set 100
             // sectors past the 20 * 2048 sectors of the partition.
             put16(vbr(d) + 19, 0);
             put32(vbr(d) + 32, 20 * 2048 + 100);
         },
         FR_NO_FILESYSTEM},
        {"no boot signature", [&](HostDisk& d, const Layout&) { vbr(d)[510] = 0; }, FR_NO_FILESYSTEM},
        {"no partition", [](HostDisk& d, const Layout&) { d.bytes()[446 + 4] = 0; }, FR_NO_FILESYSTEM},
        {"GPT guard partition", [](HostDisk& d, const Layout&) { d.bytes()[446 + 4] = 0xEE; }, FR_NO_FILESYSTEM},
        {"chain leaves the volume",
         [](HostDisk& d, const Layout& l) { put16(d.bytes().data() + fat16_entry(l, l.big_clust), 0xFFF0); }, FR_OK,
         FR_INT_ERR},
        {"chain ends early",
         [](HostDisk& d, const Layout& l) { put16(d.bytes().data() + fat16_entry(l, l.big_clust), 0xFFFF); }, FR_OK,
         FR_INT_ERR},
        {"chain runs into free space",
         [](HostDisk& d, const Layout& l) { put16(d.bytes().data() + fat16_entry(l, l.big_clust), 5000); }, FR_OK,
         FR_INT_ERR},
        {"file starts in a reserved cluster",
         [](HostDisk& d, const Layout&) { put16(d.bytes().data() + find_sfn(d, "BIG     BIN") + 26, 1); }, FR_OK,
         FR_INT_ERR},
        {"file larger than the volume",
         [](HostDisk& d, const Layout&) { put32(d.bytes().data() + find_sfn(d, "BIG     BIN") + 28, 0xFFFFFFF0); },
         FR_OK, FR_INT_ERR},
        {"folder without a cluster",
         [](HostDisk& d, const Layout&) { put16(d.bytes().data() + find_sfn(d, "D          ") + 26, 0); }, FR_OK,
         FR_INT_ERR},
        {"folder chain loops onto itself",
         [](HostDisk& d, const Layout& l) { put16(d.bytes().data() + fat16_entry(l, l.dir_clust), l.dir_clust); },
         FR_OK, FR_OK},
    };
    for(const auto& c : cases) run_case(pristine, c);

    // A file whose chain loops: it reads (bounded by its size) and removing
    // it reports the loop instead of running forever.
    auto disk = HostDisk::memory_from(pristine);
    Layout l = inspect(*disk);
    // Pointing the second cluster back at the first makes the chain loop, given that the file's
    // clusters follow each other.
    put16(disk->bytes().data() + fat16_entry(l, l.big_clust + 1), l.big_clust);
    Mounted m(*disk);
    std::vector<uint8_t> data;
    // The read stops at the recorded size of 30000 bytes, so it ends despite the loop; only the
    // length is checked, not the bytes.
    EXPECT_EQ(read_file("0:/big.bin", &data), FR_OK);
    EXPECT_EQ(data.size(), 30000u);
    EXPECT_EQ(f_unlink("0:/big.bin"), FR_INT_ERR);
}

TEST(Corrupt, ExfatVolumes) {
    // The card holds one 16384-sector partition after 2048 sectors, formatted as exFAT below.
    auto disk0 = make_blank_card(2048 + 8 * 2048, {8 * 2048});
    host_disk_attach(disk0.get());
    BYTE work[FF_SS];
    MKFS_PARM opt = {FM_EXFAT, 0, 0, 0, 0};
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    {
        Mounted m(*disk0);
        ASSERT_EQ(write_file("0:/big.bin", pattern(30000, 1)), FR_OK);
        ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
        ASSERT_EQ(write_file("0:/d/f.txt", pattern(3, 2)), FR_OK);
    }
    // The copy is taken only after the scope holding the mount has closed.
    const std::vector<uint8_t> pristine = disk0->bytes();
    auto vol = [](HostDisk& d) { return d.bytes().data() + kVol; };
    auto set = [](HostDisk& d, const char* name) { return d.bytes().data() + find_set(d, name); };
    // Boot sector offsets: 92 cluster count, 96 root cluster, 100 a byte inside the checksummed
    // region, 108 the log2 of the sector size. In an entry set, the stream extension starts at 32;
    // from there, +8 is the valid length, +20 the first cluster and +24 the data length.
    const Damage cases[] = {
        {"sound volume", [](HostDisk&, const Layout&) {}, FR_OK, FR_OK},
        {"boot checksum", [&](HostDisk& d, const Layout&) { vol(d)[100] ^= 1; }, FR_NO_FILESYSTEM},
        {"4096-byte sectors",
         [&](HostDisk& d, const Layout&) {
             // A shift of 12 means 4096-byte sectors. The checksum is recomputed so that only the
             // field itself is wrong.
             vol(d)[108] = 12;
             fix_boot_sum(vol(d));
         },
         FR_NO_FILESYSTEM},
        {"more clusters than the volume holds",
         [&](HostDisk& d, const Layout&) {
             // 16384 is every sector of the partition as a cluster, more than can fit after the
             // FAT.
             put32(vol(d) + 92, 8 * 2048);
             fix_boot_sum(vol(d));
         },
         FR_NO_FILESYSTEM},
        {"root outside the heap",
         [&](HostDisk& d, const Layout&) {
             put32(vol(d) + 96, 0x7FFFFFF0);
             fix_boot_sum(vol(d));
         },
         FR_NO_FILESYSTEM},
        {"up-case table checksum",
         [](HostDisk& d, const Layout& l) {
             // dirbase holds the root's first cluster, and clusters count from 2. The root's
             // sector is therefore database + (dirbase - 2) * csize, and its first 16 entries are
             // scanned.
             uint8_t* root = d.bytes().data() + (uint64_t(l.fs.database) + (l.fs.dirbase - 2) * l.fs.csize) * 512;
             for(int i = 0; i < 16; i++) {
                 if(root[i * 32] == 0x82) root[i * 32 + 4] ^= 1;
             }
         },
         FR_NO_FILESYSTEM},
        {"no allocation bitmap",
         [](HostDisk& d, const Layout& l) {
             // Clearing the top bit of the bitmap entry's type (0x81 to 0x01) leaves the root
             // without an in-use bitmap entry.
             uint8_t* root = d.bytes().data() + (uint64_t(l.fs.database) + (l.fs.dirbase - 2) * l.fs.csize) * 512;
             for(int i = 0; i < 16; i++) {
                 if(root[i * 32] == 0x81) root[i * 32] = 0x01;
             }
         },
         FR_NO_FILESYSTEM},
        {"entry set checksum", [&](HostDisk& d, const Layout&) { set(d, "big.bin")[70] ^= 0x20; }, FR_OK,
         FR_INT_ERR},
        {"set shorter than its name",
         [&](HostDisk& d, const Layout&) {
             uint8_t* s = set(d, "big.bin");
             // The set keeps one name entry, which holds 15 characters, while the length now
             // claims 40.
             s[35] = 40; // a 40-character name in one name entry
             fix_set_sum(s);
         },
         FR_OK, FR_INT_ERR},
        {"file larger than the heap",
         [&](HostDisk& d, const Layout&) {
             uint8_t* s = set(d, "big.bin");
             // Writing the high half of the 64-bit data length makes the size 0x100 << 32 bytes.
             put32(s + 32 + 24 + 4, 0x100);
             fix_set_sum(s);
         },
         FR_OK, FR_INT_ERR},
        {"valid length beyond the size",
         [&](HostDisk& d, const Layout&) {
             uint8_t* s = set(d, "big.bin");
             // A valid length of 40000 exceeds the 30000-byte size.
             put32(s + 32 + 8, 40000);
             fix_set_sum(s);
         },
         FR_OK, FR_INT_ERR},
        {"contiguous file running off the heap",
         [&](HostDisk& d, const Layout& l) {
             uint8_t* s = set(d, "big.bin");
             // n_fatent is the cluster count plus 2, so this starts the file at the heap's
             // second-to-last cluster.
             put32(s + 32 + 20, l.fs.n_fatent - 2);
             fix_set_sum(s);
         },
         FR_OK, FR_INT_ERR},
        {"folder of zero size",
         [&](HostDisk& d, const Layout&) {
             uint8_t* s = set(d, "d");
             // Both the data length and the valid length of the folder are set to 0.
             put32(s + 32 + 24, 0);
             put32(s + 32 + 8, 0);
             fix_set_sum(s);
         },
         FR_OK, FR_INT_ERR},
    };
    for(const auto& c : cases) run_case(pristine, c);
}

} // namespace
