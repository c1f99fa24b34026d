#pragma once

// The update executor's screens: Install (status, percentage and progress
// bars), Success (spinners and "Restarting device...") and Fail (the error
// text with its stage and percentage), each on both displays inside the
// executor's two containers. Every handler takes the GUI lock for its
// widget work and releases it before returning.

#include "applications/services/gui/modules/anim_image.h"
#include "applications/services/gui/modules/flex_layout.h"
#include "applications/services/gui/modules/image.h"
#include "applications/services/gui/modules/label.h"
#include "applications/services/gui/modules/progress_bar.h"
#include "applications/services/gui/scene_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATER_ASSET_INSTALL_BACK "/ext/apps_assets/updater/images/install_back_12x12.bin"
#define UPDATER_ASSET_FAIL_BACK "/ext/apps_assets/updater/images/fail_back_12x12.bin"
#define UPDATER_ASSET_FAIL_FRONT "/ext/apps_assets/updater/images/fail_front_8x8.bin"
#define UPDATER_ASSET_SPINNER_BACK "/ext/apps_assets/updater/animations/spinner_back_16x16.anim"
#define UPDATER_ASSET_SPINNER_FRONT "/ext/apps_assets/updater/animations/spinner_front_8x8.anim"

// How long the Success screen stays before the device restarts.
#define UPDATER_SUCCESS_HOLD_MS 1500

typedef enum {
    UpdateExecutorSceneIdInstall = 0,
    UpdateExecutorSceneIdSuccess = 1,
    UpdateExecutorSceneIdFail = 2,
    UpdateExecutorSceneIdsCount = 3,
} UpdateExecutorSceneId;

// The custom event that refreshes the current scene from the last report.
#define UPDATE_EXECUTOR_EVENT_REFRESH 0

typedef struct {
    FlexLayout* back_flex;
    Label* back_status_percent_label;
    Label* back_extras_label;
    ProgressBar* back_progress_bar;
    FlexLayout* front_flex;
    Label* front_status_percent_label;
    ProgressBar* front_progress_bar;
} InstallScene;

typedef struct {
    FlexLayout* back_flex;
    FlexLayout* front_flex;
} SuccessScene;

typedef struct {
    FlexLayout* back_flex;
    Label* back_extras_label;
    FlexLayout* front_flex;
} FailScene;

extern const Scene update_executor_scene_install;
extern const Scene update_executor_scene_success;
extern const Scene update_executor_scene_fail;
// Indexed by UpdateExecutorSceneId.
extern const SceneArray update_executor_scenes[UpdateExecutorSceneIdsCount];

void install_scene_on_enter(void* context);
void install_scene_on_exit(void* context);
bool install_scene_on_event(const SceneManagerEvent* event, void* context);
void success_scene_on_enter(void* context);
void success_scene_on_exit(void* context);
bool success_scene_on_event(const SceneManagerEvent* event, void* context);
void fail_scene_on_enter(void* context);
void fail_scene_on_exit(void* context);
bool fail_scene_on_event(const SceneManagerEvent* event, void* context);

#ifdef __cplusplus
}
#endif
