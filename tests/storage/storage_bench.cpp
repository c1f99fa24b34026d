// The cost of the storage thread's request round trip: the CRC-32 of a
// 4 MiB file read in 512-byte requests through the storage API, against the
// same reads made straight through the file-system library in the calling
// thread. Prints host time and device time per request for both (no
// pass/fail).

#include "tests/storage/support/storage_harness.h"

#include "lib/fat/fat.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace storage_harness;

namespace {

constexpr size_t FILE_SIZE = 4 * 1024 * 1024;
constexpr size_t REQUEST = 512;
constexpr int ROUNDS = 3;

struct Figures {
    double host_ms = 0;
    double device_ms = 0;
    uint32_t crc = 0;
};

template <typename Body>
Figures measure(Body body) {
    Figures figures;
    for(int round = 0; round < ROUNDS; round++) {
        auto host_start = std::chrono::steady_clock::now();
        uint64_t device_start = kernel_host_now_ns();
        figures.crc = body();
        figures.device_ms += (double)(kernel_host_now_ns() - device_start) / 1e6;
        figures.host_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - host_start).count();
    }
    figures.host_ms /= ROUNDS;
    figures.device_ms /= ROUNDS;
    return figures;
}

void print(const char* name, const Figures& f) {
    const double requests = (double)(FILE_SIZE / REQUEST);
    std::printf("%-28s crc %08x  host %8.1f ms (%6.2f us/request)  device %8.1f ms (%6.2f us/request)\n", name,
                (unsigned)f.crc, f.host_ms, f.host_ms * 1000 / requests, f.device_ms, f.device_ms * 1000 / requests);
}

} // namespace

int main() {
    TempDir dir;
    run([&] {
        make_own_card(dir.path("card.img"), 300 * MiB);
        StorageService service;
        Storage* storage = service.storage();

        std::vector<uint8_t> data(FILE_SIZE);
        for(size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 2654435761u >> 24);
        File* file = storage_file_alloc(storage);
        if(!storage_file_open(file, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
           storage_file_write(file, data.data(), data.size()) != data.size()) {
            std::printf("cannot write the test file\n");
            std::exit(1);
        }
        storage_file_close(file);
        const uint32_t expected = (uint32_t)crc32(0, data.data(), (uInt)data.size());

        Figures through_storage = measure([&] {
            uint8_t chunk[REQUEST];
            uLong crc = crc32(0, nullptr, 0);
            storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
            size_t n;
            while((n = storage_file_read(file, chunk, sizeof chunk)) > 0) crc = crc32(crc, chunk, (uInt)n);
            storage_file_close(file);
            return (uint32_t)crc;
        });

        // The storage thread is idle, waiting for requests, so the library
        // is free for this thread while it measures.
        Figures direct = measure([&] {
            uint8_t chunk[REQUEST];
            uLong crc = crc32(0, nullptr, 0);
            FIL fil;
            if(f_open(&fil, "1:/bench.bin", FA_READ) != FR_OK) return 0u;
            UINT n = 0;
            while(f_read(&fil, chunk, sizeof chunk, &n) == FR_OK && n > 0) crc = crc32(crc, chunk, n);
            f_close(&fil);
            return (uint32_t)crc;
        });
        storage_file_free(file);

        std::printf("CRC-32 of a %zu KiB file in %zu-byte reads (expected crc %08x), mean of %d rounds\n",
                    FILE_SIZE / 1024, REQUEST, (unsigned)expected, ROUNDS);
        print("through the storage thread", through_storage);
        print("straight through lib/fat", direct);
        std::printf("round trip: %.2f us host, %.2f us device per request\n",
                    (through_storage.host_ms - direct.host_ms) * 1000 / (FILE_SIZE / REQUEST),
                    (through_storage.device_ms - direct.device_ms) * 1000 / (FILE_SIZE / REQUEST));
    });
    return 0;
}
