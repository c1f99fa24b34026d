// The worker's resource stage on a card image with the real storage thread:
// removal of what the old resource manifest lists, and the unpacking of a
// new archive with its progress.

#include "applications/system/updater/update_executor/update_executor_task.h"
#include "applications/system/updater/update_executor/worker/update_executor_task_worker.h"
#include "tests/storage/support/storage_harness.h"
#include "tests/toolbox/support/toolbox_card.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Report {
    int stage;
    int stage_progress;
};

std::vector<Report>* reports = nullptr;
UpdateExecutorTask* reporting_task = nullptr;

void record_report(const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
    (void)status;
    (void)stage;
    (void)percent;
    (void)context;
    if(reports) reports->push_back({(int)reporting_task->state.stage, (int)reporting_task->state.stage_progress});
}

struct TaskFixture {
    UpdateExecutorTask* task;
    std::vector<Report> seen;

    TaskFixture() {
        task = update_executor_task_alloc();
        reports = &seen;
        reporting_task = task;
        update_executor_task_set_progress_callback(task, record_report, nullptr);
        task->state.groups = UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupResources;
        task->state.total_progress_points = 25;
    }
    ~TaskFixture() {
        reports = nullptr;
        update_executor_task_free(task);
    }
    void set_archive(const char* path) {
        tarn_string_set_str(update_config_get_manifest(task->config)->updater_resources, path);
    }
    // Stage percentages reported within `stage`, in order.
    std::vector<int> progress_in(int stage) const {
        std::vector<int> out;
        for(const Report& r : seen) {
            if(r.stage == stage) out.push_back(r.stage_progress);
        }
        return out;
    }
};

const std::string kHash = "0123456789abcdef0123456789ABCDEF";

std::string file_line(const std::string& name) {
    return "F:" + kHash + ":1:" + name + "\n";
}

void mkdirs(Storage* storage, const std::vector<std::string>& dirs) {
    for(const std::string& d : dirs) ASSERT_TRUE(storage_simply_mkdir(storage, d.c_str())) << d;
}

void put_files(Storage* storage, const std::vector<std::string>& files) {
    for(const std::string& f : files) ASSERT_TRUE(toolbox_card::write_file(storage, f.c_str(), "x")) << f;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for(size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(UpdateTaskCleanup, RemovesListedFilesThenFoldersInnerFirst) {
    toolbox_card::run([&](Storage* storage) {
        mkdirs(storage, {"/ext/old", "/ext/old/inner", "/ext/old/kept", "/ext/other"});
        put_files(storage, {"/ext/old/a.png", "/ext/old/b.png", "/ext/old/inner/c.png", "/ext/old/kept/mine.txt",
                            "/ext/other/d.txt"});
        // Nine file lines (one already gone), listed folders before their
        // contents as the packer writes them; mine.txt is not listed, so its
        // folder stays.
        std::string manifest = "V:1\nT:1700000000\nD:old\nD:old/inner\nD:old/kept\n";
        for(const char* name : {"old/a.png", "old/b.png", "old/inner/c.png", "old/gone.png", "old/x1", "old/x2",
                                "old/x3", "old/x4", "old/x5"}) {
            manifest += file_line(name);
        }
        ASSERT_TRUE(toolbox_card::write_file(storage, "/ext/Manifest", manifest));
        storage_harness::log_clear();

        TaskFixture f;
        update_task_cleanup_resources(f.task);

        for(const char* gone : {"/ext/old/a.png", "/ext/old/b.png", "/ext/old/inner/c.png", "/ext/old/inner"}) {
            EXPECT_FALSE(toolbox_card::exists(storage, gone)) << gone;
        }
        for(const char* kept : {"/ext/old", "/ext/old/kept", "/ext/old/kept/mine.txt", "/ext/other/d.txt",
                                "/ext/Manifest"}) {
            EXPECT_TRUE(toolbox_card::exists(storage, kept)) << kept;
        }
        // Divisor 10 for nine files; folders: 3 listed, divisor 4, met
        // backwards (kept, inner, old).
        EXPECT_EQ(f.progress_in(UpdateExecutorTaskStageResourcesFileCleanup),
                  (std::vector<int>{0, 0, 10, 20, 30, 40, 50, 60, 70, 80}));
        EXPECT_EQ(f.progress_in(UpdateExecutorTaskStageResourcesDirCleanup), (std::vector<int>{0, 0, 25, 50}));
        std::string log = storage_harness::log_text();
        EXPECT_NE(log.find("/ext/old/gone.png remove failed, cause " +
                           std::string(storage_error_get_desc(FSE_NOT_EXIST))),
                  std::string::npos)
            << log;
        // The folders that still hold unlisted files stay, with an error line.
        EXPECT_NE(log.find("/ext/old/kept remove failed"), std::string::npos) << log;
        EXPECT_NE(log.find("/ext/old remove failed"), std::string::npos) << log;
        ASSERT_EQ(storage_common_remove(storage, "/ext/Manifest"), FSE_OK);
    });
}

TEST(UpdateTaskCleanup, NamesThatLeaveTheListedPathsAreSkipped) {
    toolbox_card::run([&](Storage* storage) {
        mkdirs(storage, {"/ext/safe", "/ext/safe/sub", "/ext/precious"});
        put_files(storage, {"/ext/safe/sub/f.txt", "/ext/precious/p.txt"});
        // A damaged manifest: empty names would be /ext itself, dot
        // components climb out of what is listed.
        std::string manifest = "D:safe\nD:safe/sub\n" + file_line("safe/sub/f.txt") + file_line("../precious/p.txt") +
                               file_line("safe/./sub/../../precious/p.txt") + file_line("/") + "D:\nD: / \nD:.\n" +
                               "D:safe/sub/..\nD:..\nD:precious/.\n";
        ASSERT_TRUE(toolbox_card::write_file(storage, "/ext/Manifest", manifest));
        storage_harness::log_clear();

        TaskFixture f;
        update_task_cleanup_resources(f.task);

        EXPECT_FALSE(toolbox_card::exists(storage, "/ext/safe"));
        EXPECT_TRUE(toolbox_card::exists(storage, "/ext/precious/p.txt"));
        EXPECT_TRUE(toolbox_card::exists(storage, "/ext/Manifest"));
        std::string log = storage_harness::log_text();
        for(const char* name : {"'../precious/p.txt'", "'safe/./sub/../../precious/p.txt'", "'/'", "''", "' /'",
                                "'.'", "'safe/sub/..'", "'..'", "'precious/.'"}) {
            EXPECT_EQ(count(log, std::string("Skipping ") + name), 1u) << name << "\n" << log;
        }
        // Nothing skipped reached the storage.
        EXPECT_EQ(log.find("remove failed"), std::string::npos) << log;
        ASSERT_EQ(storage_common_remove(storage, "/ext/Manifest"), FSE_OK);
    });
}

TEST(UpdateTaskResources, AnArchiveThatCannotBeOpenedRemovesNothing) {
    toolbox_card::run([&](Storage* storage) {
        mkdirs(storage, {"/ext/prev"});
        put_files(storage, {"/ext/prev/one.txt"});
        ASSERT_TRUE(toolbox_card::write_file(storage, "/ext/Manifest", "D:prev\n" + file_line("prev/one.txt")));
        TaskFixture f;
        f.set_archive("/ext/update/missing/resources.tar");
        EXPECT_FALSE(update_task_handle_resources(f.task));
        EXPECT_TRUE(toolbox_card::exists(storage, "/ext/prev/one.txt"));
        EXPECT_TRUE(f.progress_in(UpdateExecutorTaskStageResourcesFileCleanup).empty());
        ASSERT_EQ(storage_common_remove(storage, "/ext/Manifest"), FSE_OK);
    });
}

// 100 times the archive position no longer fits 32 bits past 21 MB; the
// progress must still run from 0 to 100 without a jump.
TEST(UpdateTaskResources, UnpackProgressOfALargeArchiveStaysWithinAHundred) {
    storage_harness::TempDir dir;
    std::string root = dir.path("res");
    std::string archive = dir.path("big.tar");
    std::string command = "mkdir -p '" + root + "/big' && head -c 24000000 /dev/zero > '" + root +
                          "/big/blob.bin' && echo tail > '" + root + "/big/zz_last.txt' && tar --format=ustar --no-recursion -C '" +
                          root + "' -cf '" + archive + "' big big/blob.bin big/zz_last.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string tar = slurp(archive);
    ASSERT_GT(tar.size(), 24000000u);

    toolbox_card::run([&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/update"));
        ASSERT_TRUE(toolbox_card::write_file(storage, "/ext/update/big.tar", tar));
        TaskFixture f;
        f.set_archive("/ext/update/big.tar");
        ASSERT_TRUE(update_task_handle_resources(f.task));
        EXPECT_EQ(toolbox_card::read_file(storage, "/ext/big/zz_last.txt"), "tail\n");

        std::vector<int> unpack = f.progress_in(UpdateExecutorTaskStageResourcesFileUnpack);
        ASSERT_EQ(unpack.size(), 4u); // the stage, then one report per entry
        for(size_t i = 1; i < unpack.size(); i++) {
            EXPECT_GE(unpack[i], unpack[i - 1]);
            EXPECT_LE(unpack[i], 100);
        }
        // The last entry's header lies past the big file.
        EXPECT_GE(unpack.back(), 99);
        ASSERT_EQ(storage_common_remove(storage, "/ext/big/blob.bin"), FSE_OK);
        ASSERT_EQ(storage_common_remove(storage, "/ext/update/big.tar"), FSE_OK);
    });
}
