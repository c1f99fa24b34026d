#include "lib/toolbox/crc32_calc.h"

#include "core/check.h"

#include <array>
#include <stdlib.h>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;

// Four bits at a time: 16 entries (64 bytes) instead of the 1 KiB of a
// byte-wise table, at twice the steps per byte.
constexpr std::array<uint32_t, 16> make_table() {
    std::array<uint32_t, 16> table{};
    for(uint32_t i = 0; i < 16; i++) {
        uint32_t crc = i;
        for(int bit = 0; bit < 4; bit++) {
            crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 16> kTable = make_table();
static_assert(kTable[0] == 0x00000000 && kTable[1] == 0x1DB71064);

constexpr size_t kFileBlock = 512;

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    tarn_check(buffer || size == 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= bytes[i];
        crc = (crc >> 4) ^ kTable[crc & 0x0F];
        crc = (crc >> 4) ^ kTable[crc & 0x0F];
    }
    return ~crc;
}

uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    tarn_check(file);
    tarn_check(storage_file_is_open(file));
    tarn_check(storage_file_seek(file, 0, true));

    uint8_t* block = static_cast<uint8_t*>(malloc(kFileBlock));
    // 64-bit counts: the percentage is bytes done * 100 / size, and a 32-bit
    // product would wrap for files above about 42 MB.
    const uint64_t size = storage_file_size(file);
    uint64_t done = 0;
    uint32_t crc = 0;
    while(done < size) {
        const size_t read = storage_file_read(file, block, kFileBlock);
        if(read == 0) break;
        done += read;
        if(progress_cb && done % kFileBlock == 0) {
            progress_cb((uint8_t)(done * 100 / size), context);
        }
        crc = crc32_calc_buffer(crc, block, read);
    }
    free(block);
    return crc;
}
