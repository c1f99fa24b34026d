// Start-up of the storage: which volumes end up mounted for a good card, a
// card with an oversized first partition, a blank card and no card, and
// what the service logs on the way.

#include "tests/storage/support/storage_harness.h"

#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"

#include <gtest/gtest.h>

using namespace storage_harness;

namespace {

// The status of both storages as the path requests see them.
struct Outcome {
    FS_Error bkp;
    FS_Error ext;
};

Outcome sd_status(StorageService& service) {
    SAData data = {};
    data.path.thread_id = tarn_thread_get_current_id();
    data.path.path = "/bkp";
    FS_Error bkp = service.send(StorageCommandSDStatus, &data).error_value;
    data.path.path = "/ext";
    FS_Error ext = service.send(StorageCommandSDStatus, &data).error_value;
    return {bkp, ext};
}

} // namespace

TEST(StorageStartup, OwnCardMountsBothVolumesAndLocksTheBackup) {
    TempDir dir;
    run([&] {
        make_own_card(dir.path("card.img"), 320 * MiB);
        log_clear();
        StorageService service;
        Outcome outcome = sd_status(service);
        EXPECT_EQ(outcome.bkp, FSE_OK);
        EXPECT_EQ(outcome.ext, FSE_OK);
        EXPECT_TRUE(storage_is_read_only(service.data(ST_BKP)));
        EXPECT_FALSE(storage_is_read_only(service.data(ST_EXT)));
        // No error line from the storage on a good card.
        EXPECT_EQ(log_text().find("[Storage]"), std::string::npos) << log_text();

        Storage* storage = service.storage();
        EXPECT_TRUE(write_file(storage, "/ext/hello.txt", "hello"));
        EXPECT_EQ(read_file(storage, "/ext/hello.txt"), "hello");
    });
}

TEST(StorageStartup, StartUpOutcomes) {
    struct Case {
        const char* name;
        // Prepares the slot; runs in a runtime thread.
        std::function<void(const TempDir&)> card;
        FS_Error bkp;
        FS_Error ext;
        const char* log;
    };
    const Case cases[] = {
        {"no card",
         [](const TempDir&) { tarn_hal_sdmmc_host_remove(); },
         FSE_NOT_READY,
         FSE_NOT_READY,
         "Storage bsp init failed: 1"},
        {"blank card",
         [](const TempDir& dir) {
             make_blank_image(dir.path("blank.img"), 64 * MiB);
             insert_card(dir.path("blank.img"));
         },
         FSE_NOT_READY,
         FSE_NOT_READY,
         "Backup mount failed: not ready"},
        // Old layouts with a big backup volume: neither volume is used. The
        // second one only passes a 32-bit size computation, which wraps at
        // 4 GiB.
        {"600 MiB first partition",
         [](const TempDir& dir) {
             make_mkfs_image(dir.path("old.img"), 1024 * MiB, 600 * MiB, "mkfs.exfat", "mkfs.exfat");
             insert_card(dir.path("old.img"));
         },
         FSE_NOT_READY,
         FSE_NOT_READY,
         "Backup partition is too big, probably old partition table, size: 5"},
        {"4.1 GiB first partition",
         [](const TempDir& dir) {
             make_mkfs_image(dir.path("old.img"), 4400 * MiB, 4200 * MiB, "mkfs.exfat", "mkfs.exfat");
             insert_card(dir.path("old.img"));
         },
         FSE_NOT_READY,
         FSE_NOT_READY,
         "Backup partition is too big, probably old partition table, size: 41"},
        // A second partition without a file system: the backup is still
        // mounted and locked.
        {"main volume unformatted",
         [](const TempDir& dir) {
             make_mkfs_image(dir.path("half.img"), 300 * MiB, 256 * MiB, "mkfs.exfat", "true");
             insert_card(dir.path("half.img"));
         },
         FSE_OK,
         FSE_NOT_READY,
         "External mount failed: not ready"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        run([&] {
            c.card(dir);
            log_clear();
            StorageService service;
            Outcome outcome = sd_status(service);
            EXPECT_EQ(outcome.bkp, c.bkp);
            EXPECT_EQ(outcome.ext, c.ext);
            EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();

            // Every request for an unmounted volume is answered "not ready".
            Storage* storage = service.storage();
            if(c.ext != FSE_OK) {
                EXPECT_EQ(storage_common_stat(storage, "/ext/x", nullptr), FSE_NOT_READY);
                EXPECT_EQ(storage_common_mkdir(storage, "/data"), FSE_NOT_READY);
                File* file = storage_file_alloc(storage);
                EXPECT_FALSE(storage_file_open(file, "/ext/x", FSAM_WRITE, FSOM_CREATE_ALWAYS));
                EXPECT_EQ(storage_file_get_error(file), FSE_NOT_READY);
                storage_file_free(file);
            }
        });
    }
}

// The backup volume may be up to 513 MiB less one byte.
TEST(StorageStartup, BackupSizeLimitIs513MiB) {
    TempDir dir;
    run([&] {
        for(uint64_t size : {480 * MiB, 520 * MiB}) {
            SCOPED_TRACE(size);
            make_mkfs_image(dir.path("card.img"), 1024 * MiB, size, "mkfs.exfat", "mkfs.exfat");
            insert_card(dir.path("card.img"));
            StorageService service;
            uint64_t total = 0;
            bool read_only = false;
            SAData data = {};
            data.cfsinfo.fs_path = "/bkp";
            data.cfsinfo.total_space = &total;
            data.cfsinfo.is_read_only = &read_only;
            FS_Error error = service.send(StorageCommandCommonFSInfo, &data).error_value;
            if(size < 513 * MiB) {
                EXPECT_EQ(error, FSE_OK);
                EXPECT_TRUE(read_only);
                EXPECT_GT(total, 400 * MiB);
                EXPECT_LE(total, size);
            } else {
                EXPECT_EQ(error, FSE_NOT_READY);
            }
        }
    });
}
