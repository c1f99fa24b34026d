// The graphics library's port: the file-system driver on the storage API
// (drive letters, seeks, reads at the end and reads that fail) and the OS
// layer's thread signals, mutexes and threads.

#include "lib/lvgl_addons/fs/lv_fs.h"
#include "lib/lvgl_addons/osal/lv_tarn.h"

#include "core/thread.h"
#include "tests/core/support/crash_capture.h"
#include "tests/gui/support/gui_harness.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <string>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

// Ten bytes long; the expected positions in the seek cases depend on this length.
const std::string kContent = "0123456789";

// The file is written before the GUI lock is taken, and `body` runs with the lock held.
void with_file(const std::function<void(Gui*)>& body) {
    gui_harness::run([&](Gui* gui) {
        ASSERT_TRUE(gui_harness::write_file("/ext/port_file.txt", kContent));
        gui_lock(gui);
        body(gui);
        gui_unlock(gui);
    });
}

// Only success is compared exactly; for the failing paths the result must just not be OK, so their
// listed codes are not checked.
TEST(LvglPort, PathsWithAndWithoutTheDefaultLetterOpenTheSameFile) {
    struct Case {
        const char* path;
        lv_fs_res_t result;
    };
    const Case cases[] = {
        {"/ext/port_file.txt", LV_FS_RES_OK},
        {"C:/ext/port_file.txt", LV_FS_RES_OK},
        {"D:/ext/port_file.txt", LV_FS_RES_NOT_EX},
        {"/ext/no_such_file.txt", LV_FS_RES_UNKNOWN},
    };
    with_file([&](Gui*) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.path);
            lv_fs_file_t file;
            const lv_fs_res_t res = lv_fs_open(&file, c.path, LV_FS_MODE_RD);
            if(c.result == LV_FS_RES_OK) {
                ASSERT_EQ(res, LV_FS_RES_OK);
                // 16 bytes is more than the file holds, so one read returns all of it and `read`
                // gives the length.
                char buf[16] = {};
                uint32_t read = 0;
                EXPECT_EQ(lv_fs_read(&file, buf, sizeof(buf), &read), LV_FS_RES_OK);
                EXPECT_EQ(std::string(buf, read), kContent);
                EXPECT_EQ(lv_fs_close(&file), LV_FS_RES_OK);
            } else {
                EXPECT_NE(res, LV_FS_RES_OK);
            }
        }
    });
}

TEST(LvglPort, SeeksFromEveryOrigin) {
    struct Case {
        uint32_t start;
        uint32_t pos;
        lv_fs_whence_t whence;
        uint32_t at;
    };
    // SEEK_END moves back from the end: with pos 3 and a 10-byte file the result is 7. A pos of
    // 11, past the start, ends at 0. SEEK_CUR adds to the start position (3 + 4 = 7).
    const Case cases[] = {
        {0, 4, LV_FS_SEEK_SET, 4},  {3, 4, LV_FS_SEEK_CUR, 7},  {0, 3, LV_FS_SEEK_END, 7},
        {5, 0, LV_FS_SEEK_END, 10}, {5, 11, LV_FS_SEEK_END, 0}, // further back than the file: its start
    };
    with_file([&](Gui*) {
        for(const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.pos) + " " + std::to_string(c.whence));
            lv_fs_file_t file;
            ASSERT_EQ(lv_fs_open(&file, "/ext/port_file.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
            ASSERT_EQ(lv_fs_seek(&file, c.start, LV_FS_SEEK_SET), LV_FS_RES_OK);
            EXPECT_EQ(lv_fs_seek(&file, c.pos, c.whence), LV_FS_RES_OK);
            // Starts at 99 so that a tell which leaves it unchanged fails the check.
            uint32_t at = 99;
            EXPECT_EQ(lv_fs_tell(&file, &at), LV_FS_RES_OK);
            EXPECT_EQ(at, c.at);
            lv_fs_close(&file);
        }
    });
}

TEST(LvglPort, ReadsAtTheEndAreEmptyAndFailedReadsAreErrors) {
    with_file([&](Gui*) {
        lv_fs_file_t file;
        ASSERT_EQ(lv_fs_open(&file, "/ext/port_file.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
        // Placed at byte 10. A read there succeeds with 0 bytes rather than failing.
        ASSERT_EQ(lv_fs_seek(&file, 0, LV_FS_SEEK_END), LV_FS_RES_OK);
        char buf[4];
        uint32_t read = 99;
        EXPECT_EQ(lv_fs_read(&file, buf, sizeof(buf), &read), LV_FS_RES_OK);
        EXPECT_EQ(read, 0u);
        lv_fs_close(&file);

        // A handle that may only write cannot be read: the storage refuses
        // it, and the driver says so instead of passing off a short count.
        Storage* storage = static_cast<Storage*>(lv_storage_fs_driver.user_data);
        File* write_only = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(write_only, "/ext/port_file.txt", FSAM_WRITE, FSOM_OPEN_EXISTING));
        // Reset to 99 so the check proves the driver writes 0 on failure.
        read = 99;
        EXPECT_EQ(lv_storage_fs_driver.read_cb(&lv_storage_fs_driver, write_only, buf, sizeof(buf), &read),
                  LV_FS_RES_HW_ERR);
        EXPECT_EQ(read, 0u);
        storage_file_close(write_only);
        storage_file_free(write_only);
    });
}

TEST(LvglPort, DirectoriesAreListed) {
    with_file([&](Gui*) {
        lv_fs_dir_t dir;
        ASSERT_EQ(lv_fs_dir_open(&dir, "/ext"), LV_FS_RES_OK);
        bool found = false;
        char name[64];
        // The listing ends on an error or on an empty name, which is what the driver returns after
        // the last entry.
        while(lv_fs_dir_read(&dir, name, sizeof(name)) == LV_FS_RES_OK && name[0]) {
            found |= std::string(name) == "port_file.txt";
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(lv_fs_dir_close(&dir), LV_FS_RES_OK);
    });
}

TEST(LvglPort, ASignalBeforeTheWaitIsKept) {
    storage_harness::run([] {
        // Static so that the captureless thread lambda below can use it.
        static lv_thread_sync_t sync;
        ASSERT_EQ(lv_thread_sync_init(&sync), LV_RESULT_OK);
        // Pending: the wait returns at once.
        EXPECT_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
        const uint32_t start = storage_harness::tick();
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        // An unchanged tick shows that the pending signal let the wait return without blocking.
        EXPECT_EQ(storage_harness::tick(), start);
        // Not pending: the wait lasts until another thread signals.
        static uint32_t signalled_at = 0;
        storage_harness::Spawned signaller("Signaller", "test", [] {
            storage_harness::sleep_ms(30);
            signalled_at = storage_harness::tick();
            lv_thread_sync_signal(&sync);
        });
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        EXPECT_GE(storage_harness::tick(), signalled_at);
        // The wait covered the signaller's 30 ms sleep.
        EXPECT_GE(storage_harness::tick() - start, 30u);
        // Joined before the delete so the signaller has finished with `sync`.
        signaller.join();
        EXPECT_EQ(lv_thread_sync_delete(&sync), LV_RESULT_OK);
    });
}

TEST(LvglPort, ThreadsRunTheirBodyAndMutexesLock) {
    storage_harness::run([] {
        // Static so that both the captureless thread body and its data pointer stay valid after
        // this scope; volatile because another thread writes the value.
        static volatile int ran = 0;
        static lv_thread_t thread;
        static int seven = 7;
        ASSERT_EQ(lv_thread_init(
                      &thread, "LvTest", LV_THREAD_PRIO_LOW,
                      [](void* data) {
                          ran = *static_cast<int*>(data);
                      },
                      2048, &seven),
                  LV_RESULT_OK);
        // Polls for up to about 100 ms for the thread to run.
        for(int i = 0; i < 100 && !ran; i++) storage_harness::sleep_ms(1);
        EXPECT_EQ(ran, 7);

        lv_mutex_t mutex;
        ASSERT_EQ(lv_mutex_init(&mutex), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_lock(&mutex), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
    });
}

TEST(LvglPortDeathTest, ThreadsAreNeverDeleted) {
    lv_thread_t thread = {};
    // A zeroed handle is enough, since deleting any thread must end the process with the crash
    // exit status.
    EXPECT_EXIT(lv_thread_delete(&thread), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS),
                "");
}

} // namespace
