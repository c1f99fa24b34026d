// Sequential write and read of a 64 MiB file in 16 KiB pieces on a RAM card,
// for each volume type: MB/s, the share of the speed of moving the same bytes
// through the disk layer alone (32-sector calls), and sectors per disk call.
// Each figure is the best of three runs (the host is shared). Prints
// figures only.
#include "lib/fat/fat.h"
#include "tools/vantree-sd/host_disk.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The file is written and read as 4096 pieces of 16 KiB each; each piece is 32 sectors of 512
// bytes.
constexpr size_t kFile = 64u * 1024 * 1024;
constexpr size_t kChunk = 16u * 1024;
constexpr int kRuns = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns MiB per second for the whole file, so 64 MiB moved in 0.5 s gives 128.
double mbps(double secs) {
    return double(kFile) / (1024.0 * 1024.0) / secs;
}

struct Case {
    const char* name;
    BYTE fmt;
    uint32_t mib;
    DWORD au;
};

/** The same bytes through the disk layer alone, in 16 KiB calls. */
void raw_speed(std::vector<uint8_t>& buf, double* w, double* r) {
    const UINT n = kChunk / FF_SS;
    // Starting at sector 4096 keeps the raw calls past the first 2048 sectors in front of the
    // partition. This overwrite is harmless because the card is partitioned and formatted only
    // after this measurement.
    const LBA_t base = 4096;
    *w = *r = 0;
    // Both results start at 0, so the first run always sets them and later runs can only raise
    // them.
    for(int run = 0; run < kRuns; run++) {
        auto t0 = std::chrono::steady_clock::now();
        for(size_t off = 0; off < kFile; off += kChunk) disk_write(0, buf.data() + off, base + LBA_t(off / FF_SS), n);
        double mw = mbps(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        // Reads land in the same buffer that was just written, so the caller passes a scratch
        // copy.
        for(size_t off = 0; off < kFile; off += kChunk) disk_read(0, buf.data() + off, base + LBA_t(off / FF_SS), n);
        double mr = mbps(seconds_since(t0));
        if(mw > *w) *w = mw;
        if(mr > *r) *r = mr;
    }
}

} // namespace

int main() {
    const Case cases[] = {
        {"FAT16", FM_FAT, 96, 0},
        {"FAT32", FM_FAT32, 300, 4096},
        {"exFAT", FM_EXFAT, 96, 0},
    };
    std::vector<uint8_t> data(kFile), back(kFile);
    // A byte pattern that varies with the index, so a piece that is misplaced or lost shows up as
    // a mismatch at the end.
    for(size_t i = 0; i < kFile; i++) data[i] = uint8_t(i * 2654435761u >> 13);
    std::printf("%-6s %8s | %10s %8s %9s | %10s %8s %9s\n", "volume", "cluster", "write MB/s", "of raw", "sect/call",
                "read MB/s", "of raw", "sect/call");
    for(const auto& c : cases) {
        // The card has room for a partition of mib*2048 sectors plus 2048 more in front of it. For
        // FAT32 that is 2048 + 300*2048 = 616448.
        auto disk = HostDisk::memory(2048 + uint64_t(c.mib) * 2048);
        host_disk_attach(disk.get());
        // The raw measurement reads into its buffer, so it gets a copy and `data` stays the
        // reference pattern.
        std::vector<uint8_t> scratch(data);
        double raw_w, raw_r;
        raw_speed(scratch, &raw_w, &raw_r);

        // One partition fills the card after its first 2048 sectors; the other three entries stay
        // empty.
        LBA_t parts[4] = {c.mib * 2048u, 0, 0, 0};
        BYTE work[FF_SS];
        // The last field sets the cluster size in bytes: 4096 for FAT32, and 0 lets the formatter
        // choose.
        MKFS_PARM opt = {c.fmt, 0, 0, 0, c.au};
        FATFS fs;
        std::memset(&fs, 0, sizeof fs);
        if(f_fdisk(0, parts, work) != FR_OK || f_mkfs("0:", &opt, work, sizeof work) != FR_OK ||
           f_mount(&fs, "0:", 1) != FR_OK) {
            std::printf("%-6s could not be prepared\n", c.name);
            continue;
        }
        FIL f;
        UINT n;
        double w = 0, r = 0;
        HostDiskStats ws, rs;
        // Speeds are the best of the runs, but the sector-per-call figures come from the last run
        // only.
        for(int run = 0; run < kRuns; run++) {
            // Deleting the file first makes every run allocate its clusters afresh, not overwrite
            // them in place.
            f_unlink("0:/bench.bin");
            disk->stats = {};
            auto t0 = std::chrono::steady_clock::now();
            f_open(&f, "0:/bench.bin", FA_WRITE | FA_CREATE_ALWAYS);
            for(size_t off = 0; off < kFile; off += kChunk) f_write(&f, data.data() + off, kChunk, &n);
            f_close(&f);
            double mw = mbps(seconds_since(t0));
            ws = disk->stats;
            disk->stats = {};
            t0 = std::chrono::steady_clock::now();
            f_open(&f, "0:/bench.bin", FA_READ);
            for(size_t off = 0; off < kFile; off += kChunk) f_read(&f, back.data() + off, kChunk, &n);
            f_close(&f);
            double mr = mbps(seconds_since(t0));
            rs = disk->stats;
            if(mw > w) w = mw;
            if(mr > r) r = mr;
        }
        // Only the last run's read is checked against the pattern.
        bool same = back == data;

        // csize counts sectors, so halving it gives KiB: 8 sectors print as 4K. A phase with no
        // calls divides by 1, not by 0.
        std::printf("%-6s %7uK | %10.0f %8.2f %9.1f | %10.0f %8.2f %9.1f%s\n", c.name, unsigned(fs.csize / 2), w,
                    w / raw_w, double(ws.sectors_written) / double(ws.write_calls ? ws.write_calls : 1), r, r / raw_r,
                    double(rs.sectors_read) / double(rs.read_calls ? rs.read_calls : 1), same ? "" : "  (DATA MISMATCH)");
        // The volume is unmounted and the disk detached before `disk` is released at the end of
        // the iteration.
        f_mount(nullptr, "0:", 0);
        host_disk_attach(nullptr);
    }
    return 0;
}
