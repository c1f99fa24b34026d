// The storage service as the service table starts it: it publishes the
// record "storage" once the volumes are up, and clients that open the
// record early wait for it. The service never stops, so this program holds
// this one test.

#include "tests/storage/support/storage_harness.h"

#include "core/record.h"

#include <gtest/gtest.h>

using namespace storage_harness;

TEST(StorageSrv, PublishesTheRecordAndServesClients) {
    TempDir dir;
    run([&] {
        make_own_card(dir.path("card.img"), 300 * MiB);

        // A client that comes first waits for the record.
        Storage* seen_by_client = nullptr;
        std::string content;
        Spawned client("Gui", "gui", [&] {
            Storage* storage = (Storage*)tarn_record_open(RECORD_STORAGE);
            seen_by_client = storage;
            EXPECT_TRUE(write_file(storage, "/data/config.json", "{\"brightness\":40}"));
            content = read_file(storage, "/ext/apps_data/gui/config.json");
            tarn_record_close(RECORD_STORAGE);
        });
        sleep_ms(10);
        EXPECT_FALSE(client.finished());

        TarnThread* service = tarn_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        tarn_thread_set_appid(service, "storage");
        tarn_thread_start(service);
        client.join();

        EXPECT_NE(seen_by_client, nullptr);
        EXPECT_EQ(content, "{\"brightness\":40}");
        Storage* storage = (Storage*)tarn_record_open(RECORD_STORAGE);
        EXPECT_EQ(storage, seen_by_client);
        FileInfo info = {};
        EXPECT_EQ(storage_common_stat(storage, "/bkp", &info), FSE_INVALID_NAME); // the root has no entry
        File* file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(file, "/bkp/x", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_free(file);
        tarn_record_close(RECORD_STORAGE);
    });
}
