// The update executor's screens on the real GUI and display services:
// progress reports switch between the Install, Success and Fail scenes and
// refresh them in the reporting thread; Success holds the reporter for
// 1500 ms; without the asset files the placeholders show; the screens match
// their reference pictures on both displays; and a reporter that holds the
// screens' asset files open for writing never deadlocks with the GUI.

#include "applications/system/updater/update_executor/scenes/scenes.h"
#include "applications/system/updater/update_executor/update_executor.h"

#include "core/kernel.h"
#include "core/record.h"
#include "tests/gui/support/gui_harness.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

const char* const kAssets[] = {UPDATER_ASSET_INSTALL_BACK, UPDATER_ASSET_FAIL_BACK, UPDATER_ASSET_FAIL_FRONT,
                               UPDATER_ASSET_SPINNER_BACK, UPDATER_ASSET_SPINNER_FRONT};

void remove_assets() {
    for(const char* path : kAssets) ASSERT_TRUE(gui_harness::remove_file(path));
}

// Runs `body` with a fresh executor on the Install scene (its task is not
// started: the test reports progress itself).
void with_executor(const std::function<void(UpdateExecutor*)>& body) {
    gui_harness::run([&](Gui*) {
        remove_assets();
        UpdateExecutor* executor = update_executor_alloc();
        body(executor);
        update_executor_free(executor);
        gui_harness::render(50);
    });
}

uint32_t current(UpdateExecutor* executor) {
    return scene_manager_get_current_scene_id(executor->scene_manager);
}

template <typename T>
T* scene_data(UpdateExecutor* executor) {
    return static_cast<T*>(scene_manager_get_scene_data(executor->scene_manager, current(executor)));
}

void report(UpdateExecutor* executor, const std::string& status, UpdateExecutorTaskStage stage, uint8_t percent) {
    // The executor keeps the pointer: the text must outlive the report.
    static std::deque<std::string> texts;
    texts.push_back(status);
    update_executor_task_on_progress(texts.back().c_str(), stage, percent, executor);
}

TEST(UpdateExecutorScenes, ReportsSwitchAndRefreshTheScenes) {
    struct Step {
        const char* status;
        UpdateExecutorTaskStage stage;
        uint8_t percent;
        UpdateExecutorSceneId scene;
        const char* back_percent; // Install only
        const char* front_percent;
        const char* extras;
        bool rebuilt;
    };
    const Step steps[] = {
        {"Reading manifest", UpdateExecutorTaskStageReadManifest, 0, UpdateExecutorSceneIdInstall, "(0%)", "0%",
         "Reading manifest", false},
        {"Writing flash", UpdateExecutorTaskStageFlashWrite, 42, UpdateExecutorSceneIdInstall, "(42%)", "42%",
         "Writing flash", false},
        {"Writing flash", UpdateExecutorTaskStageProgress, 43, UpdateExecutorSceneIdInstall, "(43%)", "43%",
         "Writing flash", false},
        {"Flash write failed\n#[3-50]", UpdateExecutorTaskStageError, 43, UpdateExecutorSceneIdFail, nullptr,
         nullptr, "Flash write failed\n#[3-50]", true},
        {"Other failure\n#[3-50]", UpdateExecutorTaskStageError, 43, UpdateExecutorSceneIdFail, nullptr, nullptr,
         "Other failure\n#[3-50]", false},
    };
    with_executor([&](UpdateExecutor* executor) {
        gui_lock(executor->gui);
        InstallScene* install = scene_data<InstallScene>(executor);
        EXPECT_STREQ(label_get_text(install->back_status_percent_label), "");
        EXPECT_STREQ(label_get_text(install->front_status_percent_label), "");
        EXPECT_STREQ(label_get_text(install->back_extras_label), "");
        gui_unlock(executor->gui);
        const void* previous_flex = install->back_flex;
        for(const Step& s : steps) {
            SCOPED_TRACE(s.status);
            report(executor, s.status, s.stage, s.percent);
            ASSERT_EQ(current(executor), (uint32_t)s.scene);
            gui_lock(executor->gui);
            const void* flex = nullptr;
            if(s.scene == UpdateExecutorSceneIdInstall) {
                InstallScene* scene = scene_data<InstallScene>(executor);
                EXPECT_STREQ(label_get_text(scene->back_status_percent_label), s.back_percent);
                EXPECT_STREQ(label_get_text(scene->front_status_percent_label), s.front_percent);
                EXPECT_STREQ(label_get_text(scene->back_extras_label), s.extras);
                lv_obj_t* fill = lv_obj_get_child(&progress_bar_get_base(scene->back_progress_bar)->base, 0);
                lv_obj_update_layout(fill);
                EXPECT_EQ(lv_obj_get_style_width(fill, LV_PART_MAIN), LV_PCT(s.percent));
                flex = scene->back_flex;
            } else {
                FailScene* scene = scene_data<FailScene>(executor);
                EXPECT_STREQ(label_get_text(scene->back_extras_label), s.extras);
                flex = scene->back_flex;
            }
            gui_unlock(executor->gui);
            // A new scene builds new widgets (the heap may hand out the same
            // address again); the same scene keeps its own.
            if(!s.rebuilt) EXPECT_EQ(flex, previous_flex);
            previous_flex = flex;
        }
    });
}

TEST(UpdateExecutorScenes, SuccessHoldsTheReporterForItsScreen) {
    with_executor([&](UpdateExecutor* executor) {
        report(executor, "Reading manifest", UpdateExecutorTaskStageReadManifest, 10);
        const uint32_t frames_before = gui_harness::front_frames();
        const uint32_t start = tarn_get_tick();
        report(executor, "Completed", UpdateExecutorTaskStageCompleted, 100);
        const uint32_t held = tarn_get_tick() - start;
        EXPECT_EQ(current(executor), (uint32_t)UpdateExecutorSceneIdSuccess);
        EXPECT_GE(held, (uint32_t)UPDATER_SUCCESS_HOLD_MS);
        EXPECT_LT(held, (uint32_t)UPDATER_SUCCESS_HOLD_MS + 100);
        // The GUI drew the new screen while the reporter waited.
        EXPECT_GT(gui_harness::front_frames(), frames_before);
    });
}

// The image (or the animated image's canvas) inside a widget: its size.
lv_point_t picture_size(Widget* widget) {
    lv_obj_t* inner = lv_obj_get_child(&widget->base, 0);
    lv_obj_update_layout(inner);
    return {lv_obj_get_width(inner), lv_obj_get_height(inner)};
}

TEST(UpdateExecutorScenes, MissingAssetsShowThePlaceholders) {
    with_executor([&](UpdateExecutor* executor) {
        const auto icon_of = [](FlexLayout* flex, int row) {
            Widget* line = reinterpret_cast<Widget*>(lv_obj_get_child(&flex_layout_get_base(flex)->base, row));
            return reinterpret_cast<Widget*>(lv_obj_get_child(&line->base, 0));
        };
        gui_lock(executor->gui);
        lv_point_t size = picture_size(icon_of(scene_data<InstallScene>(executor)->back_flex, 0));
        EXPECT_EQ(size.x, 9);
        EXPECT_EQ(size.y, 9);
        gui_unlock(executor->gui);

        report(executor, "Failed\n#[1-0]", UpdateExecutorTaskStageError, 0);
        gui_lock(executor->gui);
        FailScene* fail = scene_data<FailScene>(executor);
        size = picture_size(icon_of(fail->back_flex, 0));
        EXPECT_EQ(size.x, 9);
        Widget* front_icon =
            reinterpret_cast<Widget*>(lv_obj_get_child(&flex_layout_get_base(fail->front_flex)->base, 0));
        EXPECT_EQ(picture_size(front_icon).x, 9);
        gui_unlock(executor->gui);
    });
}

// The screens as the panels show them, against their references.
TEST(UpdateExecutorScenes, ScreensMatchTheirReferencePictures) {
    struct Shot {
        const char* name;
        const char* status;
        UpdateExecutorTaskStage stage;
        uint8_t percent;
    };
    const Shot shots[] = {
        {"install_0", "Reading manifest", UpdateExecutorTaskStageReadManifest, 0},
        {"install_57", "Writing SiWx917 radio firmware", UpdateExecutorTaskStage917RadioWrite, 57},
        {"fail", "SiWx917 radio firmware write failed\n#[5-30]", UpdateExecutorTaskStageError, 57},
        {"success", "Completed", UpdateExecutorTaskStageCompleted, 100},
    };
    for(const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        with_executor([&](UpdateExecutor* executor) {
            if(shot.stage >= UpdateExecutorTaskStageCompleted) {
                report(executor, "Writing flash", UpdateExecutorTaskStageFlashWrite, 20);
            }
            report(executor, shot.status, shot.stage, shot.percent);
            gui_harness::render(200);
            EXPECT_TRUE(gui_harness::matches_reference(gui_harness::back_picture(),
                                                       std::string("updater_") + shot.name + "_back"));
            EXPECT_TRUE(gui_harness::matches_reference(gui_harness::front_picture(),
                                                       std::string("updater_") + shot.name + "_front"));
        });
    }
}

// The worker reports progress while it holds resource files open for
// writing (unpacking reports every block). If the GUI thread ever opened
// such a file while the worker waited for the GUI lock, neither would go
// on. The screens' files are opened only in the reporting thread, under
// the lock (the storage refuses a thread its own file at once), and the GUI
// thread only reads from handles it already holds.
TEST(UpdateExecutorScenes, AReporterHoldingTheAssetsForWritingNeverDeadlocksWithTheGui) {
    with_executor([&](UpdateExecutor* executor) {
        Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets/updater"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets/updater/images"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets/updater/animations"));
        volatile bool done = false;
        volatile uint32_t frames_meanwhile = 0;
        {
            storage_harness::Spawned worker("UpdateWorker", "update_executor", [&] {
                std::vector<File*> files;
                for(const char* path : kAssets) {
                    File* file = storage_file_alloc(storage);
                    EXPECT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
                    EXPECT_EQ(storage_file_write(file, "partial", 7), 7u);
                    files.push_back(file);
                }
                const uint32_t frames_before = gui_harness::front_frames();
                for(uint8_t percent = 0; percent < 60; percent += 3) {
                    report(executor, "Unpacking resources", UpdateExecutorTaskStageResourcesFileUnpack, percent);
                    tarn_delay_ms(10);
                }
                report(executor, "Resources failed\n#[11-60]", UpdateExecutorTaskStageError, 60);
                report(executor, "Completed", UpdateExecutorTaskStageCompleted, 100);
                frames_meanwhile = gui_harness::front_frames() - frames_before;
                for(File* file : files) {
                    EXPECT_TRUE(storage_file_close(file));
                    storage_file_free(file);
                }
                done = true;
            });
            // Far more than the reports need (about 2 s with the Success hold).
            for(int i = 0; i < 100 && !done; i++) gui_harness::render(100);
            ASSERT_TRUE(done) << "the reporter is stuck";
            worker.join();
        }
        EXPECT_GT(frames_meanwhile, 5u) << "the GUI kept rendering";
        EXPECT_EQ(current(executor), (uint32_t)UpdateExecutorSceneIdSuccess);
        tarn_record_close(RECORD_STORAGE);
        remove_assets();
    });
}

} // namespace
