// The resource manifest reader on files of a card image: entries forward
// and backward, lines that are not entries passed over both ways, the size
// rules of File lines, and walks that mix directions.

#include "lib/toolbox/update_lib/resource_manifest.h"

#include "tests/storage/support/storage_harness.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

constexpr const char* kPath = "/ext/rm_test/Manifest";
constexpr const char* kHash = "00112233445566778899aabbccddeeff";

// An entry as text: "V:name", "D:name", "F:name:size".
std::string describe(const ResourceManifestEntry* entry) {
    switch(entry->type) {
    case ResourceManifestEntryTypeVersion:
        return std::string("V:") + tarn_string_get_cstr(entry->name);
    case ResourceManifestEntryTypeTimestamp:
        return std::string("T:") + tarn_string_get_cstr(entry->name);
    case ResourceManifestEntryTypeDirectory:
        return std::string("D:") + tarn_string_get_cstr(entry->name);
    case ResourceManifestEntryTypeFile:
        return std::string("F:") + tarn_string_get_cstr(entry->name) + ":" + std::to_string(entry->size);
    default:
        return "?";
    }
}

std::vector<std::string> forward(ResourceManifestReader* reader) {
    std::vector<std::string> entries;
    while(ResourceManifestEntry* entry = resource_manifest_reader_next(reader)) {
        entries.push_back(describe(entry));
        if(entries.size() > 10000) break; // a reader that never ends
    }
    return entries;
}

std::vector<std::string> backward(ResourceManifestReader* reader) {
    std::vector<std::string> entries;
    while(ResourceManifestEntry* entry = resource_manifest_reader_previous(reader)) {
        entries.push_back(describe(entry));
        if(entries.size() > 10000) break; // a reader that never ends
    }
    return entries;
}

// Runs `body` with a reader opened on a manifest holding `content`.
template <typename Body>
void with_manifest(const std::string& content, Body body) {
    toolbox_card::run([&](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/rm_test");
        ASSERT_TRUE(toolbox_card::write_file(storage, kPath, content));
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, kPath));
        body(reader);
        resource_manifest_reader_free(reader);
    });
}

// A forward pass, then a backward walk from the end over the same entries
// in reverse: lines that are not entries are passed over in both
// directions, and the walk always reaches the start.
TEST(ResourceManifestTest, WalksForwardThenBackward) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> entries;
    };
    const std::string file_line = std::string("F:") + kHash + ":1234:apps_assets/a.png";
    const Case cases[] = {
        {"three lines", "V:1\nD:a\nD:b\n", {"V:1", "D:a", "D:b"}},
        {"no line feed at the end", "V:1\nD:a\nD:b", {"V:1", "D:a", "D:b"}},
        {"blank lines", "\n\nD:a\n\n  \t\nD:b\n\n", {"D:a", "D:b"}},
        {"unknown letters", "X:nothing\nD:a\nY\nD:b\nZ:z\n", {"D:a", "D:b"}},
        {"CR LF and blanks", " V:2.1 \r\n\tT:1700000000\r\nD:apps_assets\r\n", {"V:2.1", "T:1700000000", "D:apps_assets"}},
        {"file line", "D:apps_assets\n" + file_line + "\n", {"D:apps_assets", "F:apps_assets/a.png:1234"}},
        {"hash of 31 digits", "D:a\nF:0011223344556677889aabbccddeeff:10:x\nD:b\n", {"D:a", "D:b"}},
        {"hash of 33 digits", "D:a\nF:00112233445566778899aabbccddeefff:10:x\nD:b\n", {"D:a", "D:b"}},
        {"hash not hexadecimal", std::string("D:a\nF:") + "0011223344556677889Xaabbccddeeff:10:x\nD:b\n", {"D:a", "D:b"}},
        {"no colon after the size", std::string("D:a\nF:") + kHash + ":10\nF:" + kHash + ":10x:y\nD:b\n", {"D:a", "D:b"}},
        {"only entries to skip", "\nX\n\n", {}},
        {"empty file", "", {}},
        {"a path with colons", std::string("F:") + kHash + ":0:dir/a:b.txt\n", {"F:dir/a:b.txt:0"}},
        {"lone letters", "D\nV\n", {"D:", "V:"}},
        {"last line of carriage returns and NUL bytes", std::string("V:1\nT\n\r\0\0\0", 10), {"V:1", "T:"}},
        {"line longer than a scan block", "D:a\nD:" + std::string(600, 'x') + "\n\nD:b\n",
         {"D:a", "D:" + std::string(600, 'x'), "D:b"}},
        // A line of more than 4096 bytes (with its line feed) is passed over
        // both ways, whatever its pieces look like; up to the bound it is read.
        {"line beyond the line bound", "D:a\nD:" + std::string(5000, 'x') + "\nD:b\n", {"D:a", "D:b"}},
        {"line whose second piece looks like an entry",
         "D:a\nD:" + std::string(4094, 'x') + "D:victim\nT:" + std::string(4094, 'y') + "F:" + kHash +
             ":1:victim2\nD:b\n",
         {"D:a", "D:b"}},
        {"line of the bound", "D:a\nD:" + std::string(4093, 'x') + "\nD:b\n", {"D:a", "D:" + std::string(4093, 'x'), "D:b"}},
        {"line one byte over the bound", "D:a\nD:" + std::string(4094, 'x') + "\nD:b\n", {"D:a", "D:b"}},
        {"last line of the bound without a line feed", "D:a\nD:" + std::string(4094, 'x'),
         {"D:a", "D:" + std::string(4094, 'x')}},
        {"last line over the bound without a line feed", "D:a\nD:" + std::string(4095, 'x'), {"D:a"}},
        {"only an overlong line", std::string(9000, 'D') + "\n", {}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_manifest(c.content, [&](ResourceManifestReader* reader) {
            EXPECT_EQ(forward(reader), c.entries);
            // At the end the reader keeps returning nothing.
            EXPECT_EQ(resource_manifest_reader_next(reader), nullptr);
            const std::vector<std::string> reversed(c.entries.rbegin(), c.entries.rend());
            EXPECT_EQ(backward(reader), reversed);
            EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
        });
    }
}

// An overlong line is named in a warning in each direction.
TEST(ResourceManifestTest, OverlongLineIsNamed) {
    storage_harness::log_clear();
    with_manifest("D:a\nD:" + std::string(5000, 'x') + "\nD:b\n", [&](ResourceManifestReader* reader) {
        EXPECT_EQ(forward(reader).size(), 2u);
        EXPECT_EQ(backward(reader).size(), 2u);
    });
    const std::string warning = "[W][ResManifest] \033[0mLine at byte 4 is longer than 4096 bytes: passed over\r\n";
    const std::string log = storage_harness::log_text();
    const size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(warning, first + 1), std::string::npos) << log;
}

TEST(ResourceManifestTest, FileEntryFields) {
    with_manifest(std::string("F:") + kHash + ":1234:apps_assets/a.png\n", [](ResourceManifestReader* reader) {
        ResourceManifestEntry* entry = resource_manifest_reader_next(reader);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->type, ResourceManifestEntryTypeFile);
        EXPECT_STREQ(tarn_string_get_cstr(entry->name), "apps_assets/a.png");
        EXPECT_EQ(entry->size, 1234u);
        const uint8_t hash[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        EXPECT_EQ(std::memcmp(entry->hash, hash, sizeof(hash)), 0);
    });
    // Entries other than files carry no size and no hash.
    with_manifest("D:x\n", [](ResourceManifestReader* reader) {
        ResourceManifestEntry* entry = resource_manifest_reader_next(reader);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->size, 0u);
        const uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(entry->hash, zero, sizeof(zero)), 0);
    });
}

// A File line whose size is not a number ends the reading: the entries
// beyond it are never returned, and a backward walk from there starts with
// the entry before it.
TEST(ResourceManifestTest, SizeThatIsNoNumberEndsTheReading) {
    const std::string content = std::string("D:a\nF:") + kHash + ":big:x\nD:b\nD:c\n";
    with_manifest(content, [](ResourceManifestReader* reader) {
        EXPECT_EQ(forward(reader), (std::vector<std::string>{"D:a"}));
        EXPECT_EQ(resource_manifest_reader_next(reader), nullptr);
        // Backward from there: what lies before the bad line.
        EXPECT_EQ(backward(reader), (std::vector<std::string>{"D:a"}));
    });
    with_manifest(content, [](ResourceManifestReader* reader) {
        EXPECT_EQ(forward(reader), (std::vector<std::string>{"D:a"}));
        resource_manifest_rewind(reader);
        EXPECT_EQ(forward(reader), (std::vector<std::string>{"D:a"}));
    });
    // Overflowing sizes are no numbers either.
    with_manifest(std::string("F:") + kHash + ":4294967296:x\nD:b\n", [](ResourceManifestReader* reader) {
        EXPECT_EQ(forward(reader), (std::vector<std::string>{}));
    });
}

// Directions mixed: previous gives the entry before the one returned last,
// next after a backward step continues after the entry returned.
TEST(ResourceManifestTest, MixedDirections) {
    with_manifest("V:1\n\nD:a\nX\nD:b\nD:c\n", [](ResourceManifestReader* reader) {
        // Nothing before the first line.
        EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
        EXPECT_EQ(describe(resource_manifest_reader_next(reader)), "V:1");
        EXPECT_EQ(describe(resource_manifest_reader_next(reader)), "D:a");
        EXPECT_EQ(describe(resource_manifest_reader_next(reader)), "D:b");
        EXPECT_EQ(describe(resource_manifest_reader_previous(reader)), "D:a");
        EXPECT_EQ(describe(resource_manifest_reader_next(reader)), "D:b");
        EXPECT_EQ(describe(resource_manifest_reader_next(reader)), "D:c");
        EXPECT_EQ(describe(resource_manifest_reader_previous(reader)), "D:b");
        EXPECT_EQ(describe(resource_manifest_reader_previous(reader)), "D:a");
        EXPECT_EQ(describe(resource_manifest_reader_previous(reader)), "V:1");
        EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
        EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);

        ASSERT_TRUE(resource_manifest_rewind(reader));
        EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
        EXPECT_EQ(forward(reader), (std::vector<std::string>{"V:1", "D:a", "D:b", "D:c"}));
    });
}

// A manifest of the size resources come with: lines across the stream's
// cache blocks, walked both ways.
TEST(ResourceManifestTest, LongManifest) {
    std::string content = "V:0.1\n";
    std::vector<std::string> expected = {"V:0.1"};
    for(int i = 0; i < 400; i++) {
        const std::string dir = "apps_assets/folder_" + std::to_string(i);
        content += "D:" + dir + "\n";
        expected.push_back("D:" + dir);
        if(i % 7 == 0) content += "\n";
        const std::string file = dir + "/image_" + std::to_string(i) + ".bin";
        content += std::string("F:") + kHash + ":" + std::to_string(i * 37) + ":" + file + "\n";
        expected.push_back("F:" + file + ":" + std::to_string(i * 37));
    }
    with_manifest(content, [&](ResourceManifestReader* reader) {
        EXPECT_EQ(forward(reader), expected);
        std::vector<std::string> reversed(expected.rbegin(), expected.rend());
        std::vector<std::string> walked;
        while(ResourceManifestEntry* entry = resource_manifest_reader_previous(reader)) {
            walked.push_back(describe(entry));
        }
        EXPECT_EQ(walked, reversed);
    });
}

TEST(ResourceManifestTest, MissingFileIsNotOpened) {
    toolbox_card::run([](Storage* storage) {
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        EXPECT_FALSE(resource_manifest_reader_open(reader, "/ext/rm_test/none"));
        resource_manifest_reader_free(reader);
    });
}

} // namespace
