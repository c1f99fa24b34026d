#pragma once

// The update executor service: creates the update task at start-up, builds
// one container per display on the GUI's Main layer, enters the Install
// screen, starts the task and then runs an idle event loop. The task's
// progress reports, in the worker's thread, keep the last status and overall
// percentage, switch to the Install, Success or Fail screen as the stage
// demands and refresh it (under the GUI lock), and show changes on the log
// port.

#include "applications/services/gui/gui.h"
#include "applications/services/gui/scene_manager.h"
#include "applications/services/storage/storage.h"
#include "applications/system/updater/update_executor/update_executor_task.h"
#include "core/event_loop.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Gui* gui;
    Storage* storage; // held open for the service's life
    TarnEventLoop* event_loop;
    UpdateExecutorTask* update_task;
    SceneManager* scene_manager;
    // On each display's Main layer root: the parents of every screen's widgets.
    Widget* back_container;
    Widget* front_container;
    // The last report: the status points into the task's own status string,
    // which stays valid until the next report.
    const char* update_status;
    uint8_t update_percent;
    UpdateExecutorTaskStage update_stage; // the last stage reported (for the log)
} UpdateExecutor;

// Service entry (the service table starts it). Returns 0 only if its loop
// ever ends, which it does not: a finished update resets the device.
int32_t update_executor_srv(void* arg);

// Builds the executor (records, task, event loop, scene manager, the two
// containers) and enters the Install screen; the task is not started.
UpdateExecutor* update_executor_alloc(void);
// Deletes the containers, exits the current screen and frees everything.
void update_executor_free(UpdateExecutor* executor);

// The task's progress callback; `context` is the UpdateExecutor.
void update_executor_task_on_progress(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t percent,
    void* context);

#ifdef __cplusplus
}
#endif
