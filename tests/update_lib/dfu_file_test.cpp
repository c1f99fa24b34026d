// DfuSe files on a card image: files made by dfu-util's dfuse-pack with the
// updater's identity written by dfu-suffix, variants that break one rule
// each, and the walk over targets and elements with its page task,
// progress and address check. The last tests program the flash model
// through the walk and compare it back, byte for byte.

#include "lib/toolbox/update_lib/dfu_file.h"

#include "targets/host/tarn_hal/tarn_hal_flash_host.h"
#include "targets/include/tarn_hal_flash.h"
#include "tests/storage/support/storage_harness.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBase = 0x08000000;
constexpr uint32_t kPage = 8192;
constexpr uint32_t kEnd = kBase + 4 * 1024 * 1024;
constexpr const char* kPath = "/ext/dfu_test.dfu";
const DfuValidationParams kUpdater = {0x0483, 0xDF11, 0xFFFF};

struct Element {
    uint32_t address;
    std::string data;
    int alt = 0; // alternate setting: each one is a target of its own
};

std::string pattern(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    for(char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = (char)(seed >> 16);
    }
    return data;
}

std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// dfuse-pack, then the suffix rewritten to name `device` (dfuse-pack writes
// device 0x0000), checked by dfu-suffix.
std::string pack(const std::vector<Element>& elements, uint16_t device = 0xFFFF) {
    storage_harness::TempDir dir;
    std::string command = "dfuse-pack";
    for(size_t i = 0; i < elements.size(); i++) {
        const std::string bin = dir.path("e" + std::to_string(i) + ".bin");
        std::ofstream(bin, std::ios::binary) << elements[i].data;
        char address[32];
        std::snprintf(address, sizeof(address), "0x%08x", elements[i].address);
        command += std::string(" -b ") + address;
        if(elements[i].alt) command += "@" + std::to_string(elements[i].alt);
        command += ":" + bin;
    }
    const std::string out = dir.path("out.dfu");
    EXPECT_EQ(shell(command + " " + out), 0) << command;
    EXPECT_EQ(shell("dfu-suffix -D " + out), 0);
    char suffix[128];
    std::snprintf(suffix, sizeof(suffix), "dfu-suffix -v 0x0483 -p 0xdf11 -d 0x%04x -S 0x011a -a ", device);
    EXPECT_EQ(shell(suffix + out), 0);
    EXPECT_EQ(shell("dfu-suffix -c " + out), 0);
    return read_host_file(out);
}

void put32(std::string& file, size_t offset, uint32_t value) {
    for(int i = 0; i < 4; i++) file[offset + i] = (char)(value >> (8 * i));
}

// Writes the DFU CRC of everything before it into the suffix.
void fix_crc(std::string& file) {
    const uint32_t crc = (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(file.data()), (uInt)(file.size() - 4));
    put32(file, file.size() - 4, ~crc);
}

// A file of hand-made elements behind one target prefix, for headers no
// tool writes (wrapping addresses, sizes running into the suffix).
struct HandElement {
    uint32_t address;
    uint32_t size;       // as the header says
    size_t data_size;    // as the file holds
};

std::string handmade(const std::vector<HandElement>& elements, uint32_t element_count, const std::string& tail = "") {
    std::string file = "DfuSe";
    file += '\x01';
    file += std::string(4, '\0');
    file += '\x01';
    std::string target(274, '\0');
    std::memcpy(target.data(), "Target", 6);
    put32(target, 270, element_count);
    file += target;
    for(const HandElement& e : elements) {
        std::string header(8, '\0');
        put32(header, 0, e.address);
        put32(header, 4, e.size);
        file += header + pattern(e.data_size, e.address);
    }
    file += tail;
    file += std::string("\xff\xff\x11\xdf\x83\x04\x1a\x01UFD\x10", 12) + std::string(4, '\0');
    put32(file, 6, (uint32_t)(file.size() - 16));
    fix_crc(file);
    return file;
}

/* ---- What the walk hands out ---- */

struct Block {
    uint16_t page;
    std::string data;
    bool operator==(const Block&) const = default;
};

struct Recorder {
    std::vector<Block> blocks;
    std::vector<uint8_t> progress;
    std::vector<size_t> addresses;
    size_t refuse_from = SIZE_MAX; // address check: refuse this and above
    int accept_blocks = -1;        // page task: refuse after this many
};
Recorder recorder;

bool record_page(uint16_t page, const uint8_t* data, uint16_t length) {
    if(recorder.accept_blocks == 0) return false;
    if(recorder.accept_blocks > 0) recorder.accept_blocks--;
    recorder.blocks.push_back({page, std::string(reinterpret_cast<const char*>(data), length)});
    return true;
}

void record_progress(uint8_t progress, void* context) {
    EXPECT_EQ(context, &recorder);
    recorder.progress.push_back(progress);
}

bool check_address(size_t address) {
    recorder.addresses.push_back(address);
    return address >= kBase && address < (size_t)tarn_hal_flash_get_free_end_address() &&
           address < recorder.refuse_from;
}

const DfuUpdateTask kRecordTask = {record_page, record_progress, check_address, &recorder};

// Puts `content` on the card, opens it and runs `body(file)`.
template <typename Body>
void with_file(const std::string& content, Body body) {
    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(toolbox_card::write_file(storage, kPath, content));
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, kPath, FSAM_READ, FSOM_OPEN_EXISTING));
        recorder = Recorder();
        body(file);
        storage_file_free(file);
    });
}

/* ---- Validation ---- */

TEST(DfuFileTest, ToolMadeFilesPass) {
    const std::string one = pack({{kBase, pattern(20000, 1)}, {kBase + 0x200000, pattern(100, 2)}});
    const std::string two = pack({{kBase, pattern(3000, 1)}, {kBase + 0x10000, pattern(10, 2), 1}});
    with_file(one, [](File* file) {
        EXPECT_TRUE(dfu_file_validate_crc(file, record_progress, &recorder));
        // One report per full 512-byte block, the last at 100.
        EXPECT_EQ(recorder.progress.size(), 20417u / 512);
        EXPECT_EQ(dfu_file_validate_headers(file, &kUpdater), 1);
    });
    with_file(two, [](File* file) {
        EXPECT_TRUE(dfu_file_validate_crc(file, nullptr, nullptr));
        EXPECT_EQ(dfu_file_validate_headers(file, &kUpdater), 2);
    });
}

TEST(DfuFileTest, CrcRule) {
    const std::string good = pack({{kBase, pattern(5000, 4)}});
    std::string plain = good; // the CRC itself instead of its complement
    put32(plain, plain.size() - 4, (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(plain.data()), (uInt)(plain.size() - 4)));
    std::string flipped = good;
    flipped[2000] ^= 0x01;
    std::string truncated = good.substr(0, good.size() - 1);
    const std::pair<std::string, bool> cases[] = {{good, true}, {plain, false}, {flipped, false}, {truncated, false}};
    for(const auto& [content, valid] : cases) {
        with_file(content, [&](File* file) { EXPECT_EQ(dfu_file_validate_crc(file, nullptr, nullptr), valid); });
    }
}

// Every rule of the prefix and the suffix, one broken at a time (with the
// CRC made right again, so the header check alone decides).
TEST(DfuFileTest, HeaderRules) {
    const std::string good = pack({{kBase, pattern(1000, 5)}});
    struct Case {
        const char* name;
        std::string content;
    };
    auto broken = [&](size_t offset_from_start, std::string bytes, bool from_end = false) {
        std::string file = good;
        const size_t at = from_end ? file.size() - offset_from_start : offset_from_start;
        file.replace(at, bytes.size(), bytes);
        fix_crc(file);
        return file;
    };
    // dfuse-pack's image size counts the suffix; without it is accepted
    // too, anything else is not.
    auto with_image_size = [&](uint32_t image_size) {
        std::string file = good;
        put32(file, 6, image_size);
        fix_crc(file);
        return file;
    };

    const Case cases[] = {
        {"signature", broken(0, "DfuSf")},
        {"version 2", broken(5, "\x02")},
        {"image size one short", with_image_size((uint32_t)good.size() - 17)},
        {"image size one long", with_image_size((uint32_t)good.size() + 1)},
        {"image size of the data alone", with_image_size((uint32_t)good.size() - 16 - 11)},
        {"no targets", broken(10, std::string(1, '\0'))},
        {"bLength 17", broken(5, "\x11", true)},
        {"bcdDFU 0x0100", broken(10, std::string("\x00\x01", 2), true)},
        {"vendor", broken(12, std::string("\x84\x04", 2), true)},
        {"product", broken(14, std::string("\x12\xdf", 2), true)},
        {"device 0x0001", pack({{kBase, pattern(1000, 5)}}, 0x0001)},
        {"device 0x0000 as dfuse-pack writes it", pack({{kBase, pattern(1000, 5)}}, 0x0000)},
        {"empty", ""},
        {"prefix only", good.substr(0, 11)},
        {"one byte short of prefix and suffix", good.substr(0, 11) + good.substr(good.size() - 15)},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_file(c.content, [&](File* file) { EXPECT_EQ(dfu_file_validate_headers(file, &kUpdater), 0); });
    }
    for(const std::string& content : {good, with_image_size((uint32_t)good.size() - 16)}) {
        with_file(content, [&](File* file) { EXPECT_EQ(dfu_file_validate_headers(file, &kUpdater), 1); });
    }
}

/* ---- The walk ---- */

TEST(DfuFileTest, ElementIsHandedOutPageByPage) {
    const std::string data = pattern(20000, 6);
    with_file(pack({{kBase + 2 * kPage, data}}), [&](File* file) {
        EXPECT_TRUE(dfu_file_process_targets(&kRecordTask, file, 1));
        const std::vector<Block> expected = {
            {2, data.substr(0, 8192)},
            {3, data.substr(8192, 8192)},
            {4, data.substr(16384)},
        };
        EXPECT_EQ(recorder.blocks, expected);
        EXPECT_EQ(recorder.progress, (std::vector<uint8_t>{0, 40, 81, 100}));
        // The range is checked by its first and last byte.
        EXPECT_EQ(recorder.addresses, (std::vector<size_t>{kBase + 2 * kPage, kBase + 2 * kPage + 19999}));
    });
}

// Elements outside the accepted range are skipped whole; the next element
// is read from the right place. An element that ends exactly at the end of
// the flash is inside.
TEST(DfuFileTest, AddressCheckSkipsElements) {
    const std::string a = pattern(100, 7), b = pattern(9000, 8), c = pattern(8192, 9), d = pattern(8193, 10);
    const std::string file = pack({
        {kBase, a},
        {kEnd, b},          // starts at the end
        {kEnd - kPage, c},  // fills the last page exactly
        {kEnd - kPage, d},  // one byte beyond the end
        {kBase + kPage, a}, // read from the right offset after the skips
    });
    storage_harness::log_clear();
    with_file(file, [&](File* file) {
        EXPECT_TRUE(dfu_file_process_targets(&kRecordTask, file, 1));
        const std::vector<Block> expected = {{0, a}, {511, c}, {1, a}};
        EXPECT_EQ(recorder.blocks, expected);
    });
    const std::string log = storage_harness::log_text();
    EXPECT_NE(log.find("Update task address callback failed for element at 0x08400000, size 9000, skipping"), std::string::npos);
    EXPECT_NE(log.find("Update task address callback failed for element at 0x083FE000, size 8193, skipping"), std::string::npos);
    EXPECT_EQ(log.find("0x083FE000, size 8192, skipping"), std::string::npos);

    // A skipped element still counts as done.
    with_file(pack({{kEnd, b}}), [&](File* file) {
        EXPECT_TRUE(dfu_file_process_targets(&kRecordTask, file, 1));
        EXPECT_TRUE(recorder.blocks.empty());
        EXPECT_EQ(recorder.progress, (std::vector<uint8_t>{0, 100}));
    });
}

TEST(DfuFileTest, WalkFailures) {
    struct Case {
        const char* name;
        std::string content;
        uint8_t targets;
        size_t blocks; // handed out before the walk stopped
    };
    const Case cases[] = {
        {"misaligned element", pack({{kBase, pattern(10, 1)}, {kBase + 0x100, pattern(10, 2)}}), 1, 1},
        {"more targets than the file holds", pack({{kBase, pattern(10, 1)}}), 2, 1},
        {"start + size wraps", handmade({{0xFFFFE000u, 0x4000, 0x4000}}, 1), 1, 0},
        {"data runs into the suffix", handmade({{kBase, 0x2000, 0x1FF0}}, 1), 1, 0},
        {"more elements than the file holds", handmade({{kBase, 16, 16}}, 2), 1, 1},
        {"element header runs into the suffix", handmade({{kBase, 16, 16}}, 2, std::string(4, '\0')), 1, 1},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_file(c.content, [&](File* file) {
            EXPECT_FALSE(dfu_file_process_targets(&kRecordTask, file, c.targets));
            EXPECT_EQ(recorder.blocks.size(), c.blocks);
        });
    }

    // The page task refusing a page stops the walk.
    with_file(pack({{kBase, pattern(30000, 1)}}), [&](File* file) {
        recorder.accept_blocks = 2;
        EXPECT_FALSE(dfu_file_process_targets(&kRecordTask, file, 1));
        EXPECT_EQ(recorder.blocks.size(), 2u);
    });
}

// Without an address check, no page outside the flash is ever handed out:
// the element stops at the flash's end.
TEST(DfuFileTest, NoPageBeyondTheFlash) {
    const DfuUpdateTask task = {record_page, nullptr, nullptr, nullptr};
    with_file(pack({{kEnd - kPage, pattern(3 * kPage, 1)}}), [&](File* file) {
        EXPECT_FALSE(dfu_file_process_targets(&task, file, 1));
        ASSERT_EQ(recorder.blocks.size(), 1u);
        EXPECT_EQ(recorder.blocks[0].page, 511);
    });
}

/* ---- Into the flash and back ---- */

bool program_page(uint16_t page, const uint8_t* data, uint16_t length) {
    tarn_hal_flash_program_page(page, data, length);
    return true;
}

bool compare_page(uint16_t page, const uint8_t* data, uint16_t length) {
    const uint8_t* flash = reinterpret_cast<const uint8_t*>(tarn_hal_flash_get_base() + (size_t)page * kPage);
    return std::memcmp(flash, data, length) == 0;
}

// An image spread over both banks, pages above 255 included, is written
// and compared back; the flash holds exactly the elements and nothing else
// changed. Then one page is changed behind the walk's back and the compare
// pass notices.
TEST(DfuFileTest, ProgramAndCompareThroughTheWalk) {
    const std::string low = pattern(3 * kPage + 100, 11);
    const std::string high = pattern(2 * kPage + 7, 12);
    const std::string last = pattern(kPage, 13);
    const std::string content = pack({
        {kBase + 4 * kPage, low},
        {kBase + 300 * kPage, high},
        {kEnd - kPage, last},
    });
    with_file(content, [&](File* file) {
        ASSERT_TRUE(tarn_hal_flash_host_attach_memory(4096));
        const DfuUpdateTask write = {program_page, nullptr, check_address, nullptr};
        const DfuUpdateTask compare = {compare_page, nullptr, check_address, nullptr};
        ASSERT_TRUE(dfu_file_validate_crc(file, nullptr, nullptr));
        ASSERT_EQ(dfu_file_validate_headers(file, &kUpdater), 1);
        ASSERT_TRUE(dfu_file_process_targets(&write, file, 1));
        EXPECT_TRUE(dfu_file_process_targets(&compare, file, 1));

        std::string expected(4 * 1024 * 1024, '\xff');
        expected.replace(4 * kPage, low.size(), low);
        expected.replace(300 * kPage, high.size(), high);
        expected.replace(511 * kPage, last.size(), last);
        const char* flash = reinterpret_cast<const char*>(tarn_hal_flash_get_base());
        EXPECT_TRUE(std::string(flash, expected.size()) == expected);

        TarnHalFlashHostStats stats;
        tarn_hal_flash_host_get_stats(&stats);
        EXPECT_EQ(stats.erases, 4u + 3u + 1u);
        EXPECT_EQ(stats.erases_per_bank[1], 4u); // pages 300-302 and 511

        // Page 301 rewritten with other data: the compare pass fails.
        const std::string other = pattern(kPage, 14);
        tarn_hal_flash_program_page(301, reinterpret_cast<const uint8_t*>(other.data()), (uint16_t)kPage);
        EXPECT_FALSE(dfu_file_process_targets(&compare, file, 1));
    });
}

} // namespace
