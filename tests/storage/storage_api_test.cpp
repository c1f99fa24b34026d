// The file API through the real storage thread: transfers cut into
// requests, positions and sizes, open modes, directory listings, path
// functions, free names and error texts.

#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using namespace storage_harness;

namespace {

// Runs `body` with a storage thread on a fresh card of our own making.
void with_storage(const std::function<void(StorageService&, Storage*)>& body, const char* appid = "test") {
    // The card image lives in this directory, which is declared outside run so the image's path
    // stays valid until run has returned.
    TempDir dir;
    run(
        [&] {
            // Each test gets a freshly made 300 MiB card, so no file or directory from another
            // test is present.
            make_own_card(dir.path("card.img"), 300 * MiB);
            // Constructed after the card image exists and destroyed when the lambda ends, still
            // inside run.
            StorageService service;
            body(service, service.storage());
        },
        appid);
}

// Deterministic bytes: the same size and seed always give the same data, so a read can be compared
// with what was written.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    // The seed is scrambled by a multiply before the generator runs; for seed 0, x starts at 1,
    // the first step gives 1103527590, and the first byte is 1103527590 >> 16 = 16838, whose low
    // byte is 198.
    uint32_t x = seed * 2654435761u + 1;
    for(uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a power-of-two linear congruential
        // generator repeat with short periods.
        b = (uint8_t)(x >> 16);
    }
    return data;
}

} // namespace

// A request carries at most 65535 bytes: sizes around and above that limit
// go through whole, both ways.
TEST(StorageApi, TransfersOfAnySizeGoThroughWhole) {
    with_storage([](StorageService&, Storage* storage) {
        // One byte, exactly the limit, one over it, a size in between, and 3 * 65535 + 7 = 196612,
        // which needs three full requests and one of 7 bytes.
        for(size_t size : {size_t(1), size_t(65535), size_t(65536), size_t(100000), size_t(3 * 65535 + 7)}) {
            SCOPED_TRACE(size);
            // Seeding with the size gives each pass different bytes, so bytes left over from an
            // earlier pass cannot match by chance.
            std::vector<uint8_t> data = pattern(size, (uint32_t)size);
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            EXPECT_EQ(storage_file_write(file, data.data(), size), size);
            EXPECT_TRUE(storage_file_close(file));

            // The buffer is 10 bytes longer and filled with 0xEE, so any byte written beyond the
            // requested size shows up.
            std::vector<uint8_t> back(size + 10, 0xEE);
            ASSERT_TRUE(storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_size(file), size);
            EXPECT_EQ(storage_file_read(file, back.data(), size), size);
            EXPECT_EQ(std::memcmp(back.data(), data.data(), size), 0);
            EXPECT_EQ(back[size], 0xEE); // nothing written past the request
            // Reading exactly the file's size leaves the position at the end.
            EXPECT_TRUE(storage_file_eof(file));
            storage_file_free(file);
        }
    });
}

TEST(StorageApi, ShortReadStopsAndReturnsWhatCame) {
    with_storage([](StorageService&, Storage* storage) {
        // 70000 bytes cross the 65535-byte limit: asking for 100000 means a full first request of
        // 65535 and a second asking 34465 that gets only 4465.
        std::vector<uint8_t> data = pattern(70000, 7);
        ASSERT_TRUE(write_file(storage, "/ext/short.bin", std::string(data.begin(), data.end())));

        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/short.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        std::vector<uint8_t> back(100000);
        // The count is what the file held, not what was asked, and reaching the end is not
        // reported as an error.
        EXPECT_EQ(storage_file_read(file, back.data(), back.size()), 70000u);
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_EQ(std::memcmp(back.data(), data.data(), 70000), 0);
        // Once at the end, a further read returns nothing.
        EXPECT_EQ(storage_file_read(file, back.data(), 10), 0u);

        // Zero bytes need no request and change nothing.
        EXPECT_EQ(storage_file_read(file, nullptr, 0), 0u);
        storage_file_free(file);

        // Reading a handle opened for writing only is refused by the volume.
        file = storage_file_alloc(storage);
        // Opening succeeds; only the read on this write-only handle fails.
        ASSERT_TRUE(storage_file_open(file, "/ext/short.bin", FSAM_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_read(file, back.data(), 100), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_free(file);
    });
}

TEST(StorageApi, SeekTellTruncateAndEof) {
    with_storage([](StorageService&, Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/pos.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        std::vector<uint8_t> data = pattern(1000, 3);
        EXPECT_EQ(storage_file_write(file, data.data(), data.size()), 1000u);
        EXPECT_EQ(storage_file_tell(file), 1000u);
        EXPECT_TRUE(storage_file_eof(file));

        // true seeks from the start of the file, false from the current position, so 500 plus 100
        // gives 600.
        EXPECT_TRUE(storage_file_seek(file, 500, true));
        EXPECT_EQ(storage_file_tell(file), 500u);
        EXPECT_FALSE(storage_file_eof(file));
        EXPECT_TRUE(storage_file_seek(file, 100, false)); // forward from here
        EXPECT_EQ(storage_file_tell(file), 600u);
        uint8_t byte = 0;
        // Reading advances past byte 600 and returns the byte written there.
        EXPECT_EQ(storage_file_read(file, &byte, 1), 1u);
        EXPECT_EQ(byte, data[600]);

        EXPECT_TRUE(storage_file_seek(file, 600, true));
        // Truncate cuts the file at the current position, so seeking back to 600 first is what
        // sets the new size; the position is then the end.
        EXPECT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 600u);
        EXPECT_TRUE(storage_file_eof(file));
        storage_file_free(file);

        FileInfo info = {};
        // stat reads the size from the volume after the handle is freed, showing the truncation
        // was stored.
        EXPECT_EQ(storage_common_stat(storage, "/ext/pos.bin", &info), FSE_OK);
        EXPECT_EQ(info.size, 600u);
    });
}

TEST(StorageApi, OpenModes) {
    with_storage([](StorageService&, Storage* storage) {
        File* file = storage_file_alloc(storage);
        // Append creates a missing file and writes at the end of an existing one.
        for(const char* part : {"abc", "def"}) {
            ASSERT_TRUE(storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_OPEN_APPEND));
            // Each append open starts at the end: 0 on the first pass, when the file is created,
            // and 3 on the second.
            EXPECT_EQ(storage_file_tell(file), storage_file_size(file));
            EXPECT_EQ(storage_file_write(file, part, 3), 3u);
            // Closing between parts is needed because the same handle is opened again.
            storage_file_close(file);
        }
        EXPECT_EQ(read_file(storage, "/ext/log.txt"), "abcdef");

        struct Case {
            const char* path;
            FS_AccessMode access;
            FS_OpenMode mode;
            FS_Error error;
        };
        // CREATE_NEW fails on an existing file, a missing parent directory fails even with
        // CREATE_ALWAYS, and OPEN_ALWAYS on an existing file keeps its contents.
        const Case cases[] = {
            {"/ext/log.txt", FSAM_WRITE, FSOM_CREATE_NEW, FSE_EXIST},
            {"/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_NOT_EXIST},
            {"/ext/no/such/dir.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, FSE_NOT_EXIST},
            {"/ext/new.txt", FSAM_WRITE, FSOM_CREATE_NEW, FSE_OK},
            {"/ext/log.txt", FSAM_READ_WRITE, FSOM_OPEN_ALWAYS, FSE_OK},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.path);
            // open returns true exactly when the recorded error is FSE_OK.
            EXPECT_EQ(storage_file_open(file, c.path, c.access, c.mode), c.error == FSE_OK);
            EXPECT_EQ(storage_file_get_error(file), c.error);
            // A failed open must be closed like a good one.
            EXPECT_TRUE(storage_file_is_open(file));
            storage_file_close(file);
            EXPECT_FALSE(storage_file_is_open(file));
        }
        // The OPEN_ALWAYS case with read and write access did not truncate the file.
        EXPECT_EQ(read_file(storage, "/ext/log.txt"), "abcdef");
        storage_file_free(file);
    });
}

TEST(StorageApi, DirectoryListing) {
    with_storage([](StorageService& service, Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/list"), FSE_OK);
        ASSERT_TRUE(write_file(storage, "/ext/list/a_rather_long_file_name.txt", "12345"));
        ASSERT_TRUE(write_file(storage, "/ext/list/.hidden", ""));
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/list/sub"), FSE_OK);

        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/list"));
        EXPECT_TRUE(storage_file_is_dir(dir));

        // Every entry, hidden ones included, in the volume's order.
        std::vector<std::string> names;
        std::vector<FileInfo> infos;
        // 64 bytes hold the longest name here, 27 characters plus the terminator.
        char name[64];
        FileInfo info;
        // The loop ends when a read returns false; the error then left on the handle is
        // FSE_NOT_EXIST, which marks the end of the listing.
        while(storage_dir_read(dir, &info, name, sizeof name)) {
            names.push_back(name);
            infos.push_back(info);
        }
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        ASSERT_EQ(names, (std::vector<std::string>{"a_rather_long_file_name.txt", ".hidden", "sub"}));
        // Five bytes, from the "12345" written above.
        EXPECT_EQ(infos[0].size, 5u);
        EXPECT_FALSE(file_info_is_dir(&infos[0]));
        EXPECT_TRUE(file_info_is_dir(&infos[2]));

        // Back to the start; names are cut to the buffer, and a buffer of
        // length 0 receives nothing at all.
        SAData data = {};
        // The rewind goes to the storage thread as a plain command with the handle in
        // data.file.file; its bool_value is the result.
        data.file.file = dir;
        EXPECT_TRUE(service.send(StorageCommandDirRewind, &data).bool_value);
        char small[8];
        std::memset(small, '#', sizeof small);
        EXPECT_TRUE(storage_dir_read(dir, nullptr, small, sizeof small));
        // An 8-byte buffer takes 7 characters and the terminator.
        EXPECT_STREQ(small, "a_rathe");
        char untouched[4] = {'#', '#', '#', '#'};
        // With length 0, not even a terminator is written; pointing one byte in lets the bytes on
        // both sides be checked.
        EXPECT_TRUE(storage_dir_read(dir, nullptr, untouched + 1, 0));
        EXPECT_EQ(std::string(untouched, 4), "####");
        // After the rewind the reads so far returned the first and second entries; this one
        // returns the third, sub, with info and name both null.
        EXPECT_TRUE(storage_dir_read(dir, nullptr, nullptr, 0));
        // No fourth entry exists, so the read returns false.
        EXPECT_FALSE(storage_dir_read(dir, nullptr, nullptr, 0));
        EXPECT_TRUE(storage_dir_close(dir));
        EXPECT_FALSE(storage_file_is_open(dir));

        // A missing directory.
        EXPECT_FALSE(storage_dir_open(dir, "/ext/nowhere"));
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        storage_file_free(dir);
    });
}

TEST(StorageApi, PathFunctions) {
    with_storage([](StorageService&, Storage* storage) {
        ASSERT_TRUE(write_file(storage, "/ext/file", "x"));
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/dir"));
        // simply_mkdir treats an existing directory as success, while common_mkdir reports
        // FSE_EXIST.
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/dir")); // exists: still fine
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/dir"), FSE_EXIST);
        // Directories are not made recursively: the missing parent makes this fail.
        EXPECT_FALSE(storage_simply_mkdir(storage, "/ext/a/b"));

        EXPECT_TRUE(storage_file_exists(storage, "/ext/file"));
        // file_exists is false for a directory, although stat on it succeeds, and stat accepts a
        // null info.
        EXPECT_FALSE(storage_file_exists(storage, "/ext/dir"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/none"));
        EXPECT_EQ(storage_common_stat(storage, "/ext/dir", nullptr), FSE_OK);

        ASSERT_TRUE(write_file(storage, "/ext/dir/inner", "y"));
        // Removing a non-empty directory is denied; once it is emptied it goes, and removing it
        // again reports FSE_NOT_EXIST.
        EXPECT_EQ(storage_common_remove(storage, "/ext/dir"), FSE_DENIED); // not empty
        EXPECT_EQ(storage_common_remove(storage, "/ext/dir/inner"), FSE_OK);
        EXPECT_EQ(storage_common_remove(storage, "/ext/dir"), FSE_OK);
        EXPECT_EQ(storage_common_remove(storage, "/ext/dir"), FSE_NOT_EXIST);
    });
}

TEST(StorageApi, NextFreeFilename) {
    with_storage([](StorageService&, Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/x"), FSE_OK);
        TarnString* name = tarn_string_alloc();

        // In an empty directory the base name comes back without a counter and without the
        // extension.
        storage_get_next_filename(storage, "/ext/x", "log", ".txt", name, 20);
        EXPECT_STREQ(tarn_string_get_cstr(name), "log");

        ASSERT_TRUE(write_file(storage, "/ext/x/log.txt", ""));
        ASSERT_TRUE(write_file(storage, "/ext/x/log1.txt", ""));
        // log.txt and log1.txt are taken, so the counter goes on to 2.
        storage_get_next_filename(storage, "/ext/x", "log", ".txt", name, 20);
        EXPECT_STREQ(tarn_string_get_cstr(name), "log2");

        // A name at the length limit is given back as it is.
        storage_get_next_filename(storage, "/ext/x", "log", ".txt", name, 3);
        EXPECT_STREQ(tarn_string_get_cstr(name), "log");
        tarn_string_free(name);
    });
}

// When every name is taken the search ends after the last counter instead
// of wrapping round for ever, and says that no name is free. A back end in
// which every path but one exists stands in for a folder of 65536 files.
TEST(StorageApi, NextFreeFilenameEndsAtTheLastCounter) {
    with_storage([](StorageService& service, Storage* storage) {
        StorageData* ext = service.data(ST_EXT);
        // The real table is kept so it can be restored and so the replacement's prefix can call
        // it.
        const FS_Api* real = ext->fs_api;
        // Static because the replacement functions are captureless lambdas, which cannot capture
        // locals and still convert to function pointers.
        static const FS_Api* real_api = nullptr;
        real_api = real;
        static const char* free_path = nullptr;
        static const FS_Api everything_exists = {
            .file = {},
            .dir = {},
            .common =
                {
                    .stat = [](void*, const char* path, FileInfo*) {
                        // The back end's path carries the volume's prefix.
                        const bool is_free = free_path && strlen(path) >= strlen(free_path) &&
                                             strcmp(path + strlen(path) - strlen(free_path), free_path) == 0;
                        // Every other path reports that it exists, so every other counter is
                        // taken.
                        return is_free ? FSE_NOT_EXIST : FSE_OK;
                    },
                    .remove = nullptr,
                    .mkdir = nullptr,
                    .fs_info = nullptr,
                    .equivalent_path = nullptr,
                    .real_path = nullptr,
                },
            .storage =
                {
                    .mount = nullptr,
                    .unmount = nullptr,
                    .format = nullptr,
                    .info = nullptr,
                    .prefix = [](void* ctx) { return real_api->storage.prefix(ctx); },
                },
        };
        // The ext volume now uses the replacement table until it is put back at the end of the
        // body.
        ext->fs_api = &everything_exists;
        struct Case {
            const char* free_path; // the one free path; null: none
            bool found;
            const char* name;
        };
        // With no free path the search reports none found and empties the name; otherwise it stops
        // at the one free counter, the last or the one before it.
        const Case cases[] = {
            {nullptr, false, ""},
            {"/x/log65535.txt", true, "log65535"},
            {"/x/log65534.txt", true, "log65534"},
        };
        // Starting from "stale" shows the name is overwritten even when no name is found.
        TarnString* name = tarn_string_alloc_printf("stale");
        for(const Case& c : cases) {
            // The stat replacement reads this static on each call.
            free_path = c.free_path;
            EXPECT_EQ(storage_get_next_filename(storage, "/ext/x", "log", ".txt", name, 20), c.found);
            EXPECT_STREQ(tarn_string_get_cstr(name), c.name);
        }
        tarn_string_free(name);
        // The real table is restored before the storage service is destroyed.
        ext->fs_api = real;
    });
}

TEST(StorageApi, ErrorTexts) {
    // 10 and 42 lie outside the listed codes and must both give "unknown error".
    const std::pair<int, const char*> texts[] = {
        {FSE_OK, "OK"},
        {FSE_NOT_READY, "filesystem not ready"},
        {FSE_EXIST, "file/dir already exist"},
        {FSE_NOT_EXIST, "file/dir not exist"},
        {FSE_INVALID_PARAMETER, "invalid parameter"},
        {FSE_DENIED, "access denied"},
        {FSE_INVALID_NAME, "invalid name/path"},
        {FSE_INTERNAL, "internal error"},
        {FSE_NOT_IMPLEMENTED, "function not implemented"},
        {FSE_ALREADY_OPEN, "file is already open"},
        {10, "unknown error"},
        {42, "unknown error"},
    };
    for(const auto& [value, text] : texts) {
        // Both description functions must give the same text for each code.
        EXPECT_STREQ(storage_error_get_desc((FS_Error)value), text) << value;
        EXPECT_STREQ(filesystem_api_error_get_desc((FS_Error)value), text) << value;
    }
}
