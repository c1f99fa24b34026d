#pragma once

// The update executor service: creates the update task at start-up, starts
// it and then runs an idle event loop; the task's progress reports, in the
// worker's thread, keep the last status and overall percentage and show
// them (on the log port).

#include "applications/services/storage/storage.h"
#include "applications/system/updater/update_executor/update_executor_task.h"
#include "core/event_loop.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Storage* storage; // held open for the service's life
    TarnEventLoop* event_loop;
    UpdateExecutorTask* update_task;
    // The last report: the status points into the task's own status string,
    // which stays valid until the next report.
    const char* update_status;
    uint8_t update_percent;
    UpdateExecutorTaskStage update_stage;
} UpdateExecutor;

// Service entry (the service table starts it). Returns 0 only if its loop
// ever ends, which it does not: a finished update resets the device.
int32_t update_executor_srv(void* arg);

// The task's progress callback; `context` is the UpdateExecutor.
void update_executor_task_on_progress(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t percent,
    void* context);

#ifdef __cplusplus
}
#endif
