// Interop with the real tools: volumes made by mkfs.fat / mkfs.exfat and
// filled by mtools are read by the library, and what the library writes is
// checked by fsck (-n) and read back by mtools.
#include "tests/fat/fat_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace fattest;

namespace {

// One tool-made volume: its file system and its size in MiB, passed to make_volume.
struct Case {
    Kind kind;
    unsigned mib;
};

std::string PrintCase(const ::testing::TestParamInfo<Case>& info) {
    return kind_name(info.param.kind);
}

class Interop : public ::testing::TestWithParam<Case> {
protected:
    // Fixed clock, so every test in the suite writes the same timestamps.
    void SetUp() override {
        host_disk_set_clock(host_disk_fattime(2024, 5, 17, 13, 45, 30));
    }
    // part is the 1-based partition on the card; fsck output is shown only when it fails.
    void expect_fsck_clean(HostDisk& disk, int part) {
        std::string out;
        int st = fsck(disk, part, GetParam().kind, &out);
        EXPECT_EQ(st, 0) << out;
    }
};

// A tree the tools write: nested folders, a long name, a name with spaces
// and non-ASCII letters, an empty file and a file of many clusters.
const char* kTreeFill =
    "set -e; D=$(dirname $IMG); "
    "printf 'hello world\\n' > $D/hello.txt; : > $D/empty; "
    "head -c 300000 /dev/urandom > $D/big.bin; cp $D/big.bin $D/big.copy; "
    "mmd -i $IMG ::/docs ::/docs/deep; "
    "mcopy -i $IMG $D/hello.txt ::/HELLO.TXT; "
    "mcopy -i $IMG $D/empty ::/docs/empty; "
    "mcopy -i $IMG $D/big.bin '::/docs/deep/A rather long file name.bin'; "
    "mcopy -i $IMG $D/hello.txt '::/docs/Grüße aus Köln.txt'; "
    "mlabel -i $IMG ::TOOLCARD";

TEST_P(Interop, ReadsWhatTheToolsWrote) {
    if(GetParam().kind == Kind::Exfat) {
        // No tool fills an exFAT image without mounting it: the label is what
        // mkfs.exfat leaves for us to read.
        auto vol = make_volume(Kind::Exfat, GetParam().mib, "exfatlabel $IMG TOOLCARD >/dev/null");
        auto disk = make_card({vol});
        Mounted m(*disk);
        ASSERT_EQ(m.result(0), FR_OK);
        EXPECT_EQ(m.fs[0].fs_type, FS_EXFAT);
        char label[40];
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "TOOLCARD");
        std::vector<std::string> names;
        ASSERT_EQ(list_dir("0:/", &names), FR_OK);
        EXPECT_TRUE(names.empty());
        return;
    }
    auto vol = make_volume(GetParam().kind, GetParam().mib, kTreeFill);
    // kTreeFill copies big.bin to big.copy, and that copy is the expected content of the
    // long-named file.
    auto big = read_host_file(scratch() + "/big.copy");
    ASSERT_EQ(big.size(), 300000u);
    auto disk = make_card({vol});
    Mounted m(*disk);
    ASSERT_EQ(m.result(0), FR_OK);
    EXPECT_EQ(m.fs[0].fs_type, kind_fs_type(GetParam().kind));

    std::vector<uint8_t> data;
    ASSERT_EQ(read_file("0:/hello.txt", &data), FR_OK); // short names match in any case
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello world\n");
    // Long names also match with a different case: "RATHER" finds "rather".
    ASSERT_EQ(read_file("0:/docs/deep/A RATHER long file name.bin", &data), FR_OK);
    EXPECT_EQ(data, big);
    ASSERT_EQ(read_file("0:/docs/Grüße aus Köln.txt", &data), FR_OK);
    // 12 bytes is "hello world\n".
    EXPECT_EQ(data.size(), 12u);

    std::vector<std::string> names;
    ASSERT_EQ(list_dir("0:/docs", &names), FR_OK);
    // The expected order is the order of creation in kTreeFill, not byte order, in which "Grüße"
    // would sort first.
    EXPECT_EQ(names, (std::vector<std::string>{"deep", "empty", "Grüße aus Köln.txt"}));
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/docs/deep", &fi), FR_OK);
    EXPECT_TRUE(fi.fattrib & AM_DIR);
    ASSERT_EQ(f_stat("0:/docs/empty", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, 0u);

    char label[40];
    DWORD vsn = 0;
    ASSERT_EQ(f_getlabel("0:", label, &vsn), FR_OK);
    EXPECT_STREQ(label, "TOOLCARD");
    // mkfs.fat gives the volume a serial, so a zero here means it was not read.
    EXPECT_NE(vsn, 0u);

    // Free space agrees with what the tool counts.
    DWORD nfree;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
    std::string out;
    // minfo is checked only for its exit status.
    ASSERT_EQ(mtools(*disk, 1, "minfo", &out), 0) << out;
    std::string dir_out;
    ASSERT_EQ(mtools(*disk, 1, "mdir ::/", &dir_out), 0);
    auto pos = dir_out.find("bytes free");
    ASSERT_NE(pos, std::string::npos) << dir_out;
    // Keeps the digits between the line's start and "bytes free", dropping spaces and separators:
    // "  1 234 567 bytes free" becomes 1234567.
    auto line_start = dir_out.rfind('\n', pos) + 1;
    std::string free_text;
    for(char c : dir_out.substr(line_start, pos - line_start)) {
        if(c >= '0' && c <= '9') free_text += c;
    }
    // Free clusters × sectors per cluster × 512 must equal the tool's byte count.
    EXPECT_EQ(uint64_t(nfree) * fs->csize * 512, std::stoull(free_text));
}

// What we write: folders, long and non-ASCII names, a big file, a folder that
// has to grow, a truncated, a rewritten, an appended and a removed file, and
// a new label. fsck must find nothing to mend and the tools must read it all.
TEST_P(Interop, WritesWhatTheToolsAccept) {
    Kind kind = GetParam().kind;
    // Only the FAT volumes get an /old folder from mmd, which is removed later.
    auto vol = make_volume(kind, GetParam().mib, kind == Kind::Exfat ? "" : "mmd -i $IMG ::/old");
    auto disk = make_card({vol});
    // 700 KiB + 123 bytes, so the last cluster is only partly filled.
    auto big = pattern(700 * 1024 + 123, 7);
    {
        Mounted m(*disk);
        ASSERT_EQ(m.result(0), FR_OK);
        ASSERT_EQ(f_mkdir("0:/music"), FR_OK);
        ASSERT_EQ(f_mkdir("0:/music/Ünïcödé folder"), FR_OK);
        ASSERT_EQ(write_file("0:/music/Ünïcödé folder/track one with a long name.bin", big), FR_OK);
        ASSERT_EQ(write_file("0:/README.TXT", pattern(100, 1)), FR_OK);
        ASSERT_EQ(write_file("0:/readme.md", pattern(5000, 2)), FR_OK);
        ASSERT_EQ(write_file("0:/trunc.bin", pattern(20000, 3)), FR_OK);
        ASSERT_EQ(write_file("0:/gone.bin", pattern(9000, 4)), FR_OK);
        ASSERT_EQ(write_file("0:/rewrite.bin", pattern(30000, 5)), FR_OK);
        // The second write replaces the first; 700 bytes of pattern 6 are expected later.
        ASSERT_EQ(write_file("0:/rewrite.bin", pattern(700, 6)), FR_OK);
        ASSERT_EQ(f_mkdir("0:/many"), FR_OK);
        // Each 20-letter name takes two long-name entries and one short entry on FAT: 70 × 3 × 32
        // = 6720 bytes of folder.
        for(int i = 0; i < 70; i++) {
            char name[64];
            std::snprintf(name, sizeof name, "0:/many/entry number %03d.txt", i);
            ASSERT_EQ(write_file(name, pattern(i * 7, i)), FR_OK) << name;
        }
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/trunc.bin", FA_WRITE), FR_OK);
        ASSERT_EQ(f_lseek(&f, 4321), FR_OK);
        ASSERT_EQ(f_truncate(&f), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        // Append mode adds 8 bytes to the 5000, giving the 5008 checked at the end.
        ASSERT_EQ(f_open(&f, "0:/readme.md", FA_WRITE | FA_OPEN_APPEND), FR_OK);
        UINT bw;
        ASSERT_EQ(f_write(&f, "appended", 8, &bw), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        ASSERT_EQ(f_unlink("0:/gone.bin"), FR_OK);
        if(kind != Kind::Exfat) {
            // /old is an empty folder, so f_unlink may remove it.
            ASSERT_EQ(f_unlink("0:/old"), FR_OK);
        }
        ASSERT_EQ(f_setlabel("0:Vantree SD"), FR_OK);
    }
    // Runs after Mounted has gone out of scope.
    expect_fsck_clean(*disk, 1);

    if(kind == Kind::Exfat) {
        std::string path = export_partition(*disk, 1);
        std::string out;
        ASSERT_EQ(run("exfatlabel " + path, &out), 0) << out;
        EXPECT_NE(out.find("Vantree SD"), std::string::npos) << out;
    } else {
        std::string out;
        // -b gives bare paths and -/ walks every folder, so nested names appear as full paths.
        ASSERT_EQ(mtools(*disk, 1, "mdir -b -/ ::/", &out), 0) << out;
        for(const char* name : {"::/music/Ünïcödé folder/track one with a long name.bin", "::/README.TXT", "::/readme.md",
                                "::/trunc.bin", "::/rewrite.bin", "::/many/entry number 069.txt"}) {
            EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
        }
        EXPECT_EQ(out.find("gone.bin"), std::string::npos);
        EXPECT_EQ(out.find("::/old"), std::string::npos);
        std::string host = scratch() + "/track.bin";
        // -n lets mcopy replace an existing host file without asking.
        ASSERT_EQ(mtools(*disk, 1, "mcopy -n '::/music/Ünïcödé folder/track one with a long name.bin' " + host, &out), 0)
            << out;
        EXPECT_EQ(read_host_file(host), big);
        ASSERT_EQ(mtools(*disk, 1, "mlabel -s ::", &out), 0);
        // mtools shows the label in upper case.
        EXPECT_NE(out.find("VANTREE SD"), std::string::npos) << out;
    }

    // And our own reading agrees.
    Mounted m(*disk);
    std::vector<uint8_t> data;
    // Both long names are looked up with a different case and must still resolve.
    ASSERT_EQ(read_file("0:/music/ünïcödé FOLDER/track one with a long name.bin", &data), FR_OK);
    EXPECT_EQ(data, big);
    ASSERT_EQ(read_file("0:/trunc.bin", &data), FR_OK);
    auto t = pattern(20000, 3);
    // Only the first 4321 bytes survive the truncation.
    EXPECT_EQ(data, std::vector<uint8_t>(t.begin(), t.begin() + 4321));
    ASSERT_EQ(read_file("0:/rewrite.bin", &data), FR_OK);
    EXPECT_EQ(data, pattern(700, 6));
    ASSERT_EQ(read_file("0:/readme.md", &data), FR_OK);
    EXPECT_EQ(data.size(), 5008u);
    EXPECT_EQ(read_file("0:/gone.bin", &data), FR_NO_FILE);
    std::vector<std::string> names;
    ASSERT_EQ(list_dir("0:/many", &names), FR_OK);
    EXPECT_EQ(names.size(), 70u);
}

// One case per file system; PrintCase names each instance after its kind.
INSTANTIATE_TEST_SUITE_P(Tools, Interop,
                         ::testing::Values(Case{Kind::Fat12, 4}, Case{Kind::Fat16, 24}, Case{Kind::Fat32, 40},
                                           Case{Kind::Exfat, 16}),
                         PrintCase);

} // namespace
