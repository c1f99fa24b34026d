// CRC-32 of files on a card image through the storage thread: the value
// (against zlib's), progress reports, and a file large enough that a
// 32-bit percentage product would wrap.

#include "lib/toolbox/crc32_calc.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using toolbox_card::write_file;

namespace {

struct Progress {
    std::vector<uint8_t> reports;
};

void record_progress(uint8_t progress, void* context) {
    static_cast<Progress*>(context)->reports.push_back(progress);
}

std::string pattern(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 12345;
    for(char& c : data) {
        x = x * 1103515245 + 12345;
        c = (char)(x >> 16);
    }
    return data;
}

TEST(Crc32FileTest, ValueAndProgress) {
    struct Case {
        size_t size;
        std::vector<uint8_t> reports; // after every full 512-byte block
    };
    const Case cases[] = {
        {0, {}},
        {9, {}},
        {512, {100}},
        {1000, {51}},
        {2048, {25, 50, 75, 100}},
        {2600, {19, 39, 59, 78, 98}},
    };
    toolbox_card::run([&](Storage* storage) {
        for(const Case& c : cases) {
            const std::string data = c.size == 9 ? std::string("123456789") : pattern(c.size);
            ASSERT_TRUE(write_file(storage, "/ext/crc.bin", data));
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/crc.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            // The file is read from its start wherever it stands.
            storage_file_seek(file, (uint32_t)(c.size / 2), true);
            Progress progress;
            const uint32_t expected = (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(data.data()), (uInt)data.size());
            EXPECT_EQ(crc32_calc_file(file, record_progress, &progress), expected) << c.size;
            EXPECT_EQ(progress.reports, c.reports) << c.size;
            // The callback is optional.
            EXPECT_EQ(crc32_calc_file(file, nullptr, nullptr), expected) << c.size;
            storage_file_free(file);
        }
    });
}

// 43 MB: bytes done x 100 passes 2^32 from about 42.9 MB on. The reports
// must keep rising to 100 instead of dropping back near 0.
TEST(Crc32FileTest, ProgressOfALargeFileDoesNotWrap) {
    toolbox_card::run([&](Storage* storage) {
        const size_t size = 43u * 1000 * 1000 + 512 - (43u * 1000 * 1000) % 512;
        const std::string block = pattern(1 << 20);
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/large.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        uint32_t expected = 0;
        for(size_t written = 0; written < size;) {
            const size_t chunk = std::min(block.size(), size - written);
            ASSERT_EQ(storage_file_write(file, block.data(), chunk), chunk);
            expected = (uint32_t)crc32(expected, reinterpret_cast<const Bytef*>(block.data()), (uInt)chunk);
            written += chunk;
        }

        Progress progress;
        EXPECT_EQ(crc32_calc_file(file, record_progress, &progress), expected);
        storage_file_free(file);
        storage_common_remove(storage, "/ext/large.bin");

        ASSERT_EQ(progress.reports.size(), size / 512);
        for(size_t i = 1; i < progress.reports.size(); i++) {
            ASSERT_GE(progress.reports[i], progress.reports[i - 1]) << "report " << i;
        }
        EXPECT_EQ(progress.reports.back(), 100);
    });
}

} // namespace
