// Partitioning and formatting: every type the library makes passes fsck and
// takes files from the tools; the card layout of the device (a 256 MiB first
// partition and the rest, both exFAT) and its format-with-label flow.
#include "tests/fat/fat_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace fattest;

namespace {

// Counts 512-byte sectors, not bytes: 2048 × 512 bytes is 1 MiB, so `c.mib * kMiB` is a partition
// size in sectors.
constexpr uint32_t kMiB = 2048; // sectors

/** Copies a partition image file back into partition n of a memory card. */
void import_partition(HostDisk& disk, int n, const std::string& path) {
    uint32_t start, size;
    // Gives the start and length of partition n in sectors; the image is copied to byte offset
    // start × 512.
    partition_extent(disk, n, &start, &size);
    auto bytes = read_host_file(path);
    // The image must be exactly as long as the partition, or the test stops before the copy, so no
    // byte lands past the partition's end.
    ASSERT_EQ(bytes.size(), uint64_t(size) * 512);
    std::memcpy(disk.bytes().data() + uint64_t(start) * 512, bytes.data(), bytes.size());
}

// One row per f_mkfs call: fmt and au_size go into MKFS_PARM, mib sizes the only partition, kind
// is the file system that must come back, and name becomes the test's suffix.
struct FormatCase {
    const char* name;
    BYTE fmt;
    uint32_t mib;
    DWORD au_size;
    Kind kind;
    DWORD csize; // expected sectors per cluster, 0: any
};

class Format : public ::testing::TestWithParam<FormatCase> {};

// The volume is checked three times: by fsck right after formatting, by fsck again after the
// library wrote a file, and for FAT kinds by mtools adding a file that the library must then read
// beside its own.
TEST_P(Format, MakesAVolumeTheToolsAccept) {
    const auto& c = GetParam();
    host_disk_set_clock(host_disk_fattime(2023, 12, 31, 10, 0, 0));
    // Card size is 2048 sectors plus the partition; for the Fat12 row that is 2048 + 4 × 2048 =
    // 10240 sectors.
    auto disk = make_blank_card(2048 + c.mib * kMiB, {c.mib * kMiB});
    host_disk_attach(disk.get());
    BYTE work[FF_SS];
    // Fields in FatFs order: fmt, n_fat, align, n_root, au_size; the zeros ask the library for its
    // defaults.
    MKFS_PARM opt = {c.fmt, 0, 0, 0, c.au_size};
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    // The partition type follows the file system.
    BYTE type = disk->bytes()[446 + 4];
    // Expected system ID in the first MBR entry (offset 446, type byte at +4): 0x07 for exFAT,
    // 0x0C for FAT32, 0x01 for FAT12, 0x06 for FAT16.
    EXPECT_EQ(type, c.kind == Kind::Exfat ? 0x07 : c.kind == Kind::Fat32 ? 0x0C : c.kind == Kind::Fat12 ? 0x01 : 0x06);
    std::string out;
    // fsck numbers partitions from 1 while the library calls the same volume "0:"; its output is
    // printed only on failure.
    ASSERT_EQ(fsck(*disk, 1, c.kind, &out), 0) << out;
    {
        Mounted m(*disk);
        ASSERT_EQ(m.result(0), FR_OK);
        EXPECT_EQ(m.fs[0].fs_type, kind_fs_type(c.kind));
        // A csize of 0 in the table leaves the cluster size to the library and skips this check.
        if(c.csize) {
            EXPECT_EQ(m.fs[0].csize, c.csize);
        }
        DWORD nfree;
        FATFS* fs;
        ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
        // Nearly all of the volume is free space (system areas aside).
        uint64_t total = uint64_t(fs->n_fatent - 2) * fs->csize;
        // Up to 8 clusters may already be in use right after formatting.
        EXPECT_GE(nfree + 8, fs->n_fatent - 2);
        // The data area must exceed 90% of the partition; for 64 MiB that is more than 131072 × 9
        // / 10 = 117964 sectors.
        EXPECT_GT(total, uint64_t(c.mib) * kMiB * 9 / 10);
        ASSERT_EQ(write_file("0:/ours.txt", pattern(3000, 1)), FR_OK);
    }
    ASSERT_EQ(fsck(*disk, 1, c.kind, &out), 0) << out;
    // mtools works on FAT only, so exFAT volumes end after the two fsck runs.
    if(c.kind == Kind::Exfat) return;
    // The tools write into our volume, and we read it.
    std::string part = export_partition(*disk, 1);
    write_host_file(scratch() + "/theirs.txt", pattern(7000, 2));
    // The name has spaces and lower case, so mcopy has to store a long name that the library must
    // resolve.
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -i " + part + " " + scratch() + "/theirs.txt '::/Their File.txt'", &out), 0)
        << out;
    // The library sees only the card's bytes, so the tool's changes count only once copied back.
    import_partition(*disk, 1, part);
    Mounted m(*disk);
    std::vector<uint8_t> data;
    ASSERT_EQ(read_file("0:/Their File.txt", &data), FR_OK);
    EXPECT_EQ(data, pattern(7000, 2));
    ASSERT_EQ(read_file("0:/ours.txt", &data), FR_OK);
    EXPECT_EQ(data, pattern(3000, 1));
}

// Cluster sizes are given in bytes but checked in sectors: 8192 / 512 = 16 and 32768 / 512 = 64.
INSTANTIATE_TEST_SUITE_P(Types, Format,
                         ::testing::Values(FormatCase{"Fat12", FM_FAT, 4, 0, Kind::Fat12, 0},
                                           FormatCase{"Fat16", FM_FAT, 64, 0, Kind::Fat16, 4},
                                           FormatCase{"AnySmallIsFat16", FM_ANY, 40, 0, Kind::Fat16, 0},
                                           FormatCase{"Fat32", FM_FAT32, 40, 0, Kind::Fat32, 1},
                                           FormatCase{"Fat16Cluster8K", FM_FAT, 64, 8192, Kind::Fat16, 16},
                                           FormatCase{"Exfat", FM_EXFAT, 8, 0, Kind::Exfat, 8},
                                           FormatCase{"ExfatCluster32K", FM_EXFAT, 40, 32768, Kind::Exfat, 64}),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// Refused calls must leave the card unchanged, and a card reported absent must fail with
// FR_NOT_READY.
TEST(FormatErrors, RefusedFormatsLeaveTheCardAlone) {
    auto disk = make_blank_card(2048 + 4 * kMiB, {4 * kMiB});
    host_disk_attach(disk.get());
    // Full copy of the card, compared after every refused call has run.
    const std::vector<uint8_t> before = disk->bytes();
    BYTE work[FF_SS];
    struct {
        const char* what;
        const char* path;
        MKFS_PARM opt;
        UINT len;
        FRESULT expect;
    } cases[] = {
        {"no format", "0:", {0, 0, 0, 0, 0}, FF_SS, FR_INVALID_PARAMETER},
        {"odd cluster size", "0:", {FM_FAT, 0, 0, 0, 3000}, FF_SS, FR_INVALID_PARAMETER},
        {"three FATs", "0:", {FM_FAT, 3, 0, 0, 0}, FF_SS, FR_INVALID_PARAMETER},
        {"FAT32 on 4 MiB", "0:", {FM_FAT32, 0, 0, 0, 0}, FF_SS, FR_MKFS_ABORTED},
        {"no second partition", "1:", {FM_ANY, 0, 0, 0, 0}, FF_SS, FR_MKFS_ABORTED},
        {"no such volume", "5:", {FM_ANY, 0, 0, 0, 0}, FF_SS, FR_INVALID_DRIVE},
        {"work area too small", "0:", {FM_ANY, 0, 0, 0, 0}, 100, FR_NOT_ENOUGH_CORE},
    };
    for(auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f_mkfs(c.path, &c.opt, work, c.len), c.expect);
    }
    // EXPECT_TRUE over == rather than EXPECT_EQ, so a mismatch does not print both whole card
    // images.
    EXPECT_TRUE(disk->bytes() == before);
    // With the card absent even default options (nullptr) and f_fdisk fail before touching it.
    disk->set_present(false);
    EXPECT_EQ(f_mkfs("0:", nullptr, work, sizeof work), FR_NOT_READY);
    // Values of 100 or less are percentages of the card, as PartitionSharesInPercent shows.
    LBA_t parts[4] = {50, 50, 0, 0};
    EXPECT_EQ(f_fdisk(0, parts, work), FR_NOT_READY);
    disk->set_present(true);
    // Detaching leaves no card for the tests that follow.
    host_disk_attach(nullptr);
}

// The device's format flow: any FAT type, default clusters, a 512-byte work
// area, then the label "Vantree SD", then a mount.
TEST(DeviceFlows, FormatWithLabel) {
    // With FM_ANY the 24 MiB partition becomes FAT16 and the 10 MiB one FAT12, as checked below.
    auto disk = make_blank_card(2048 + 24 * kMiB + 10 * kMiB, {24 * kMiB, 10 * kMiB});
    host_disk_attach(disk.get());
    BYTE work[FF_SS];
    MKFS_PARM any = {FM_ANY, 0, 0, 0, 0};
    for(const char* vol : {"0:", "1:"}) {
        ASSERT_EQ(f_mkfs(vol, &any, work, sizeof work), FR_OK);
        ASSERT_EQ(f_setlabel((std::string(vol) + "Vantree SD").c_str()), FR_NOT_ENABLED); // not registered yet
    }
    Mounted m(*disk);
    // The label can only be set once Mounted has registered the volumes.
    ASSERT_EQ(f_setlabel("0:Vantree SD"), FR_OK);
    ASSERT_EQ(f_setlabel("1:Vantree SD"), FR_OK);
    char label[40];
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    // The label comes back in upper case.
    EXPECT_STREQ(label, "VANTREE SD");
    EXPECT_EQ(m.fs[0].fs_type, FS_FAT16);
    EXPECT_EQ(m.fs[1].fs_type, FS_FAT12);
    std::string out;
    ASSERT_EQ(fsck(*disk, 1, Kind::Fat16, &out), 0) << out;
    std::string part = export_partition(*disk, 2);
    // Partition 2 is checked by fatlabel on its exported image; the tool prints the label and a
    // newline.
    ASSERT_EQ(run("fatlabel " + part, &out), 0);
    EXPECT_EQ(out, "VANTREE SD\n");
    // Formatting a mounted volume forgets the mount: old objects are dead.
    ASSERT_EQ(write_file("0:/x", pattern(10, 1)), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/x", FA_READ), FR_OK);
    // Reformats volume 0 while x is still open for reading.
    ASSERT_EQ(f_mkfs("0:", &any, work, sizeof work), FR_OK);
    UINT n;
    char buf[4];
    // The handle opened before the format is refused rather than read against the new volume.
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_INVALID_OBJECT);
    FILINFO fi;
    // The fresh volume no longer holds x.
    EXPECT_EQ(f_stat("0:/x", &fi), FR_NO_FILE);
}

// The device's repartitioning: 0x80000 sectors (256 MiB) for the first
// partition, the rest of the card for the second, both exFAT.
TEST(DeviceFlows, RepartitionCards) {
    // truncate makes a sparse file, so the 16 GiB card costs little real disk space.
    for(uint64_t gib : {1ull, 16ull}) {
        SCOPED_TRACE(std::to_string(gib) + " GiB card");
        std::string path = scratch() + "/card.img";
        ASSERT_EQ(run("rm -f " + path + " && truncate -s " + std::to_string(gib) + "G " + path), 0);
        std::string err;
        auto disk = HostDisk::file(path, false, &err);
        ASSERT_TRUE(disk) << err;
        host_disk_attach(disk.get());
        LBA_t total = LBA_t(disk->sectors());
        // 0x80000 sectors is 256 MiB; the second share asks for more than fits after the
        // 2048-sector gap, and f_fdisk cuts it to the card's end, as the checks below show.
        LBA_t parts[4] = {0x80000, total - 0x80000, 0, 0};
        BYTE work[FF_SS];
        ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
        MKFS_PARM ex = {FM_EXFAT, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &ex, work, sizeof work), FR_OK);
        ASSERT_EQ(f_mkfs("1:", &ex, work, sizeof work), FR_OK);
        BYTE mbr[FF_SS];
        // Raw sector 0, so the MBR entries can be read directly.
        ASSERT_EQ(disk->read(mbr, 0, 1), RES_OK);
        uint32_t s1, n1, s2, n2;
        // Entry 1 starts at 446 and entry 2 at 462; each has its start sector at +8 and its length
        // at +12.
        std::memcpy(&s1, mbr + 446 + 8, 4);
        std::memcpy(&n1, mbr + 446 + 12, 4);
        std::memcpy(&s2, mbr + 462 + 8, 4);
        std::memcpy(&n2, mbr + 462 + 12, 4);
        EXPECT_EQ(s1, 2048u);
        EXPECT_EQ(n1, 0x80000u);
        // On a 1 GiB card (2097152 sectors) partition 2 starts at 526336 and holds 1570816
        // sectors.
        EXPECT_EQ(s2, 2048u + 0x80000u);
        EXPECT_EQ(uint64_t(s2) + n2, total);
        EXPECT_EQ(mbr[446 + 4], 0x07);
        EXPECT_EQ(mbr[462 + 4], 0x07);
        {
            Mounted m(*disk);
            ASSERT_EQ(m.result(0), FR_OK);
            ASSERT_EQ(m.result(1), FR_OK);
            EXPECT_EQ(m.fs[0].fs_type, FS_EXFAT);
            EXPECT_EQ(m.fs[1].fs_type, FS_EXFAT);
            // The backup volume stays below the size the storage service takes
            // for an old partition table.
            uint64_t bkp = uint64_t(m.fs[0].n_fatent - 2) * m.fs[0].csize * 512;
            EXPECT_LE(bkp, 0x200FFFFFull);
            // A ".." component is refused, while the doubled slash below is accepted.
            ASSERT_EQ(write_file("1:/update/../x", {}), FR_INVALID_NAME);
            ASSERT_EQ(f_mkdir("1:/update"), FR_OK);
            ASSERT_EQ(write_file("1://update/f.dfu", pattern(100000, 3)), FR_OK);
        }
        if(gib == 1) {
            std::string out;
            std::string part = scratch() + "/p1.img";
            // skip=1 with bs=1M passes over the first 2048 sectors, and count=256 takes exactly
            // partition 1.
            ASSERT_EQ(run("dd if=" + path + " of=" + part + " bs=1M skip=1 count=256 status=none", &out), 0) << out;
            EXPECT_EQ(run("fsck.exfat -n " + part, &out), 0) << out;
            std::remove(part.c_str());
        }
        // The card is detached before it is freed, so the library is left with no pointer to it.
        host_disk_attach(nullptr);
        disk.reset();
        std::remove(path.c_str());
    }
}

TEST(DeviceFlows, PartitionSharesInPercent) {
    auto disk = HostDisk::memory(100 * kMiB);
    host_disk_attach(disk.get());
    LBA_t parts[4] = {25, 75, 0, 0};
    BYTE work[FF_SS];
    ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
    uint32_t s1, n1, s2, n2;
    partition_extent(*disk, 1, &s1, &n1);
    partition_extent(*disk, 2, &s2, &n2);
    // 25% of 102400 sectors is 25600, which is 25 MiB.
    EXPECT_EQ(n1, 25u * kMiB);
    // The second partition starts on a 2048-sector boundary.
    EXPECT_EQ(s2 % 2048, 0u);
    EXPECT_EQ(uint64_t(s2) + n2, 100u * kMiB); // the last one is cut to the card
    host_disk_attach(nullptr);
}

} // namespace
