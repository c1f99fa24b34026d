// The update executor's scene table.

#include "applications/system/updater/update_executor/scenes/scenes.h"

extern "C" {

const Scene update_executor_scene_install = {
    .enter_callback = install_scene_on_enter,
    .exit_callback = install_scene_on_exit,
    .event_callback = install_scene_on_event,
    .data_size = sizeof(InstallScene),
};

const Scene update_executor_scene_success = {
    .enter_callback = success_scene_on_enter,
    .exit_callback = success_scene_on_exit,
    .event_callback = success_scene_on_event,
    .data_size = sizeof(SuccessScene),
};

const Scene update_executor_scene_fail = {
    .enter_callback = fail_scene_on_enter,
    .exit_callback = fail_scene_on_exit,
    .event_callback = fail_scene_on_event,
    .data_size = sizeof(FailScene),
};

const SceneArray update_executor_scenes[UpdateExecutorSceneIdsCount] = {
    &update_executor_scene_install,
    &update_executor_scene_success,
    &update_executor_scene_fail,
};

} // extern "C"
