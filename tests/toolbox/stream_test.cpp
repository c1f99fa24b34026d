// Streams over files on a card image, through the real storage thread:
// line reading (across the buffered stream's cache boundaries and past the
// line bound), character search both ways, seeking, buffered reads and
// writes against a plain model of the file, delete-and-insert and copying.
// Most cases run on both kinds of stream.

#include "lib/toolbox/stream/buffered_file_stream.h"
#include "lib/toolbox/stream/file_stream.h"
#include "lib/toolbox/stream/stream.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using toolbox_card::exists;
using toolbox_card::read_file;
using toolbox_card::write_file;

namespace {

enum class Kind { File, Buffered };

const char* kind_name(Kind kind) {
    return kind == Kind::File ? "file" : "buffered";
}

Stream* open_stream(Storage* storage, Kind kind, const char* path, FS_AccessMode access = FSAM_READ_WRITE,
                    FS_OpenMode mode = FSOM_OPEN_EXISTING) {
    Stream* stream = nullptr;
    bool opened = false;
    if(kind == Kind::File) {
        stream = file_stream_alloc(storage);
        opened = file_stream_open(stream, path, access, mode);
    } else {
        stream = buffered_file_stream_alloc(storage);
        opened = buffered_file_stream_open(stream, path, access, mode);
    }
    EXPECT_TRUE(opened) << path;
    return stream;
}

// A stream over a new file holding `content`.
Stream* stream_with(Storage* storage, Kind kind, const char* path, const std::string& content) {
    EXPECT_TRUE(write_file(storage, path, content)) << path;
    return open_stream(storage, kind, path);
}

std::string read_all(Stream* stream, size_t size) {
    std::string data(size, '\0');
    data.resize(stream_read(stream, reinterpret_cast<uint8_t*>(data.data()), size));
    return data;
}

size_t write_text(Stream* stream, const std::string& text) {
    return stream_write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// What stream_read_line hands out for `content`, line by line.
std::vector<std::string> expected_lines(const std::string& content) {
    std::vector<std::string> lines;
    std::string line;
    size_t taken = 0;
    for(char c : content) {
        taken++;
        if(c != '\r') line += c;
        if(c == '\n' || taken == STREAM_READ_LINE_MAX) {
            lines.push_back(line);
            line.clear();
            taken = 0;
        }
    }
    if(!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> read_lines(Stream* stream) {
    std::vector<std::string> lines;
    TarnString* line = tarn_string_alloc();
    while(stream_read_line(stream, line)) {
        lines.emplace_back(tarn_string_get_cstr(line));
        if(lines.size() > 10000) break;
    }
    EXPECT_TRUE(tarn_string_empty(line));
    tarn_string_free(line);
    return lines;
}

// Lines of every length from 0 to 130 and a few longer than the cache,
// with CR LF, lone CR and LF endings, so that line ends (and the CR of a CR
// LF pair) fall on both sides of many 32- and 1024-byte boundaries.
std::string mixed_lines() {
    std::string content;
    std::mt19937 random(3);
    for(int length = 0; length <= 130; length++) {
        for(int i = 0; i < length; i++) content += (char)('a' + random() % 26);
        content += (length % 3 == 0) ? "\r\n" : (length % 3 == 1 ? "\n" : "\r\r\n");
    }
    content += std::string(1500, 'L') + "\r\n" + std::string(1023, 'M') + "\n" + "last line without end";
    return content;
}

TEST(StreamTest, ReadLines) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"cr lf", "a\r\nb"},
        {"empty", ""},
        {"empty lines", "\n\n\r\n"},
        {"mixed", mixed_lines()},
        // Longer than the line bound: handed out in pieces, never whole.
        {"endless line", std::string(10000, 'x') + "\nnext\n"},
        {"bound plus line end", std::string(STREAM_READ_LINE_MAX - 1, 'y') + "\n" + std::string(STREAM_READ_LINE_MAX, 'z') + "\nend"},
    };
    toolbox_card::run([&](Storage* storage) {
        for(Kind kind : {Kind::File, Kind::Buffered}) {
            for(const Case& c : cases) {
                Stream* stream = stream_with(storage, kind, "/ext/lines.txt", c.content);
                EXPECT_EQ(read_lines(stream), expected_lines(c.content)) << kind_name(kind) << ": " << c.name;
                stream_free(stream);
            }
        }
    });
    // The documented example, spelled out.
    EXPECT_EQ(expected_lines("a\r\nb"), (std::vector<std::string>{"a\n", "b"}));
    EXPECT_EQ(expected_lines(std::string(10000, 'x') + "\n").size(), 3u);
}

// A line read leaves the stream right after its '\n', so reads can mix
// with other operations.
TEST(StreamTest, ReadLineLeavesThePositionAfterTheLine) {
    toolbox_card::run([&](Storage* storage) {
        for(Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* stream = stream_with(storage, kind, "/ext/position.txt", "first\r\nsecond\nthird");
            TarnString* line = tarn_string_alloc();
            ASSERT_TRUE(stream_read_line(stream, line));
            EXPECT_EQ(stream_tell(stream), 7u) << kind_name(kind);
            EXPECT_EQ(read_all(stream, 3), "sec") << kind_name(kind);
            ASSERT_TRUE(stream_read_line(stream, line));
            EXPECT_STREQ(tarn_string_get_cstr(line), "ond\n");
            tarn_string_free(line);
            stream_free(stream);
        }
    });
}

TEST(StreamTest, SeekToChar) {
    // '#' at 0, 40, 1023, 1024, 2100 and 2999 of 3000 bytes: inside and at
    // the edges of 32-byte blocks and of the 1024-byte cache.
    std::string content(3000, '.');
    for(size_t at : {0, 40, 1023, 1024, 2100, 2999}) content[at] = '#';
    struct Case {
        size_t start;
        char c;
        StreamDirection direction;
        bool found;
        size_t end;
    };
    const Case cases[] = {
        {0, '#', StreamDirectionForward, true, 40}, // the start itself is not looked at
        {41, '#', StreamDirectionForward, true, 1023},
        {1023, '#', StreamDirectionForward, true, 1024},
        {1025, '#', StreamDirectionForward, true, 2100},
        {2100, '#', StreamDirectionForward, true, 2999},
        {2999, '#', StreamDirectionForward, false, 2999},
        {3000, '#', StreamDirectionForward, false, 3000},
        {5, '!', StreamDirectionForward, false, 5},
        {2999, '#', StreamDirectionBackward, true, 2100},
        {2100, '#', StreamDirectionBackward, true, 1024},
        {1024, '#', StreamDirectionBackward, true, 1023},
        {1023, '#', StreamDirectionBackward, true, 40},
        {40, '#', StreamDirectionBackward, true, 0},
        {3000, '#', StreamDirectionBackward, true, 2999},
        {0, '#', StreamDirectionBackward, false, 0},
        {2500, '!', StreamDirectionBackward, false, 2500},
        {100, '#', (StreamDirection)7, false, 100},
    };
    toolbox_card::run([&](Storage* storage) {
        for(Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* stream = stream_with(storage, kind, "/ext/search.txt", content);
            for(const Case& c : cases) {
                // Reach the start by reading up to it, so a buffered stream
                // has read-ahead in its cache.
                ASSERT_TRUE(stream_rewind(stream));
                ASSERT_EQ(read_all(stream, c.start).size(), c.start);
                EXPECT_EQ(stream_seek_to_char(stream, c.c, c.direction), c.found)
                    << kind_name(kind) << " from " << c.start << " dir " << (int)c.direction;
                EXPECT_EQ(stream_tell(stream), c.end) << kind_name(kind) << " from " << c.start;
                if(c.found) {
                    EXPECT_EQ(read_all(stream, 1), std::string(1, c.c)) << kind_name(kind) << " from " << c.start;
                }
            }
            stream_free(stream);
        }
    });
}

TEST(StreamTest, SeekBounds) {
    const std::string content(2500, 's');
    struct Case {
        int32_t offset;
        StreamOffset type;
        bool result;
        size_t position;
    };
    // Every case starts at position 100.
    const Case cases[] = {
        {-1, StreamOffsetFromStart, false, 0},
        {2501, StreamOffsetFromStart, false, 2500},
        {2500, StreamOffsetFromStart, true, 2500},
        {1500, StreamOffsetFromStart, true, 1500},
        {-1, StreamOffsetFromEnd, true, 2499},
        {1, StreamOffsetFromEnd, false, 2500},
        {-2501, StreamOffsetFromEnd, false, 0},
        {-100, StreamOffsetFromCurrent, true, 0},
        {-101, StreamOffsetFromCurrent, false, 0},
        {2000, StreamOffsetFromCurrent, true, 2100},
        {2401, StreamOffsetFromCurrent, false, 2500},
        {5, (StreamOffset)9, false, 0},
    };
    toolbox_card::run([&](Storage* storage) {
        for(Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* stream = stream_with(storage, kind, "/ext/seek.txt", content);
            for(const Case& c : cases) {
                ASSERT_TRUE(stream_seek(stream, 100, StreamOffsetFromStart));
                EXPECT_EQ(stream_seek(stream, c.offset, c.type), c.result)
                    << kind_name(kind) << " " << c.offset << " type " << (int)c.type;
                EXPECT_EQ(stream_tell(stream), c.position) << kind_name(kind) << " " << c.offset << " type " << (int)c.type;
            }
            // Seeking never grows a file open for writing.
            EXPECT_EQ(stream_size(stream), content.size()) << kind_name(kind);
            EXPECT_EQ(stream_eof(stream), stream_tell(stream) == content.size());
            stream_free(stream);
            EXPECT_EQ(read_file(storage, "/ext/seek.txt").size(), content.size());
        }
    });
}

TEST(StreamTest, ReadsAcrossTheCache) {
    std::string content;
    for(int i = 0; i < 2500; i++) content += (char)('A' + i % 23);
    toolbox_card::run([&](Storage* storage) {
        for(Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* stream = stream_with(storage, kind, "/ext/read.txt", content);
            // Asking for more than there is gives what there is.
            EXPECT_EQ(read_all(stream, 3000), content) << kind_name(kind);
            EXPECT_TRUE(stream_eof(stream)) << kind_name(kind);
            EXPECT_EQ(read_all(stream, 10), "") << kind_name(kind);

            // Odd-sized reads line up with the content across refills.
            ASSERT_TRUE(stream_rewind(stream));
            EXPECT_FALSE(stream_eof(stream)) << kind_name(kind);
            std::string pieces;
            for(size_t size : {1, 1022, 3, 7, 1024, 1025, 100}) pieces += read_all(stream, size);
            EXPECT_EQ(pieces, content) << kind_name(kind);
            stream_free(stream);
        }
    });
}

// A run of random writes, reads and seeks of every kind on a buffered
// stream, checked step by step against a plain model of the file: tell,
// size, what is read, and at the end what the file holds.
TEST(StreamTest, BufferedStreamFollowsAModelOfTheFile) {
    toolbox_card::run([&](Storage* storage) {
        std::string model(1800, '\0');
        for(size_t i = 0; i < model.size(); i++) model[i] = (char)('a' + i % 26);
        Stream* stream = stream_with(storage, Kind::Buffered, "/ext/model.bin", model);
        size_t position = 0;
        std::mt19937 random(11);
        for(int step = 0; step < 600; step++) {
            const int op = (int)(random() % 5);
            const size_t length = random() % 3 == 0 ? random() % 2000 : random() % 60;
            std::ostringstream what;
            what << "step " << step << " op " << op << " length " << length << " at " << position;
            if(op == 0) {
                std::string data(length, '\0');
                for(char& c : data) c = (char)('0' + random() % 10);
                ASSERT_EQ(write_text(stream, data), length) << what.str();
                if(model.size() < position + length) model.resize(position + length);
                model.replace(position, length, data);
                position += length;
            } else if(op == 1) {
                const std::string expected = model.substr(std::min(position, model.size()), length);
                ASSERT_EQ(read_all(stream, length), expected) << what.str();
                position += expected.size();
            } else {
                // Seeks that mostly stay near the position, within or just
                // outside the cache, in all three ways.
                const int64_t target = std::clamp<int64_t>(
                    (int64_t)position + (int64_t)(random() % 2600) - 1300, 0, (int64_t)model.size());
                bool ok = false;
                if(op == 2) ok = stream_seek(stream, (int32_t)(target - (int64_t)position), StreamOffsetFromCurrent);
                if(op == 3) ok = stream_seek(stream, (int32_t)target, StreamOffsetFromStart);
                if(op == 4) ok = stream_seek(stream, (int32_t)(target - (int64_t)model.size()), StreamOffsetFromEnd);
                ASSERT_TRUE(ok) << what.str() << " to " << target;
                position = (size_t)target;
            }
            ASSERT_EQ(stream_tell(stream), position) << what.str();
            ASSERT_EQ(stream_size(stream), model.size()) << what.str();
        }
        ASSERT_TRUE(buffered_file_stream_close(stream));
        stream_free(stream);
        EXPECT_EQ(read_file(storage, "/ext/model.bin"), model);
    });
}

// After a write that is still in the cache, a backward seek beyond the
// cache lands where it was asked to: the flush already puts the file at
// the logical position, so no read-ahead correction applies.
TEST(StreamTest, BufferedSeekBackOverPendingWrite) {
    toolbox_card::run([&](Storage* storage) {
        Stream* stream = stream_with(storage, Kind::Buffered, "/ext/pending.txt", std::string(2000, '.'));
        ASSERT_TRUE(stream_seek(stream, 1000, StreamOffsetFromStart));
        ASSERT_EQ(write_text(stream, "0123456789"), 10u);
        ASSERT_TRUE(stream_seek(stream, -20, StreamOffsetFromCurrent));
        EXPECT_EQ(stream_tell(stream), 990u);
        ASSERT_EQ(write_text(stream, "ab"), 2u);
        stream_free(stream);
        std::string expected(2000, '.');
        expected.replace(990, 2, "ab");
        expected.replace(1000, 10, "0123456789");
        EXPECT_EQ(read_file(storage, "/ext/pending.txt"), expected);
    });
}

TEST(StreamTest, WritesReachTheFileOnSyncCloseAndFree) {
    toolbox_card::run([&](Storage* storage) {
        Stream* stream = open_stream(storage, Kind::Buffered, "/ext/sync.txt", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS);
        ASSERT_EQ(write_text(stream, "cached"), 6u);
        EXPECT_EQ(stream_size(stream), 6u);
        EXPECT_TRUE(stream_eof(stream));
        ASSERT_TRUE(buffered_file_stream_sync(stream));
        EXPECT_TRUE(buffered_file_stream_sync(stream));
        ASSERT_TRUE(buffered_file_stream_close(stream));
        EXPECT_EQ(read_file(storage, "/ext/sync.txt"), "cached");

        ASSERT_TRUE(buffered_file_stream_open(stream, "/ext/sync.txt", FSAM_READ_WRITE, FSOM_OPEN_APPEND));
        ASSERT_EQ(write_text(stream, "+more"), 5u);
        stream_free(stream);
        EXPECT_EQ(read_file(storage, "/ext/sync.txt"), "cached+more");

        // Clean empties the file, pending bytes included.
        for(Kind kind : {Kind::File, Kind::Buffered}) {
            Stream* cleaned = stream_with(storage, kind, "/ext/clean.txt", "to be emptied");
            write_text(cleaned, "pending");
            stream_clean(cleaned);
            EXPECT_EQ(stream_size(cleaned), 0u) << kind_name(kind);
            EXPECT_EQ(stream_tell(cleaned), 0u) << kind_name(kind);
            stream_free(cleaned);
            EXPECT_EQ(read_file(storage, "/ext/clean.txt"), "") << kind_name(kind);
        }
    });
}

struct Insertion {
    std::string text;
    bool result = true;
};

bool insert_text(Stream* stream, const void* context) {
    const Insertion* insertion = static_cast<const Insertion*>(context);
    write_text(stream, insertion->text);
    return insertion->result;
}

bool no_scratch_files_left(Storage* storage) {
    File* dir = storage_file_alloc(storage);
    bool clean = storage_dir_open(dir, "/ext");
    char name[256];
    while(clean && storage_dir_read(dir, nullptr, name, sizeof(name))) {
        if(std::string(name).rfind(".scratch", 0) == 0) clean = false;
    }
    storage_file_free(dir);
    return clean;
}

TEST(StreamTest, DeleteAndInsert) {
    struct Case {
        const char* name;
        size_t position;
        size_t delete_size;
        const char* insert; // null: no callback
        bool callback_result;
        bool result;
        const char* expected;
        size_t end_position;
    };
    const char* content = "0123456789";
    const Case cases[] = {
        {"replace", 2, 3, "abcd", true, true, "01abcd56789", 6},
        {"insert only", 0, 0, "xy", true, true, "xy0123456789", 2},
        {"delete only", 4, 2, nullptr, true, true, "01236789", 4},
        {"delete past the end", 7, 100, "Z", true, true, "0123456Z", 8},
        {"at the end", 10, 5, "!", true, true, "0123456789!", 11},
        {"callback refuses", 2, 3, "abcd", false, false, "0123456789", 0},
    };
    toolbox_card::run([&](Storage* storage) {
        for(Kind kind : {Kind::File, Kind::Buffered}) {
            for(const Case& c : cases) {
                Stream* stream = stream_with(storage, kind, "/ext/edit.txt", content);
                ASSERT_TRUE(stream_seek(stream, (int32_t)c.position, StreamOffsetFromStart));
                Insertion insertion{c.insert ? c.insert : "", c.callback_result};
                EXPECT_EQ(stream_delete_and_insert(stream, c.delete_size, c.insert ? insert_text : nullptr, &insertion),
                          c.result)
                    << kind_name(kind) << ": " << c.name;
                if(c.result) {
                    EXPECT_EQ(stream_tell(stream), c.end_position) << kind_name(kind) << ": " << c.name;
                }
                stream_free(stream);
                EXPECT_EQ(read_file(storage, "/ext/edit.txt"), c.expected) << kind_name(kind) << ": " << c.name;
                EXPECT_TRUE(no_scratch_files_left(storage)) << kind_name(kind) << ": " << c.name;
            }
        }

        // Over a buffered stream, bytes still in its cache are part of the
        // file being edited, and read-ahead does not shift the position.
        Stream* stream = stream_with(storage, Kind::Buffered, "/ext/edit.txt", std::string(3000, '-'));
        ASSERT_EQ(write_text(stream, "head"), 4u);
        ASSERT_EQ(read_all(stream, 10).size(), 10u);
        Insertion insertion{"<>"};
        ASSERT_TRUE(stream_delete_and_insert(stream, 2, insert_text, &insertion));
        EXPECT_EQ(stream_tell(stream), 16u);
        stream_free(stream);
        EXPECT_EQ(read_file(storage, "/ext/edit.txt"), "head" + std::string(10, '-') + "<>" + std::string(2984, '-'));
    });
}

TEST(StreamTest, Copy) {
    std::string content;
    for(int i = 0; i < 1700; i++) content += (char)('a' + i % 26);
    toolbox_card::run([&](Storage* storage) {
        Stream* from = stream_with(storage, Kind::Buffered, "/ext/copy_from.txt", content);
        Stream* to = open_stream(storage, Kind::File, "/ext/copy_to.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        ASSERT_TRUE(stream_seek(from, 100, StreamOffsetFromStart));
        EXPECT_EQ(stream_copy(from, to, 1300), 1300u);
        // Asking for more than is left copies the whole chunks only.
        EXPECT_EQ(stream_copy(from, to, 1000), 0u);
        stream_free(from);
        stream_free(to);
        EXPECT_EQ(read_file(storage, "/ext/copy_to.txt"), content.substr(100, 1300));
    });
}

// The kind-specific calls check what they are given: a file stream taken
// for a buffered one (or the other way round) would be read as the wrong
// structure.
TEST(StreamDeathTest, WrongKindIsFatal) {
    struct Case {
        const char* name;
        void (*body)(Storage* storage);
    };
    const Case cases[] = {
        {"file open on a buffered stream",
         [](Storage* storage) { file_stream_open(buffered_file_stream_alloc(storage), "/ext/x", FSAM_READ, FSOM_OPEN_ALWAYS); }},
        {"file close on a buffered stream", [](Storage* storage) { file_stream_close(buffered_file_stream_alloc(storage)); }},
        {"buffered open on a file stream",
         [](Storage* storage) { buffered_file_stream_open(file_stream_alloc(storage), "/ext/x", FSAM_READ, FSOM_OPEN_ALWAYS); }},
        {"buffered sync on a file stream", [](Storage* storage) { buffered_file_stream_sync(file_stream_alloc(storage)); }},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(toolbox_card::run(c.body), testing::ExitedWithCode(3), "tarn_check failed") << c.name;
    }
}

} // namespace
