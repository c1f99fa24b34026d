// The SD card back end and the host's card model: repartitioning and
// formatting checked by fsck, volumes made by mkfs.fat / mkfs.exfat, card
// and volume information, sizes beyond 4 GiB, and card faults surfacing as
// errors.

#include "tests/storage/support/storage_harness.h"

#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"
#include "targets/include/tarn_hal_sdmmc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

using namespace storage_harness;

namespace {

constexpr uint32_t BACKUP_SECTORS = 0x80000; // 256 MiB

SAData path_data(const char* path) {
    SAData data = {};
    data.path = {path, tarn_thread_get_current_id()};
    return data;
}

FS_Error request(StorageService& service, StorageCommand command, const char* path) {
    SAData data = path_data(path);
    return service.send(command, &data).error_value;
}

FS_Error sd_info(StorageService& service, const char* path, SDInfo* info) {
    SAData data = {};
    data.sdinfo = {path, info, tarn_thread_get_current_id()};
    return service.send(StorageCommandSDInfo, &data).error_value;
}

FS_Error fs_info(StorageService& service, const char* path, uint64_t* total, uint64_t* free) {
    bool read_only = false;
    SAData data = {};
    data.cfsinfo = {path, total, free, &read_only, tarn_thread_get_current_id()};
    return service.send(StorageCommandCommonFSInfo, &data).error_value;
}

void expect_fsck_clean(const std::string& image, int partition, const char* fsck) {
    std::string output;
    EXPECT_EQ(fsck_partition(image, partition, fsck, &output), 0) << "partition " << partition << ":\n" << output;
}

} // namespace

// A 16 GiB card becomes a 256 MiB backup partition and the rest, both
// exFAT and clean; sizes past 4 GiB come out whole.
TEST(StorageExt, RepartitionsABigCard) {
    TempDir dir;
    const std::string image = dir.path("card.img");
    const uint64_t card_size = 16 * 1024 * MiB;
    run([&] {
        make_own_card(image, card_size);
        StorageService service;
        ASSERT_EQ(request(service, StorageCommandSDStatus, "/ext"), FSE_OK);

        uint64_t total = 0, free = 0;
        ASSERT_EQ(fs_info(service, "/ext/any/folder", &total, &free), FSE_OK);
        EXPECT_GT(total, card_size - 300 * MiB);
        EXPECT_LE(total, card_size - 256 * MiB);
        EXPECT_GT(free, total - 16 * MiB);
        EXPECT_LE(free, total);

        SDInfo info;
        ASSERT_EQ(sd_info(service, "/ext", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_EQ((uint64_t)info.kb_total * 1024, total / (512 * 1024) * (512 * 1024));
        EXPECT_EQ(info.kb_total % 512, 0u);
        EXPECT_EQ(info.sector_size, 512);

        ASSERT_EQ(sd_info(service, "/bkp", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_LE((uint64_t)info.kb_total * 1024, 256 * MiB);
        EXPECT_GT((uint64_t)info.kb_total * 1024, 240 * MiB);
    });

    Partition partitions[4];
    read_partitions(image, partitions);
    EXPECT_EQ(partitions[0].sectors, BACKUP_SECTORS);
    EXPECT_EQ(partitions[0].type, 0x07);
    EXPECT_EQ(partitions[1].type, 0x07);
    EXPECT_GE(partitions[1].start, partitions[0].start + partitions[0].sectors);
    EXPECT_EQ((uint64_t)partitions[1].start + partitions[1].sectors, card_size / 512);
    EXPECT_EQ(partitions[2].sectors, 0u);
    expect_fsck_clean(image, 0, "fsck.exfat -n");
    expect_fsck_clean(image, 1, "fsck.exfat -n");
}

// A card no bigger than the backup partition cannot be split; it is left
// as it was.
TEST(StorageExt, RepartitioningASmallCardFails) {
    TempDir dir;
    const std::string image = dir.path("small.img");
    run([&] {
        for(uint64_t size : {200 * MiB, 256 * MiB}) {
            SCOPED_TRACE(size);
            make_blank_image(image, size);
            insert_card(image);
            StorageService service;
            log_clear();
            EXPECT_EQ(request(service, StorageCommandSDMakePartitions, "/"), FSE_INTERNAL);
            EXPECT_NE(log_text().find("Card too small to partition"), std::string::npos) << log_text();
            // Only the whole card can be repartitioned.
            EXPECT_EQ(request(service, StorageCommandSDMakePartitions, "/ext"), FSE_INVALID_NAME);
        }
    });
    std::ifstream in(image, std::ios::binary);
    std::vector<char> sector(512);
    in.read(sector.data(), sector.size());
    EXPECT_EQ(std::count(sector.begin(), sector.end(), 0), 512);
}

TEST(StorageExt, FormatLabelsAndRemountsTheVolume) {
    TempDir dir;
    const std::string image = dir.path("card.img");
    SDFsType type = FST_UNKNOWN;
    run([&] {
        make_own_card(image, 300 * MiB);
        StorageService service;
        Storage* storage = service.storage();
        ASSERT_TRUE(write_file(storage, "/ext/old.txt", "old"));

        ASSERT_EQ(request(service, StorageCommandSDFormat, "/ext"), FSE_OK);
        EXPECT_EQ(storage_data_status(service.data(ST_EXT)), StorageStatusOK);
        EXPECT_EQ(storage_common_stat(storage, "/ext/old.txt", nullptr), FSE_NOT_EXIST);
        EXPECT_TRUE(write_file(storage, "/ext/new.txt", "new"));

        SDInfo info;
        ASSERT_EQ(sd_info(service, "/ext", &info), FSE_OK);
        // FAT keeps labels in upper case.
        EXPECT_STREQ(info.label, "VANTREE SD");
        type = info.fs_type;
        EXPECT_TRUE(type == FST_FAT16 || type == FST_FAT32) << int(type);
    });
    expect_fsck_clean(image, 1, "fsck.fat -n");
}

// An unmounted storage answers "not ready" to everything, maintenance
// included: only a mounted storage takes maintenance requests.
TEST(StorageExt, UnmountedStorageIsNotReady) {
    TempDir dir;
    run([&] {
        make_own_card(dir.path("card.img"), 300 * MiB);
        StorageService service;
        ASSERT_EQ(request(service, StorageCommandSDUnmount, "/ext"), FSE_OK);
        EXPECT_EQ(request(service, StorageCommandSDStatus, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(service.storage(), "/ext/x", nullptr), FSE_NOT_READY);
        EXPECT_EQ(request(service, StorageCommandSDMount, "/ext"), FSE_NOT_READY);
        // The backup is read-only, so it cannot be unmounted either.
        EXPECT_EQ(request(service, StorageCommandSDUnmount, "/bkp"), FSE_DENIED);
        EXPECT_EQ(request(service, StorageCommandSDStatus, "/bkp"), FSE_OK);
    });
}

// Volumes made by the usual tools: a FAT32 backup holding a file put there
// by mtools and an exFAT main volume. What we write passes fsck.
TEST(StorageExt, CardMadeByMkfsToolsIsReadAndWrittenCleanly) {
    TempDir dir;
    const std::string image = dir.path("card.img");
    const std::string payload = dir.path("fw.bin");
    std::string firmware(100000, '\0');
    for(size_t i = 0; i < firmware.size(); i++) firmware[i] = (char)(i * 7 + i / 251);
    std::ofstream(payload, std::ios::binary).write(firmware.data(), (std::streamsize)firmware.size());

    run([&] {
        make_mkfs_image(image, 400 * MiB, 256 * MiB,
                        "f() { mkfs.fat -F 32 -n VANTREE \"$1\" && mcopy -i \"$1\" '" + payload + "' ::/fw.bin; }; f",
                        "mkfs.exfat -L 'Vantree SD'");
        insert_card(image);
        StorageService service;
        Storage* storage = service.storage();
        ASSERT_EQ(request(service, StorageCommandSDStatus, "/ext"), FSE_OK);
        EXPECT_EQ(read_file(storage, "/bkp/fw.bin"), firmware);

        SDInfo info;
        ASSERT_EQ(sd_info(service, "/bkp", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_FAT32);
        EXPECT_STREQ(info.label, "VANTREE");
        EXPECT_EQ(info.kb_total % 512, 0u);
        EXPECT_LE((uint64_t)info.kb_total * 1024, 256 * MiB);
        EXPECT_LE(info.kb_free, info.kb_total);
        EXPECT_GT(info.cluster_size, 0);
        // The card's identity comes from the SD/MMC host.
        EXPECT_EQ(info.manufacturer_id, 0x5A);
        EXPECT_STREQ(info.oem_id, "VT");
        EXPECT_STREQ(info.product_name, "SIMSD");
        EXPECT_EQ(info.product_revision_major, 1);
        EXPECT_EQ(info.product_serial_number, 0x5EED0001u);
        EXPECT_EQ(info.manufacturing_month, 3);
        EXPECT_EQ(info.manufacturing_year, 2024);

        ASSERT_EQ(sd_info(service, "/ext", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_STREQ(info.label, "Vantree SD");

        // A tree of folders, many small files and a big one.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/update"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/update/resources"));
        for(int i = 0; i < 60; i++) {
            std::string path = "/ext/update/resources/file_with_a_long_name_" + std::to_string(i) + ".txt";
            ASSERT_TRUE(write_file(storage, path.c_str(), std::string(i * 37, 'a' + i % 26)));
        }
        ASSERT_TRUE(write_file(storage, "/ext/update/fw.bin", firmware + firmware + firmware));
        EXPECT_EQ(storage_common_remove(storage, "/ext/update/resources/file_with_a_long_name_7.txt"), FSE_OK);
        EXPECT_EQ(read_file(storage, "/ext/update/fw.bin"), firmware + firmware + firmware);
        EXPECT_TRUE(write_file(storage, "/data/config.json", "{\"brightness\":50}"));
    });
    expect_fsck_clean(image, 0, "fsck.fat -n");
    expect_fsck_clean(image, 1, "fsck.exfat -n");
}

// A data error or a pulled card shows up as an error of the operation that
// met it; the card is then dead, and every later request is "not ready".
TEST(StorageExt, CardFaultsSurfaceAsErrors) {
    struct Case {
        const char* name;
        bool write;
        void (*fault)();
        FS_Error error;
        const char* log;
    };
    const Case cases[] = {
        {"read error", false, [] { tarn_hal_sdmmc_host_fail_read(1); }, FSE_INTERNAL, "DMA operation error"},
        {"write error", true, [] { tarn_hal_sdmmc_host_fail_write(1); }, FSE_INTERNAL, "DMA operation error"},
        // The board has no card-detect line: a pulled card shows at the
        // first command that gets no answer.
        {"card pulled before a read", false, tarn_hal_sdmmc_host_remove, FSE_INTERNAL,
         "sdmmc_read_blocks_dma call failed"},
        {"card pulled before a write", true, tarn_hal_sdmmc_host_remove, FSE_INTERNAL,
         "sdmmc_write_blocks_dma call failed"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        run([&] {
            make_own_card(dir.path("card.img"), 300 * MiB);
            StorageService service;
            Storage* storage = service.storage();
            std::string content(256 * 1024, 'x');
            ASSERT_TRUE(write_file(storage, "/ext/data.bin", content));

            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(
                storage_file_open(file, "/ext/data.bin", c.write ? FSAM_WRITE : FSAM_READ, FSOM_OPEN_EXISTING));
            log_clear();
            c.fault();
            size_t moved =
                c.write ? storage_file_write(file, content.data(), content.size()) :
                          storage_file_read(file, content.data(), content.size());
            EXPECT_LT(moved, content.size());
            EXPECT_EQ(storage_file_get_error(file), c.error);
            EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
            EXPECT_FALSE(tarn_hal_sd_alive());

            // The handle still closes (the storage forgets it whatever the
            // card says), and the card stays unusable.
            storage_file_free(file);
            EXPECT_EQ(storage_common_stat(storage, "/ext/data.bin", nullptr), FSE_NOT_READY);
            EXPECT_FALSE(write_file(storage, "/ext/other.bin", "x"));
            EXPECT_EQ(read_file(storage, "/bkp/x"), "<filesystem not ready>");
        });
    }
}

// The SD/MMC host on a bare card: refused ranges, armed faults, removal.
TEST(SdHostModel, BlocksFaultsAndRemoval) {
    TempDir dir;
    const std::string image = dir.path("model.img");
    make_blank_image(image, 1 * MiB); // 2048 blocks
    run([&] {
        insert_card(image);
        EXPECT_FALSE(tarn_hal_sd_alive());
        ASSERT_TRUE(tarn_hal_sdmmc_init_card());
        EXPECT_TRUE(tarn_hal_sd_alive());
        TarnHalSdInfo info;
        ASSERT_TRUE(tarn_hal_sdmmc_get_card_info(&info));
        EXPECT_EQ(info.logical_block_count, 2048u);
        EXPECT_EQ(info.logical_block_size, 512u);

        std::vector<uint8_t> out(8 * 512), in(8 * 512);
        for(size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 13);
        // Odd addresses work like any other.
        ASSERT_TRUE(tarn_hal_sdmmc_write_blocks(out.data(), 2040, 8, 1000));
        ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(in.data() + 1, 2040, 1, 1000));
        EXPECT_EQ(std::memcmp(in.data() + 1, out.data(), 512), 0);
        EXPECT_TRUE(tarn_hal_sdmmc_read_blocks(nullptr, 0, 0, 1000));

        // A range past the end is refused and the card lives on.
        log_clear();
        EXPECT_FALSE(tarn_hal_sdmmc_read_blocks(in.data(), 2041, 8, 1000));
        EXPECT_NE(log_text().find("Address out of range"), std::string::npos);
        EXPECT_TRUE(tarn_hal_sd_alive());

        // The second read from now fails; the first still works.
        tarn_hal_sdmmc_host_fail_read(2);
        EXPECT_TRUE(tarn_hal_sdmmc_read_blocks(in.data(), 2040, 8, 1000));
        EXPECT_FALSE(tarn_hal_sdmmc_read_blocks(in.data(), 2040, 8, 1000));
        EXPECT_FALSE(tarn_hal_sd_alive());
        EXPECT_TRUE(tarn_hal_sdmmc_init_card());

        // Each transfer costs device time.
        uint32_t before = tick();
        for(int i = 0; i < 100; i++) ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(in.data(), 0, 8, 1000));
        EXPECT_GT(tick() - before, 10u);

        // A pulled card is lost at the next command.
        tarn_hal_sdmmc_host_remove();
        EXPECT_FALSE(tarn_hal_sdmmc_write_blocks(out.data(), 0, 1, 1000));
        EXPECT_FALSE(tarn_hal_sd_alive());
        EXPECT_FALSE(tarn_hal_sdmmc_init_card());
    });
    // What was written reached the image.
    std::ifstream file(image, std::ios::binary);
    file.seekg(2040 * 512);
    std::vector<uint8_t> back(8 * 512);
    file.read(reinterpret_cast<char*>(back.data()), (std::streamsize)back.size());
    for(size_t i = 0; i < back.size(); i++) ASSERT_EQ(back[i], (uint8_t)(i * 13)) << i;
}
