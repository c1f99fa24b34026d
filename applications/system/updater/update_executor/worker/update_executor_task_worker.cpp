#include "applications/system/updater/update_executor/worker/update_executor_task_worker.h"

#include "core/check.h"
#include "core/log.h"
#include "lib/toolbox/crc32_calc.h"
#include "lib/toolbox/md5_calc.h"
#include "lib/toolbox/path.h"
#include "lib/toolbox/update_lib/resource_manifest.h"
#include "targets/include/tarn_hal_flash.h"
#include "targets/include/tarn_hal_power.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* TAG = "UpdExecTask";

// Bytes read at a time when the unpacked resources and the SiWx917 images
// are checked.
constexpr size_t RESOURCE_CHECK_BLOCK = 0x4000;
constexpr size_t IMAGE_CHECK_BLOCK = 0x4000;

constexpr uint8_t groups_of(const UpdateExecutorTask* task) {
    return task->state.groups;
}

size_t page_address(uint16_t page) {
    return tarn_hal_flash_get_base() + (size_t)page * tarn_hal_flash_get_page_size();
}

// A name from the old resource manifest is removed only when it names
// something below /ext: no "." or ".." component (which would climb out of
// the resources or mean the folder itself) and not empty (which would be
// /ext itself). A damaged or hostile manifest then removes nothing it does
// not plainly list.
bool resource_name_is_safe(const char* name) {
    bool has_component = false;
    const char* component = name;
    for(const char* p = name;; p++) {
        if(*p == '/' || *p == '\0') {
            size_t length = (size_t)(p - component);
            if((length == 1 && component[0] == '.') || (length == 2 && component[0] == '.' && component[1] == '.')) {
                return false;
            }
            for(const char* c = component; c < p; c++) {
                if(*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') {
                    has_component = true;
                    break;
                }
            }
            if(*p == '\0') break;
            component = p + 1;
        }
    }
    return has_component;
}

// Removes /ext/<name> when the name is safe; every failure is only logged.
void remove_resource(Storage* storage, const TarnString* name, bool is_directory, TarnString* path) {
    const char* text = tarn_string_get_cstr(name);
    if(!resource_name_is_safe(text)) {
        TARN_LOG_W(TAG, "Skipping '%s': not a path below %s", text, UPDATE_TASK_RESOURCES_ROOT);
        return;
    }
    path_concat(UPDATE_TASK_RESOURCES_ROOT, text, path);
    if(is_directory) {
        TARN_LOG_D(TAG, "Removing folder %s", tarn_string_get_cstr(path));
    } else {
        TARN_LOG_D(TAG, "Removing %s", tarn_string_get_cstr(path));
    }
    FS_Error error = storage_common_remove(storage, tarn_string_get_cstr(path));
    if(error != FSE_OK && error != FSE_EXIST) {
        TARN_LOG_E(TAG, "%s remove failed, cause %s", tarn_string_get_cstr(path), storage_error_get_desc(error));
    }
}

void hex_text(const uint8_t* bytes, size_t size, char* text) {
    static const char kDigits[] = "0123456789abcdef";
    for(size_t i = 0; i < size; i++) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[2 * size] = '\0';
}

// Reads one unpacked file through and compares it with its manifest entry.
bool check_resource_file(File* file, const char* path, const ResourceManifestEntry* entry, uint8_t* buffer) {
    bool result = false;
    do {
        if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            TARN_LOG_E(TAG, "Resource check failed: %s cannot be opened, cause %s", path,
                       storage_error_get_desc(storage_file_get_error(file)));
            break;
        }
        const uint64_t size = storage_file_size(file);
        if(size != entry->size) {
            TARN_LOG_E(TAG, "Resource check failed: %s holds %llu bytes, the manifest says %lu", path,
                       (unsigned long long)size, (unsigned long)entry->size);
            break;
        }
        Md5Calc md5;
        md5_calc_init(&md5);
        uint64_t done = 0;
        while(done < size) {
            const size_t wanted = size - done < RESOURCE_CHECK_BLOCK ? (size_t)(size - done) : RESOURCE_CHECK_BLOCK;
            const size_t read = storage_file_read(file, buffer, wanted);
            md5_calc_update(&md5, buffer, read);
            done += read;
            if(read != wanted) break;
        }
        if(done != size) {
            TARN_LOG_E(TAG, "Resource check failed: %s read error after %llu bytes, cause %s", path,
                       (unsigned long long)done, storage_error_get_desc(storage_file_get_error(file)));
            break;
        }
        uint8_t digest[MD5_CALC_DIGEST_SIZE];
        md5_calc_finish(&md5, digest);
        if(memcmp(digest, entry->hash, sizeof(digest)) != 0) {
            char got[2 * MD5_CALC_DIGEST_SIZE + 1];
            char expected[2 * MD5_CALC_DIGEST_SIZE + 1];
            hex_text(digest, sizeof(digest), got);
            hex_text(entry->hash, sizeof(digest), expected);
            TARN_LOG_E(TAG, "Resource check failed: %s MD5 %s, the manifest says %s", path, got, expected);
            break;
        }
        result = true;
    } while(false);
    if(storage_file_is_open(file)) storage_file_close(file);
    return result;
}

// The SiWx917 image against the CRC-32 its manifest gives: the
// co-processor's bootloader takes whatever it is sent, so an image the card
// no longer holds as packed would be installed. Packages without the key
// are sent as they are.
bool check_917_image(UpdateExecutorTask* task, const char* name, UpdateManifestPath which) {
    UpdateManifest* manifest = update_config_get_manifest(task->config);
    const UpdateManifestChecksum* expected = updater_manifest_get_crc32(manifest, which);
    if(!expected || !expected->present) return true;
    const TarnString* path = updater_manifest_get_path(manifest, which);
    if(!expected->valid) {
        TARN_LOG_E(TAG, "%s image check failed: its CRC-32 in the manifest is not a number from 0 to 4294967295",
                   name);
        return false;
    }
    if(!update_executor_task_open_file(task, path)) {
        TARN_LOG_E(TAG, "%s image check failed: %s cannot be opened, cause %s", name, tarn_string_get_cstr(path),
                   storage_error_get_desc(storage_file_get_error(task->file)));
        storage_file_close(task->file);
        return false;
    }
    const uint64_t size = storage_file_size(task->file);
    uint8_t* buffer = (uint8_t*)malloc(IMAGE_CHECK_BLOCK);
    uint32_t crc = 0;
    uint64_t done = 0;
    while(done < size) {
        const size_t wanted = size - done < IMAGE_CHECK_BLOCK ? (size_t)(size - done) : IMAGE_CHECK_BLOCK;
        const size_t read = storage_file_read(task->file, buffer, wanted);
        crc = crc32_calc_buffer(crc, buffer, read);
        done += read;
        if(read != wanted) break;
    }
    free(buffer);
    const FS_Error error = storage_file_get_error(task->file);
    storage_file_close(task->file);
    if(done != size) {
        TARN_LOG_E(TAG, "%s image check failed: read error after %llu of %llu bytes, cause %s", name,
                   (unsigned long long)done, (unsigned long long)size, storage_error_get_desc(error));
        return false;
    }
    if(crc != expected->value) {
        TARN_LOG_E(TAG, "%s image CRC mismatch: expected %08lX, got %08lX", name, (unsigned long)expected->value,
                   (unsigned long)crc);
        return false;
    }
    TARN_LOG_I(TAG, "%s image CRC-32 %08lX checked", name, (unsigned long)crc);
    return true;
}

} // namespace

const DfuValidationParams pyx_dfu_params = {
    .vendor = 0x0483,
    .product = 0xDF11,
    .device = 0xFFFF,
};

int32_t update_executor_task_worker_general(void* context) {
    tarn_assert(context);
    UpdateExecutorTask* task = (UpdateExecutorTask*)context;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    bool success = update_executor_task_parse_manifest(task);
    if(success && (groups_of(task) & UpdateExecutorTaskStageGroupFirmware)) {
        success = update_task_write_dfu(task);
    }
    if(success && (groups_of(task) & UpdateExecutorTaskStageGroup917Radio)) {
        success = update_task_write_917(task, true);
    }
    if(success && (groups_of(task) & UpdateExecutorTaskStageGroup917)) {
        success = update_task_write_917(task, false);
    }
    if(success && (groups_of(task) & UpdateExecutorTaskStageGroupResources)) {
        success = update_task_handle_resources(task);
    }
    if(success) {
        update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);
    }

    // Whatever happened, the co-processor goes back to its own firmware.
    tarn_hal_power_reset_917(false);

    if(success) return 0;
    // The error text comes from the stage and percentage reached.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
    return -1;
}

bool update_task_write_dfu(UpdateExecutorTask* task) {
    tarn_assert(task);
    UpdateManifest* manifest = update_config_get_manifest(task->config);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageValidateDFUImage, 0);
    bool result = false;
    do {
        if(!update_executor_task_open_file(task, updater_manifest_get_path(manifest, UpdateManifestPathDfu))) break;
        if(!dfu_file_validate_crc(task->file, update_task_file_progress, task)) break;
        uint8_t targets = dfu_file_validate_headers(task->file, &pyx_dfu_params);
        TARN_LOG_I(TAG, "DFU targets: %u", (unsigned)targets);
        if(targets == 0) break;

        DfuUpdateTask page_task = {
            .task_cb = update_task_flash_program_page,
            .progress_cb = update_task_file_progress,
            .address_cb = check_address_boundaries,
            .context = task,
        };
        update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
        if(!dfu_file_process_targets(&page_task, task->file, targets)) break;

        update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashValidate, 0);
        page_task.task_cb = update_task_compare_flash;
        result = dfu_file_process_targets(&page_task, task->file, targets);
    } while(false);

    // The firmware file is not needed past this stage.
    if(storage_file_is_open(task->file)) {
        storage_file_close(task->file);
    }
    return result;
}

bool update_task_flash_program_page(uint16_t page, const uint8_t* data, uint16_t length) {
    TARN_LOG_D(
        TAG,
        "Programming flash page %u at address 0x%08X with update block of length %u",
        (unsigned)page,
        (unsigned)page_address(page),
        (unsigned)length);
    // A flash that fails to erase or program halts inside the flash layer.
    tarn_hal_flash_program_page(page, data, length);
    return true;
}

bool update_task_compare_flash(uint16_t page, const uint8_t* data, uint16_t length) {
    size_t address = page_address(page);
    TARN_LOG_D(
        TAG,
        "Comparing flash page %u at address 0x%08X with update block of length %u",
        (unsigned)page,
        (unsigned)address,
        (unsigned)length);
    if(memcmp((const void*)address, data, length) == 0) return true;
    TARN_LOG_E(TAG, "Flash page %u at address 0x%08X differs from the update block", (unsigned)page, (unsigned)address);
    return false;
}

bool check_address_boundaries(size_t address) {
    size_t base = tarn_hal_flash_get_base();
    size_t end = (size_t)tarn_hal_flash_get_free_end_address();
    TARN_LOG_D(
        TAG,
        "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X",
        (unsigned)address,
        (unsigned)base,
        (unsigned)end);
    return address >= base && address < end;
}

void update_task_file_progress(uint8_t progress, void* context) {
    tarn_assert(context);
    update_executor_task_set_progress((UpdateExecutorTask*)context, UpdateExecutorTaskStageProgress, progress);
}

bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    tarn_assert(task);
    UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* name = use_stack_image ? "917 NWP" : "917 FW";
    const char* path = tarn_string_get_cstr(
        updater_manifest_get_path(manifest, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917));
    const uint8_t install_timeout =
        use_stack_image ? UPDATE_TASK_917_RADIO_INSTALL_TIMEOUT_S : UPDATE_TASK_917_FW_INSTALL_TIMEOUT_S;

    TARN_LOG_I(TAG, "Starting %s update from: %s", name, path);
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);
    if(!check_917_image(task, name, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917)) {
        return false;
    }

    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_sl_updater_progress_callback, task);
    bool result = false;
    for(int attempt = 0; attempt < UPDATE_TASK_917_ATTEMPTS; attempt++) {
        TARN_LOG_I(
            TAG,
            "Attempt %d/%d for %s update (baud_throttle_ratio: %d)",
            attempt + 1,
            UPDATE_TASK_917_ATTEMPTS,
            name,
            attempt);
        // Each attempt restarts the co-processor into its bootloader, one
        // line speed lower than the attempt before.
        result = sl_updater_run(updater, path, use_stack_image, install_timeout, (uint8_t)attempt);
        if(result) {
            TARN_LOG_I(TAG, "%s flashed", name);
            break;
        }
        TARN_LOG_W(TAG, "%s update attempt %d failed: %s", name, attempt + 1, sl_updater_get_failure(updater));
        if(attempt == UPDATE_TASK_917_ATTEMPTS - 1) {
            TARN_LOG_E(TAG, "%s update failed after all retries: %s", name, sl_updater_get_failure(updater));
        }
    }
    sl_updater_free(updater);

    if(result) {
        update_executor_task_set_progress(
            task, use_stack_image ? UpdateExecutorTaskStage917RadioInstall : UpdateExecutorTaskStage917Install, 100);
    }
    return result;
}

void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    tarn_assert(context);
    UpdateExecutorTask* task = (UpdateExecutorTask*)context;
    switch(phase) {
    case SL_UPDATER_PROGRESS_PHASE_UPLOADING:
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percentage);
        break;
    case SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL:
        // The first report of the install phase moves on to the Install
        // stage; a retry that fails there stays in it.
        if(task->state.stage == UpdateExecutorTaskStage917RadioWrite) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
        } else if(task->state.stage == UpdateExecutorTaskStage917Write) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917Install, 0);
        }
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percentage);
        break;
    default:
        break;
    }
}

bool update_task_handle_resources(UpdateExecutorTask* task) {
    tarn_assert(task);
    TarArchive* archive = tar_archive_alloc(task->storage);
    if(!(groups_of(task) & UpdateExecutorTaskStageGroupResources)) {
        tar_archive_free(archive);
        return true;
    }

    UpdateManifest* manifest = update_config_get_manifest(task->config);
    const char* path = tarn_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathResources));
    // Nothing is removed unless the new resources can be read.
    if(!tar_archive_open(archive, path, TarOpenModeRead)) {
        // No resources stage is on the screen yet: the text shown is the
        // last stage's, so the log says what failed.
        const FS_Error error = storage_common_stat(task->storage, path, nullptr);
        TARN_LOG_E(TAG, "Failed to open resource archive %s, cause %s", path,
                   error == FSE_OK ? "not readable as a tar archive" : storage_error_get_desc(error));
        tar_archive_free(archive);
        return false;
    }

    update_task_cleanup_resources(task);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
    TarUnpackProgress progress = {.update_task = task, .archive = archive, .manifest_seen = false};
    tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
    bool result = tar_archive_unpack_to(archive, UPDATE_TASK_RESOURCES_ROOT, nullptr);
    tar_archive_free(archive);
    if(!result) return false;

    // What was unpacked must be what the package's manifest describes: a
    // damaged archive or a card that does not keep what was written would
    // otherwise pass for an installed update. The check reads the new set
    // once more, after the archive has been let go of.
    if(!progress.manifest_seen) {
        TARN_LOG_E(TAG, "Resource check failed: %s holds no Manifest to check the resources against", path);
        return false;
    }
    return update_task_verify_resources(task);
}

bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context) {
    tarn_assert(context);
    TarUnpackProgress* unpack = (TarUnpackProgress*)context;
    UpdateExecutorTask* task = unpack->update_task;
    int32_t processed = 0;
    int32_t total = 0;
    if(tar_archive_get_read_progress(unpack->archive, &processed, &total)) {
        // 64 bits: 100 times the position of an archive past 21 MB does not
        // fit in 32. Clamped, so an odd position never shows above 100 %.
        int64_t percent = (int64_t)100 * processed / ((int64_t)total + 1);
        percent = std::clamp<int64_t>(percent, 0, 100);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, (uint8_t)percent);
    }
    if(is_directory) return true;

    // The unpack takes the entry to the path below /ext that it names; a
    // name it refuses is its own business.
    TarnString* entry = tarn_string_alloc();
    bool unpack_it = true;
    if(tar_archive_entry_path(name, entry) && !tarn_string_empty(entry)) {
        TarnString* destination = tarn_string_alloc();
        path_concat(UPDATE_TASK_RESOURCES_ROOT, tarn_string_get_cstr(entry), destination);
        const char* path = tarn_string_get_cstr(destination);
        if(storage_common_held_by_caller(task->storage, path)) {
            TARN_LOG_W(TAG, "Skipping '%s': the update holds %s open", name, path);
            unpack_it = false;
        } else if(
            tarn_string_search_char(entry, '/', 0) == TARN_STRING_FAILURE &&
            storage_common_equivalent_path(task->storage, path, UPDATE_TASK_RESOURCES_MANIFEST, false)) {
            unpack->manifest_seen = true;
        }
        tarn_string_free(destination);
    }
    tarn_string_free(entry);
    return unpack_it;
}

bool update_task_verify_resources(UpdateExecutorTask* task) {
    tarn_assert(task);
    TARN_LOG_I(TAG, "Checking resources against %s", UPDATE_TASK_RESOURCES_MANIFEST);
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    if(!resource_manifest_reader_open(reader, UPDATE_TASK_RESOURCES_MANIFEST)) {
        TARN_LOG_E(TAG, "Resource check failed: %s cannot be opened", UPDATE_TASK_RESOURCES_MANIFEST);
        resource_manifest_reader_free(reader);
        return false;
    }

    File* file = storage_file_alloc(task->storage);
    uint8_t* buffer = (uint8_t*)malloc(RESOURCE_CHECK_BLOCK);
    TarnString* path = tarn_string_alloc();
    bool result = true;
    uint32_t files = 0;
    ResourceManifestEntry* entry;
    while(result && (entry = resource_manifest_reader_next(reader)) != nullptr) {
        if(entry->type != ResourceManifestEntryTypeFile) continue;
        const char* name = tarn_string_get_cstr(entry->name);
        // The unpack writes nothing outside /ext, so such a line cannot
        // describe what it wrote.
        if(!resource_name_is_safe(name)) {
            TARN_LOG_E(TAG, "Resource check failed: '%s' is not a path below %s", name, UPDATE_TASK_RESOURCES_ROOT);
            result = false;
            break;
        }
        path_concat(UPDATE_TASK_RESOURCES_ROOT, name, path);
        result = check_resource_file(file, tarn_string_get_cstr(path), entry, buffer);
        files++;
    }
    // The reader also stops at a File line whose size is no number: the
    // lines after it would go unchecked.
    if(result && !stream_eof(reader->stream)) {
        TARN_LOG_E(TAG, "Resource check failed: %s cannot be read to its end", UPDATE_TASK_RESOURCES_MANIFEST);
        result = false;
    }
    if(result) TARN_LOG_I(TAG, "Resources checked: %lu files", (unsigned long)files);

    tarn_string_free(path);
    free(buffer);
    storage_file_free(file);
    resource_manifest_reader_free(reader);
    return result;
}

void update_task_cleanup_resources(UpdateExecutorTask* task) {
    tarn_assert(task);
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    TARN_LOG_D(TAG, "Cleaning up old manifest");
    if(!resource_manifest_reader_open(reader, UPDATE_TASK_RESOURCES_MANIFEST)) {
        TARN_LOG_W(TAG, "No existing manifest");
        resource_manifest_reader_free(reader);
        return;
    }

    // Counts start at 1: no division by zero, and the percentage stays
    // below 100.
    uint32_t file_count = 1;
    uint32_t dir_count = 1;
    for(ResourceManifestEntry* entry; (entry = resource_manifest_reader_next(reader)) != nullptr;) {
        if(entry->type == ResourceManifestEntryTypeFile) file_count++;
        if(entry->type == ResourceManifestEntryTypeDirectory) dir_count++;
    }
    resource_manifest_rewind(reader);

    TarnString* path = tarn_string_alloc();

    // Files first, in the order listed.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
    uint32_t done = 0;
    for(ResourceManifestEntry* entry; (entry = resource_manifest_reader_next(reader)) != nullptr;) {
        if(entry->type != ResourceManifestEntryTypeFile) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, (uint8_t)(100 * done / file_count));
        remove_resource(task->storage, entry->name, false, path);
        done++;
    }

    // Then folders, backwards: a folder is listed before its contents, so
    // inner folders go before the folders that hold them. A folder that
    // still holds files the old manifest did not list stays.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesDirCleanup, 0);
    done = 0;
    for(ResourceManifestEntry* entry; (entry = resource_manifest_reader_previous(reader)) != nullptr;) {
        if(entry->type != ResourceManifestEntryTypeDirectory) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, (uint8_t)(100 * done / dir_count));
        remove_resource(task->storage, entry->name, true, path);
        done++;
    }

    tarn_string_free(path);
    resource_manifest_reader_free(reader);
}
