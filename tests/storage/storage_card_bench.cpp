// The card's throughput through the whole stack: a 16 MiB file written and
// read back through the storage API (storage thread, file system, SD/MMC
// host, controller and card models) in 32 KiB requests, in device time, for
// each kind of card. Each figure is also given as a share of the bus limit
// the firmware set up (card clock x data lines, twice that with DDR), so
// what the stack and the card's own access and programming times cost
// shows as the distance from 1. Figures only: nothing passes or fails.

#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/port/host/kernel_host.h"
#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"

#include <cstdio>
#include <vector>

using namespace storage_harness;

namespace {

constexpr size_t kFileSize = 16u << 20;
constexpr size_t kRequest = 32u << 10;

struct Kind {
    const char* name;
    TarnHalSdmmcHostCardKind kind;
};

double seconds_since(uint64_t start_ns) {
    return (double)(kernel_host_now_ns() - start_ns) / 1e9;
}

void measure(const Kind& kind, const TempDir& dir) {
    const std::string image = dir.path(std::string(kind.name) + ".img");
    make_blank_image(image, 320 * MiB);
    if(!tarn_hal_sdmmc_host_insert_kind(image.c_str(), kind.kind)) {
        std::printf("%-11s cannot be inserted\n", kind.name);
        return;
    }
    {
        StorageService formatter;
        SAData data = {};
        data.path.path = "/";
        data.path.thread_id = tarn_thread_get_current_id();
        if(formatter.send(StorageCommandSDMakePartitions, &data).error_value != FSE_OK) {
            std::printf("%-11s cannot be partitioned\n", kind.name);
            return;
        }
    }
    StorageService service;
    Storage* storage = service.storage();
    std::vector<uint8_t> chunk(kRequest);
    for(size_t i = 0; i < chunk.size(); i++) chunk[i] = (uint8_t)(i * 131 + 7);

    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    uint64_t start = kernel_host_now_ns();
    for(size_t done = 0; ok && done < kFileSize; done += kRequest) {
        ok = storage_file_write(file, chunk.data(), kRequest) == kRequest;
    }
    storage_file_close(file);
    const double write_s = seconds_since(start);

    ok = ok && storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
    start = kernel_host_now_ns();
    for(size_t done = 0; ok && done < kFileSize; done += kRequest) {
        ok = storage_file_read(file, chunk.data(), kRequest) == kRequest;
    }
    storage_file_close(file);
    const double read_s = seconds_since(start);
    storage_file_free(file);
    if(!ok) {
        std::printf("%-11s transfer failed\n", kind.name);
        return;
    }

    TarnHalSdmmcHostStats stats;
    tarn_hal_sdmmc_host_get_stats(&stats);
    const double limit = (double)stats.card_clock_hz * stats.bus_width * (stats.ddr ? 2 : 1) / 8 / 1e6;
    const double write_mbs = kFileSize / write_s / 1e6;
    const double read_mbs = kFileSize / read_s / 1e6;
    std::printf("%-11s bus %6.2f MHz x %u%s = %6.2f MB/s;  read %6.2f MB/s (%.2f of it);  write %6.2f MB/s "
                "(%.2f of it)\n",
                kind.name, stats.card_clock_hz / 1e6, (unsigned)stats.bus_width, stats.ddr ? " DDR" : "    ", limit,
                read_mbs, limit > 0 ? read_mbs / limit : 0, write_mbs, limit > 0 ? write_mbs / limit : 0);
}

} // namespace

int main() {
    const Kind kinds[] = {
        {"sd", TarnHalSdmmcHostCardSd},         {"sd-uhs", TarnHalSdmmcHostCardSdUhs},
        {"sdsc", TarnHalSdmmcHostCardSdsc},     {"mmc", TarnHalSdmmcHostCardMmc},
        {"mmc-hs", TarnHalSdmmcHostCardMmcHs}, {"mmc-legacy", TarnHalSdmmcHostCardMmcLegacy},
    };
    TempDir dir;
    std::printf("Card throughput through the storage API, %zu MiB in %zu KiB requests (device time)\n",
                kFileSize >> 20, kRequest >> 10);
    for(const Kind& kind : kinds) {
        run([&] { measure(kind, dir); });
    }
    tarn_hal_sdmmc_host_remove();
    return 0;
}
