#include "lib/toolbox/update_lib/update_config.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "lib/toolbox/crc32_calc.h"
#include "lib/toolbox/path.h"
#include "targets/include/tarn_hal_version.h"

#include <stdlib.h>

#define TAG "Updater"

UpdateConfig* update_config_alloc(void) {
    UpdateConfig* update_config = static_cast<UpdateConfig*>(malloc(sizeof(UpdateConfig)));
    update_config->storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
    update_config->file = storage_file_alloc(update_config->storage);
    update_config->config = updater_manifest_alloc();
    return update_config;
}

void update_config_free(UpdateConfig* update_config) {
    tarn_check(update_config);
    updater_manifest_free(update_config->config);
    storage_file_free(update_config->file);
    tarn_record_close(RECORD_STORAGE);
    free(update_config);
}

bool update_config_read_pointer_file(Storage* storage, TarnString* manifest_path) {
    tarn_check(storage);
    tarn_check(manifest_path);

    File* file = storage_file_alloc(storage);
    tarn_string_reset(manifest_path);
    TARN_LOG_D(TAG, "Reading ptr: %s", UPDATE_CONFIG_POINTER_FILE_PATH);

    bool result = false;
    if(!storage_file_open(file, UPDATE_CONFIG_POINTER_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TARN_LOG_E(
            TAG,
            "Ptr open failed: %s, Err: %s",
            UPDATE_CONFIG_POINTER_FILE_PATH,
            storage_error_get_desc(storage_file_get_error(file)));
    } else {
        char buffer[UPDATE_CONFIG_POINTER_MAX_SIZE + 1];
        const size_t read = storage_file_read(file, buffer, UPDATE_CONFIG_POINTER_MAX_SIZE);
        const FS_Error error = storage_file_get_error(file);
        if(error != FSE_OK || read == 0) {
            TARN_LOG_E(TAG, "Ptr read failed: %s, Bytes: %d", storage_error_get_desc(error), (int)read);
        } else {
            buffer[read] = '\0';
            tarn_string_set_str(manifest_path, buffer);
            TARN_LOG_D(TAG, "Update path read: '%s'", tarn_string_get_cstr(manifest_path));
            result = true;
        }
    }

    // Freeing the handle closes it when it is open.
    storage_file_free(file);
    return result;
}

UpdateConfigValidation update_config_load(UpdateConfig* update_config, const char* manifest_path) {
    tarn_check(update_config);
    tarn_check(manifest_path);

    UpdateManifest* manifest = update_config->config;
    File* file = update_config->file;
    TarnString* folder = tarn_string_alloc();
    path_extract_dirname(manifest_path, folder);

    UpdateConfigValidation result = UpdateConfigValidationOK;
    do {
        // A handle whose open failed still counts as open: it is closed so
        // that the next load can use it.
        if(!storage_file_open(file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            storage_file_close(file);
            TARN_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
            result = UpdateConfigValidationManifestPathInvalid;
            break;
        }
        if(!updater_manifest_init_from_file(manifest, file)) {
            TARN_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
            storage_file_close(file);
            result = UpdateConfigValidationManifestInvalid;
            break;
        }
        storage_file_close(file);

        updater_manifest_prefix_paths(manifest, tarn_string_get_cstr(folder));
        const char* stage_path = tarn_string_get_cstr(manifest->updater_stage);
        TARN_LOG_I(TAG, "Updater stage from manifest: %s", stage_path);

        if(manifest->version != UPDATE_MANIFEST_VERSION) {
            TARN_LOG_E(
                TAG,
                "Manifest version mismatch: expected %d, got %lu",
                UPDATE_MANIFEST_VERSION,
                (unsigned long)manifest->version);
            result = UpdateConfigValidationOutdatedManifestVersion;
            break;
        }

        const uint8_t device_target = tarn_hal_version_get_hw_target();
        if(manifest->target != device_target) {
            TARN_LOG_E(
                TAG,
                "Target mismatch: manifest for '%u', device is '%u'",
                (unsigned)manifest->target,
                (unsigned)device_target);
            result = UpdateConfigValidationTargetMismatch;
            break;
        }

        if(tarn_string_empty(manifest->updater_stage)) {
            TARN_LOG_E(TAG, "Stage path is empty in manifest");
            result = UpdateConfigValidationStageMissing;
            break;
        }

        if(!storage_file_open(file, stage_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            storage_file_close(file);
            TARN_LOG_E(TAG, "Failed to open stage file %s", stage_path);
            result = UpdateConfigValidationStageMissing;
            break;
        }
        const uint32_t crc = crc32_calc_file(file, nullptr, nullptr);
        storage_file_close(file);
        if(crc != manifest->updater_stage_crc32) {
            TARN_LOG_E(
                TAG,
                "Stage %s CRC mismatch: expected %08lX, got %08lX",
                stage_path,
                (unsigned long)manifest->updater_stage_crc32,
                (unsigned long)crc);
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
    } while(false);

    tarn_string_free(folder);
    return result;
}

UpdateManifest* update_config_get_manifest(UpdateConfig* update_config) {
    tarn_check(update_config);
    return update_config->config;
}
