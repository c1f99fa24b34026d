// Power loss at every single sector write of a workload: after each cut the
// card is mounted again and every file that was closed before the cut must
// read back exactly (a file being changed may hold its old or new content),
// and the volume must take new data without harming them (no cluster that
// a file uses is free or shared).
#include "tests/fat/fat_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

using namespace fattest;

namespace {

using Bytes = std::vector<uint8_t>;

/** What each file may hold after a cut: any of the listed contents, or
 * nothing at all when `may_be_absent`. */
struct Expect {
    std::vector<Bytes> contents;
    bool may_be_absent = false;
};

class Model {
public:
    /** A file is about to change: its old and new contents are both fine. */
    void changing(const std::string& name, std::optional<Bytes> next, bool may_vanish = false) {
        auto& e = files_[name];
        if(next) e.contents.push_back(*next);
        e.may_be_absent = e.may_be_absent || may_vanish;
    }
    /** The change is complete (the file was closed): only this content now. */
    void settled(const std::string& name, std::optional<Bytes> content) {
        if(!content) {
            files_.erase(name);
            absent_.push_back(name);
            return;
        }
        files_[name] = Expect{{*content}, false};
    }
    const std::map<std::string, Expect>& files() const {
        return files_;
    }

private:
    std::map<std::string, Expect> files_;
    std::vector<std::string> absent_;
};

bool ok(FRESULT r) {
    return r == FR_OK;
}

/** Writes data in pieces, syncing after `sync_at` bytes (0: never). */
bool write_pieces(const std::string& path, const Bytes& data, size_t piece, BYTE mode, size_t sync_at = 0) {
    FIL f;
    if(!ok(f_open(&f, path.c_str(), mode))) return false;
    for(size_t off = 0; off < data.size(); off += piece) {
        UINT n = UINT(std::min(piece, data.size() - off)), bw;
        if(!ok(f_write(&f, data.data() + off, n, &bw)) || bw != n) return false;
        if(sync_at && off + n >= sync_at && off < sync_at && !ok(f_sync(&f))) return false;
    }
    return ok(f_close(&f));
}

/** The workload; stops at the first failure (the power is gone). */
void workload(Model& m) {
    // A new file shows up empty when its entry is written, and holds its
    // data from the close (or a sync) on.
    Bytes a = pattern(3000, 1);
    m.changing("0:/a.txt", Bytes{}, true);
    m.changing("0:/a.txt", a);
    if(!write_pieces("0:/a.txt", a, 700, FA_WRITE | FA_CREATE_ALWAYS)) return;
    m.settled("0:/a.txt", a);

    if(!ok(f_mkdir("0:/dir"))) return;
    Bytes b = pattern(40000, 2);
    m.changing("0:/dir/b.bin", Bytes{}, true);
    m.changing("0:/dir/b.bin", Bytes(b.begin(), b.begin() + 5 * 4096)); // synced after five pieces
    m.changing("0:/dir/b.bin", b);
    if(!write_pieces("0:/dir/b.bin", b, 4096, FA_WRITE | FA_CREATE_NEW, 20000)) return;
    m.settled("0:/dir/b.bin", b);

    for(int i = 0; i < 24; i++) { // the directory grows past its first sectors
        std::string name = "0:/dir/many file " + std::to_string(i);
        Bytes d = pattern(100 + i * 37, 10 + i);
        m.changing(name, Bytes{}, true);
        m.changing(name, d);
        if(!write_pieces(name, d, 512, FA_WRITE | FA_CREATE_ALWAYS)) return;
        m.settled(name, d);
    }

    Bytes a2 = a;
    Bytes tail = pattern(5000, 3);
    a2.insert(a2.end(), tail.begin(), tail.end());
    m.changing("0:/a.txt", a2);
    if(!write_pieces("0:/a.txt", tail, 1000, FA_WRITE | FA_OPEN_APPEND)) return;
    m.settled("0:/a.txt", a2);

    Bytes b2(b.begin(), b.begin() + 10000);
    m.changing("0:/dir/b.bin", b2);
    {
        FIL f;
        if(!ok(f_open(&f, "0:/dir/b.bin", FA_WRITE)) || !ok(f_lseek(&f, 10000)) || !ok(f_truncate(&f)) ||
           !ok(f_close(&f))) {
            return;
        }
    }
    m.settled("0:/dir/b.bin", b2);

    m.changing("0:/dir/many file 3", std::nullopt, true);
    if(!ok(f_unlink("0:/dir/many file 3"))) return;
    m.settled("0:/dir/many file 3", std::nullopt);

    Bytes c = pattern(9000, 4), c2 = pattern(6000, 5);
    m.changing("0:/c.bin", Bytes{}, true);
    m.changing("0:/c.bin", c);
    if(!write_pieces("0:/c.bin", c, 3000, FA_WRITE | FA_CREATE_ALWAYS)) return;
    m.settled("0:/c.bin", c);
    m.changing("0:/c.bin", Bytes{});
    m.changing("0:/c.bin", c2);
    if(!write_pieces("0:/c.bin", c2, 2000, FA_WRITE | FA_CREATE_ALWAYS)) return;
    m.settled("0:/c.bin", c2);

    Bytes big = pattern(64 * 1024, 6);
    m.changing("0:/big.bin", Bytes{}, true);
    m.changing("0:/big.bin", big);
    if(!write_pieces("0:/big.bin", big, 16 * 1024, FA_WRITE | FA_CREATE_ALWAYS)) return;
    m.settled("0:/big.bin", big);
}

void check(const Model& m, const char* when) {
    for(const auto& [name, e] : m.files()) {
        Bytes data;
        FRESULT r = read_file(name, &data);
        if(r == FR_NO_FILE && e.may_be_absent) continue;
        ASSERT_EQ(r, FR_OK) << when << ": " << name;
        bool match = false;
        for(const auto& c : e.contents) match = match || c == data;
        ASSERT_TRUE(match) << when << ": " << name << " holds " << data.size() << " bytes";
    }
}

struct Case {
    Kind kind;
    BYTE fmt;
    uint32_t mib;
    DWORD au; // small clusters make folders grow within the workload
};

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, ClosedFilesSurviveACutAtEveryWrite) {
    host_disk_set_clock(host_disk_fattime(2025, 1, 2, 3, 4, 6));
    uint32_t sectors = GetParam().mib * 2048;
    auto disk = HostDisk::memory(2048 + sectors);
    host_disk_attach(disk.get());
    LBA_t parts[4] = {sectors, 0, 0, 0};
    BYTE work[FF_SS];
    ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
    MKFS_PARM opt = {GetParam().fmt, 0, 0, 0, GetParam().au};
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    const Bytes pristine = disk->bytes();
    std::vector<LBA_t> touched;
    disk->write_log = &touched;

    // The whole workload first: it must pass fsck, and tells how many
    // sector writes there are to cut at.
    FATFS fs;
    std::memset(&fs, 0, sizeof fs);
    disk->stats = {};
    {
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        ASSERT_EQ(fs.fs_type, kind_fs_type(GetParam().kind));
        Model m;
        workload(m);
        check(m, "complete run");
        f_mount(nullptr, "0:", 0);
    }
    uint64_t total = disk->stats.sectors_written;
    std::string out;
    ASSERT_EQ(fsck(*disk, 1, GetParam().kind, &out), 0) << out;
    ASSERT_GT(total, 100u);

    for(uint64_t n = 0; n < total; n++) {
        SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(total) + " writes");
        for(LBA_t s : touched) std::memcpy(disk->bytes().data() + uint64_t(s) * 512, pristine.data() + uint64_t(s) * 512, 512);
        touched.clear();
        disk->cut_after_writes(int64_t(n));
        Model m;
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        workload(m);
        ASSERT_TRUE(disk->was_cut());
        f_mount(nullptr, "0:", 0);

        // Power is back.
        disk->cut_after_writes(-1);
        disk = [&] { // a fresh disk object, as after a restart, over the same bytes
            auto d = HostDisk::memory_from(std::move(disk->bytes()));
            d->write_log = &touched;
            return d;
        }();
        host_disk_attach(disk.get());
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        check(m, "after the cut");
        if(HasFatalFailure()) return;
        // New data must not land in a closed file's clusters.
        Bytes fill = pattern(96 * 1024, uint32_t(n));
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/after.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        UINT bw;
        ASSERT_EQ(f_write(&f, fill.data(), UINT(fill.size()), &bw), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        check(m, "after writing more");
        Bytes back;
        ASSERT_EQ(read_file("0:/after.bin", &back), FR_OK);
        ASSERT_EQ(back.size(), bw);
        ASSERT_TRUE(std::equal(back.begin(), back.end(), fill.begin()));
        f_mount(nullptr, "0:", 0);
        if(HasFatalFailure()) return;
    }
    host_disk_attach(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, PowerCut,
                         ::testing::Values(Case{Kind::Fat12, FM_FAT, 4, 0}, Case{Kind::Fat16, FM_FAT, 18, 0},
                                           Case{Kind::Fat32, FM_FAT32, 34, 0}, Case{Kind::Exfat, FM_EXFAT, 4, 512}),
                         [](const ::testing::TestParamInfo<Case>& i) { return kind_name(i.param.kind); });

} // namespace
