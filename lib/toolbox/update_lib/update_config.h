#pragma once

// Finding and checking an update package: the pointer file names the
// manifest; loading reads the manifest, makes its paths absolute and checks
// the format version, the hardware target and the updater stage's CRC-32.

#include "applications/services/storage/storage.h"
#include "core/string.h"
#include "lib/toolbox/update_lib/update_manifest.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Holds the manifest's path, byte for byte (1 to 255 bytes, no line end).
#define UPDATE_CONFIG_POINTER_FILE_PATH "/ext/.sys_update.txt"
#define UPDATE_CONFIG_POINTER_MAX_SIZE 255

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct {
    Storage* storage;        // the "storage" record, open for the object's life
    File* file;              // reused for the manifest and the stage file
    UpdateManifest* config;  // owned
} UpdateConfig;

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* update_config);

// `manifest_path` = the pointer file's content; false (logged) when the
// file cannot be opened or holds nothing.
bool update_config_read_pointer_file(Storage* storage, TarnString* manifest_path);

// Reads and checks the package whose manifest is `manifest_path`; stops at
// the first failure, logs it and returns what failed.
UpdateConfigValidation update_config_load(UpdateConfig* update_config, const char* manifest_path);

UpdateManifest* update_config_get_manifest(UpdateConfig* update_config);

#ifdef __cplusplus
}
#endif
