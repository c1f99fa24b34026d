#include "applications/system/updater/update_executor/update_executor.h"

#include "applications/system/updater/update_executor/scenes/scenes.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/string.h"

namespace {

constexpr const char* TAG = "UpdateExecutor";

UpdateExecutorSceneId scene_for_stage(UpdateExecutorTaskStage stage) {
    if(stage == UpdateExecutorTaskStageCompleted) return UpdateExecutorSceneIdSuccess;
    if(stage > UpdateExecutorTaskStageCompleted) return UpdateExecutorSceneIdFail;
    return UpdateExecutorSceneIdInstall;
}

void log_report(const char* status, UpdateExecutorTaskStage stage, uint8_t percent) {
    // An error status holds a line break before its "#[stage-percent]"
    // line; the log shows both lines on one.
    TarnString* shown = tarn_string_alloc_set_str(status);
    for(size_t at; (at = tarn_string_search_char(shown, '\n', 0)) != TARN_STRING_FAILURE;) {
        tarn_string_replace_at(shown, at, 1, " ");
    }
    if(stage >= UpdateExecutorTaskStageError) {
        TARN_LOG_E(TAG, "Update failed: %s (%u%%)", tarn_string_get_cstr(shown), (unsigned)percent);
    } else if(stage == UpdateExecutorTaskStageCompleted) {
        TARN_LOG_I(TAG, "Update complete: %s (%u%%)", tarn_string_get_cstr(shown), (unsigned)percent);
    } else {
        TARN_LOG_I(TAG, "%s (%u%%)", tarn_string_get_cstr(shown), (unsigned)percent);
    }
    tarn_string_free(shown);
}

} // namespace

UpdateExecutor* update_executor_alloc(void) {
    UpdateExecutor* executor = new UpdateExecutor{};
    executor->gui = (Gui*)tarn_record_open(RECORD_GUI);
    executor->storage = (Storage*)tarn_record_open(RECORD_STORAGE);
    executor->update_task = update_executor_task_alloc();
    executor->event_loop = tarn_event_loop_alloc();
    executor->scene_manager = scene_manager_alloc(update_executor_scenes, UpdateExecutorSceneIdsCount, executor);

    gui_lock(executor->gui);
    GuiLayer* main_layer = gui_get_layer(executor->gui, GuiLayerIdMain);
    executor->back_container = widget_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdBack));
    executor->front_container = widget_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
    gui_unlock(executor->gui);

    // Empty percentage, empty bars, no status text until the first report.
    scene_manager_next_scene(executor->scene_manager, UpdateExecutorSceneIdInstall);
    return executor;
}

void update_executor_free(UpdateExecutor* executor) {
    tarn_assert(executor);
    // The current scene's exit frees its own widgets, which live inside the
    // containers: it runs first, while they still exist.
    scene_manager_free(executor->scene_manager);
    gui_lock(executor->gui);
    widget_free(executor->back_container);
    widget_free(executor->front_container);
    gui_unlock(executor->gui);
    tarn_event_loop_free(executor->event_loop);
    update_executor_task_set_progress_callback(executor->update_task, nullptr, nullptr);
    update_executor_task_free(executor->update_task);
    tarn_record_close(RECORD_STORAGE);
    tarn_record_close(RECORD_GUI);
    delete executor;
}

void update_executor_task_on_progress(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t percent,
    void* context) {
    tarn_assert(context);
    UpdateExecutor* executor = (UpdateExecutor*)context;
    // Reports within a stage come by the hundred (every file block, every
    // Kermit packet); only a change of what the user sees is shown.
    const bool changed = stage != executor->update_stage || percent != executor->update_percent ||
                         !executor->update_status;
    executor->update_status = status;
    executor->update_percent = percent;
    executor->update_stage = stage;
    if(changed) log_report(status, stage, percent);

    const uint32_t scene = scene_for_stage(stage);
    if(scene != scene_manager_get_current_scene_id(executor->scene_manager)) {
        scene_manager_replace_current_scene(executor->scene_manager, scene);
    }
    scene_manager_handle_custom_event(executor->scene_manager, UPDATE_EXECUTOR_EVENT_REFRESH);
}

int32_t update_executor_srv(void* arg) {
    (void)arg;
    UpdateExecutor* executor = update_executor_alloc();
    update_executor_task_set_progress_callback(executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);

    // Nothing is subscribed: the work happens in the worker's thread.
    tarn_event_loop_run(executor->event_loop);

    update_executor_free(executor);
    return 0;
}
