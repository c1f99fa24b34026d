#pragma once

// One installation run: the package configuration, the session choices, the
// worker thread "UpdateWorker" that does the work, and the progress state
// the screens show (stage, percentage within the stage, overall percentage,
// status text). Every change of stage or percentage goes to one progress
// callback, in the thread that reported it. When the worker ends
// successfully the task deletes the session file and resets the device.

#include "applications/services/storage/storage.h"
#include "applications/system/updater/session/updater_session.h"
#include "core/string.h"
#include "core/thread.h"
#include "lib/toolbox/update_lib/update_config.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    // Not a stage: a new percentage within the current stage.
    UpdateExecutorTaskStageProgress = 0,
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
} UpdateExecutorTaskStage;

// Bit set: the components a run installs. Misc matches nothing.
typedef enum : uint8_t {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 2,
    UpdateExecutorTaskStageGroupFirmware = 4,
    UpdateExecutorTaskStageGroup917Radio = 8,
    UpdateExecutorTaskStageGroup917 = 16,
    UpdateExecutorTaskStageGroupResources = 32,
} UpdateExecutorTaskStageGroup;

typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t overall_progress; // 0-100
    uint8_t stage_progress;   // last percentage reported for the stage
    TarnString* status;       // what the user is shown
    uint8_t groups;           // UpdateExecutorTaskStageGroup bits of this run
    uint32_t total_progress_points;   // weights of every counted stage
    uint32_t completed_stages_points; // weights of the counted stages before the current one
} UpdateExecutorTaskState;

// `status` stays valid until the next report; `percent` is the overall
// percentage.
typedef void (*UpdateExecutorTaskProgressCallback)(
    const char* status,
    UpdateExecutorTaskStage stage,
    uint8_t percent,
    void* context);

typedef struct {
    UpdateExecutorTaskState state; // first: the task's address is the state's
    UpdateConfig* config;
    UpdaterSessionConfig session_config;
    TarnThread* thread;
    Storage* storage;
    File* file; // the worker's file handle
    UpdateExecutorTaskProgressCallback status_change_callback;
    void* status_change_callback_context;
} UpdateExecutorTask;

// A task at stage 0 with an empty status, its configuration, the "storage"
// record, a file handle and the worker thread "UpdateWorker" (not started).
UpdateExecutorTask* update_executor_task_alloc(void);
// Waits for the worker to stop, then releases everything.
void update_executor_task_free(UpdateExecutorTask* task);

void update_executor_task_set_progress_callback(
    UpdateExecutorTask* task,
    UpdateExecutorTaskProgressCallback callback,
    void* context);

// Starts the worker; starting a running task is fatal.
void update_executor_task_start(UpdateExecutorTask* task);
// True while the worker thread runs.
bool update_executor_task_is_running(UpdateExecutorTask* task);
// The live state (no lock: the worker changes it).
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task);

// Reports a stage (or, with UpdateExecutorTaskStageProgress, a new
// percentage within the current stage), recomputes the overall percentage
// and calls the progress callback. An Error report composes the status from
// the stage and percentage reached; once in Error, further Error reports
// are ignored.
void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress);

// The ReadManifest stage: hardware target, pointer file, session file,
// manifest, groups of the run and the presence of every file they need.
// False at the first failure, with the stage percentage telling which.
bool update_executor_task_parse_manifest(UpdateExecutorTask* task);

// Opens `filename` for reading on the task's file handle (closing what it
// held before).
bool update_executor_task_open_file(UpdateExecutorTask* task, const TarnString* filename);

typedef struct {
    uint8_t group;  // UpdateExecutorTaskStageGroup
    uint8_t weight; // share of the overall percentage
} UpdateTaskStageGroupMap;

typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t percent_min; // inclusive
    uint8_t percent_max; // inclusive
    const char* descr;
} UpdateTaskErrorDetail;

// Status text of each stage ("..." for stage 0).
extern const char* const update_task_stage_descr[UpdateExecutorTaskStageMAX];
// Group and weight of each stage.
extern const UpdateTaskStageGroupMap update_task_stage_progress[UpdateExecutorTaskStageMAX];
// What failed, by the stage and percentage at which a run stopped; searched
// in order, the first match wins.
#define UPDATE_TASK_ERROR_DETAIL_COUNT 19
extern const UpdateTaskErrorDetail update_task_error_detail[UPDATE_TASK_ERROR_DETAIL_COUNT];

// The text of the first row of update_task_error_detail that matches,
// "Unknown error" when none does.
const char* update_task_get_error_text(UpdateExecutorTaskStage stage, uint8_t percent);
// The groups a run installs: Prepare, plus each component that the session
// asks for and the manifest names a file for.
uint8_t update_task_get_task_groups(const UpdaterSessionConfig* session, UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
