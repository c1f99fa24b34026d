// The update task's progress model (weights, groups, overall percentage,
// error texts) and the worker's resource stage, on a card image with the
// real storage thread in virtual time.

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
    std::string status;
    int stage;
    int percent;
};

std::vector<Report>* reports = nullptr;

void record_report(const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
    (void)context;
    if(reports) reports->push_back({status, (int)stage, (int)percent});
}

// A task on the card, with a recorder on its progress callback.
struct TaskFixture {
    UpdateExecutorTask* task;
    std::vector<Report> seen;

    TaskFixture() {
        task = update_executor_task_alloc();
        reports = &seen;
        update_executor_task_set_progress_callback(task, record_report, nullptr);
    }
    ~TaskFixture() {
        reports = nullptr;
        update_executor_task_free(task);
    }
    // The groups of a run and the points they weigh (as the manifest stage
    // sets them).
    void set_groups(uint8_t groups, uint32_t total) {
        task->state.groups = groups;
        task->state.total_progress_points = total;
    }
    const UpdateExecutorTaskState& state() const {
        return *update_executor_task_get_state(task);
    }
};

constexpr uint8_t kPrepare = UpdateExecutorTaskStageGroupPrepare;
constexpr uint8_t kFirmware = UpdateExecutorTaskStageGroupFirmware;
constexpr uint8_t kRadio = UpdateExecutorTaskStageGroup917Radio;
constexpr uint8_t k917 = UpdateExecutorTaskStageGroup917;
constexpr uint8_t kResources = UpdateExecutorTaskStageGroupResources;

} // namespace

TEST(UpdateTaskProgress, OverallPercentageWeighsTheStagesOfTheRun) {
    struct Case {
        uint8_t groups;
        uint32_t total;
        UpdateExecutorTaskStage stage;
        uint8_t progress;
        int overall;
    };
    const Case cases[] = {
        // 15 points of DFU check done, 5 x 50 % of flash writing: 17 of 24.
        {kPrepare | kFirmware, 24, UpdateExecutorTaskStageFlashWrite, 50, 70},
        {kPrepare | kFirmware, 24, UpdateExecutorTaskStageValidateDFUImage, 100, 62},
        // Every component: firmware and radio stack done before the application.
        {kPrepare | kFirmware | kRadio | k917 | kResources, 427, UpdateExecutorTaskStage917Write, 0, 65},
        // Stages of groups not in the run weigh nothing before the current one.
        {kPrepare | kResources, 25, UpdateExecutorTaskStageResourcesFileUnpack, 50, 64},
        {kPrepare | k917, 124, UpdateExecutorTaskStage917Install, 10, 80},
        // A stage percentage above 100 is not cut; the overall one is.
        {kPrepare | kFirmware, 24, UpdateExecutorTaskStageFlashValidate, 250, 100},
        // The manifest stage weighs nothing once the groups are known.
        {kPrepare | kFirmware, 24, UpdateExecutorTaskStageReadManifest, 100, 0},
        // Before they are known every report shows 1 %.
        {UpdateExecutorTaskStageGroupMisc, 0, UpdateExecutorTaskStageFlashWrite, 50, 1},
        {UpdateExecutorTaskStageGroupMisc, 0, UpdateExecutorTaskStageReadManifest, 0, 1},
    };
    toolbox_card::run([&](Storage*) {
        for(const Case& c : cases) {
            TaskFixture f;
            f.set_groups(c.groups, c.total);
            update_executor_task_set_progress(f.task, c.stage, c.progress);
            SCOPED_TRACE("stage " + std::to_string(c.stage) + " at " + std::to_string(c.progress));
            EXPECT_EQ(f.state().overall_progress, c.overall);
            EXPECT_EQ(f.state().stage, c.stage);
            EXPECT_STREQ(tarn_string_get_cstr(f.state().status), update_task_stage_descr[c.stage]);
            ASSERT_EQ(f.seen.size(), 1u);
            EXPECT_EQ(f.seen[0].percent, c.overall);
            EXPECT_EQ(f.seen[0].stage, c.stage);
        }
    });
}

TEST(UpdateTaskProgress, PercentagesWithinAStageKeepTheStageAndItsText) {
    toolbox_card::run([&](Storage*) {
        TaskFixture f;
        f.set_groups(kPrepare | kFirmware, 24);
        update_executor_task_set_progress(f.task, UpdateExecutorTaskStageFlashWrite, 0);
        update_executor_task_set_progress(f.task, UpdateExecutorTaskStageProgress, 50);
        EXPECT_EQ(f.state().stage, UpdateExecutorTaskStageFlashWrite);
        EXPECT_EQ(f.state().stage_progress, 50);
        EXPECT_EQ(f.state().completed_stages_points, 15u);
        ASSERT_EQ(f.seen.size(), 2u);
        EXPECT_EQ(f.seen[1].status, "Writing flash");
        EXPECT_EQ(f.seen[1].stage, UpdateExecutorTaskStageFlashWrite);
        EXPECT_EQ(f.seen[1].percent, 70);
    });
}

TEST(UpdateTaskProgress, CompletedKeepsTheLastOverallPercentage) {
    toolbox_card::run([&](Storage*) {
        TaskFixture f;
        f.set_groups(kPrepare | kResources, 25);
        update_executor_task_set_progress(f.task, UpdateExecutorTaskStageResourcesFileUnpack, 80);
        ASSERT_EQ(f.state().overall_progress, 84);
        update_executor_task_set_progress(f.task, UpdateExecutorTaskStageCompleted, 100);
        EXPECT_EQ(f.state().overall_progress, 84);
        EXPECT_EQ(f.seen.back().status, "Restarting...");
        EXPECT_EQ(f.seen.back().stage, UpdateExecutorTaskStageCompleted);
        EXPECT_EQ(f.seen.back().percent, 84);
    });
}

TEST(UpdateTaskProgress, ErrorStatusNamesTheFailureByStageAndPercentage) {
    struct Case {
        UpdateExecutorTaskStage stage;
        uint8_t progress;
        const char* status;
    };
    const Case cases[] = {
        {UpdateExecutorTaskStageReadManifest, 13, "Wrong Updater HW\n#[1-13]"},
        {UpdateExecutorTaskStageReadManifest, 20, "Manifest pointer error\n#[1-20]"},
        {UpdateExecutorTaskStageReadManifest, 60, "No DFU file\n#[1-60]"},
        {UpdateExecutorTaskStageReadManifest, 70, "No Radio file\n#[1-70]"},
        {UpdateExecutorTaskStageReadManifest, 80, "No Radio file\n#[1-80]"},
        {UpdateExecutorTaskStageReadManifest, 100, "Unknown error\n#[1-100]"},
        // 1 % lies in two rows: the first one wins.
        {UpdateExecutorTaskStageValidateDFUImage, 1, "Failed to open DFU file\n#[2-1]"},
        {UpdateExecutorTaskStageValidateDFUImage, 50, "DFU file read error\n#[2-50]"},
        {UpdateExecutorTaskStageValidateDFUImage, 98, "DFU file CRC mismatch\n#[2-98]"},
        {UpdateExecutorTaskStageFlashWrite, 40, "Flash write error\n#[3-40]"},
        {UpdateExecutorTaskStageFlashValidate, 100, "Flash compare error\n#[4-100]"},
        {UpdateExecutorTaskStage917RadioWrite, 5, "Unknown error\n#[5-5]"},
        {UpdateExecutorTaskStage917RadioWrite, 11, "Stack install: wait failed\n#[5-11]"},
        {UpdateExecutorTaskStage917RadioInstall, 10, "Failed to start C2\n#[6-10]"},
        {UpdateExecutorTaskStage917RadioInstall, 11, "Unknown error\n#[6-11]"},
        {UpdateExecutorTaskStage917Write, 0, "917 FW write: error\n#[7-0]"},
        {UpdateExecutorTaskStage917Install, 10, "917 FW write: error\n#[8-10]"},
        {UpdateExecutorTaskStage917Install, 50, "Unknown error\n#[8-50]"},
        {UpdateExecutorTaskStageResourcesFileCleanup, 30, "SD I/O error\n#[9-30]"},
        {UpdateExecutorTaskStageResourcesDirCleanup, 0, "SD I/O error\n#[10-0]"},
        {UpdateExecutorTaskStageResourcesFileUnpack, 99, "SD I/O error\n#[11-99]"},
    };
    toolbox_card::run([&](Storage*) {
        for(const Case& c : cases) {
            TaskFixture f;
            f.set_groups(kPrepare | kFirmware | kRadio | k917 | kResources, 427);
            update_executor_task_set_progress(f.task, c.stage, 0);
            update_executor_task_set_progress(f.task, UpdateExecutorTaskStageProgress, c.progress);
            uint8_t shown = f.state().overall_progress;
            update_executor_task_set_progress(f.task, UpdateExecutorTaskStageError, 0);
            EXPECT_STREQ(tarn_string_get_cstr(f.state().status), c.status);
            EXPECT_EQ(f.state().stage, UpdateExecutorTaskStageError);
            // The stage percentage and the overall one stay as they were.
            EXPECT_EQ(f.state().stage_progress, c.progress);
            ASSERT_FALSE(f.seen.empty());
            EXPECT_EQ(f.seen.back().status, c.status);
            EXPECT_EQ(f.seen.back().stage, UpdateExecutorTaskStageError);
            EXPECT_EQ(f.seen.back().percent, shown);
        }
    });
}

TEST(UpdateTaskProgress, OnlyTheFirstErrorIsReported) {
    toolbox_card::run([&](Storage*) {
        TaskFixture f;
        f.set_groups(kPrepare | kFirmware, 24);
        update_executor_task_set_progress(f.task, UpdateExecutorTaskStageFlashWrite, 30);
        update_executor_task_set_progress(f.task, UpdateExecutorTaskStageError, 0);
        size_t calls = f.seen.size();
        std::string status = tarn_string_get_cstr(f.state().status);
        update_executor_task_set_progress(f.task, UpdateExecutorTaskStageError, 0);
        EXPECT_EQ(f.seen.size(), calls);
        EXPECT_EQ(tarn_string_get_cstr(f.state().status), status);
        EXPECT_EQ(status, "Flash write error\n#[3-30]");
    });
}

TEST(UpdateTaskGroups, AComponentNeedsTheSessionsSwitchAndAFileInTheManifest) {
    struct Case {
        UpdaterSessionConfig session;
        const char* dfu;
        const char* radio;
        const char* app;
        const char* resources;
        uint8_t groups;
    };
    const UpdaterSessionConfig all = {true, true, true, true};
    const Case cases[] = {
        {all, "f.dfu", "r.rps", "a.rps", "res.tar", kPrepare | kFirmware | kRadio | k917 | kResources},
        {all, "", "", "", "", kPrepare},
        {all, "f.dfu", "", "a.rps", "", kPrepare | kFirmware | k917},
        {{false, true, true, true}, "f.dfu", "r.rps", "a.rps", "res.tar", kPrepare | kRadio | k917 | kResources},
        {{true, false, true, true}, "f.dfu", "r.rps", "a.rps", "res.tar", kPrepare | kFirmware | kRadio | kResources},
        {{true, true, false, true}, "f.dfu", "r.rps", "a.rps", "res.tar", kPrepare | kFirmware | k917 | kResources},
        {{true, true, true, false}, "f.dfu", "r.rps", "a.rps", "res.tar", kPrepare | kFirmware | kRadio | k917},
    };
    toolbox_card::run([&](Storage*) {
        for(const Case& c : cases) {
            UpdateManifest* manifest = updater_manifest_alloc();
            tarn_string_set_str(manifest->updater_dfu, c.dfu);
            tarn_string_set_str(manifest->updater_sil_radio_fw, c.radio);
            tarn_string_set_str(manifest->updater_sil_fw, c.app);
            tarn_string_set_str(manifest->updater_resources, c.resources);
            EXPECT_EQ(update_task_get_task_groups(&c.session, manifest), c.groups);
            updater_manifest_free(manifest);
        }
    });
}
