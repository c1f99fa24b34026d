/*
 * Loads and removes the update session file that picks which of the four components an update
 * installs. Loading opens the file through the JSON helper and reads each boolean key with true as
 * its fallback. When the file cannot be opened, loading selects everything and reports false.
 * Deleting goes through the storage record and treats an already absent file as success.
 */
#include "applications/system/updater/session/updater_session.h"

#include "applications/services/storage/storage.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "lib/toolbox/json_helper.h"

namespace {

constexpr const char* TAG = "UpdExecTask";

} // namespace

bool updater_session_config_load(UpdaterSessionConfig* config) {
    tarn_assert(config);

    JsonConfig* json = json_config_alloc();
    if(json_config_open(json, UPDATER_SESSION_CONFIG_PATH) == JsonConfigStatusError) {
        // Nothing is written to a file that could not be read: it stays as it
        // is and the whole update is selected.
        json_config_free(json);
        config->do_update_u5_firmware = true;
        config->do_update_917_firmware = true;
        config->do_update_917_radio_stack = true;
        config->do_update_resources = true;
        return false;
    }

    // One fallback serves all four keys, so any key that cannot be read as a boolean leaves its
    // field true.
    const bool fallback = true;
    json_config_read_bool(json, UPDATER_SESSION_KEY_U5_FIRMWARE, &config->do_update_u5_firmware, &fallback);
    json_config_read_bool(json, UPDATER_SESSION_KEY_917_FIRMWARE, &config->do_update_917_firmware, &fallback);
    json_config_read_bool(json, UPDATER_SESSION_KEY_917_RADIO_STACK, &config->do_update_917_radio_stack, &fallback);
    json_config_read_bool(json, UPDATER_SESSION_KEY_RESOURCES, &config->do_update_resources, &fallback);

    // Defaults that were filled in go back into the file here.
    return json_config_free(json) != JsonConfigStatusError;
}

bool updater_session_config_delete(void) {
    Storage* storage = (Storage*)tarn_record_open(RECORD_STORAGE);
    FS_Error error = storage_common_remove(storage, UPDATER_SESSION_CONFIG_PATH);
    tarn_record_close(RECORD_STORAGE);
    // An absent file counts as removed, so deleting twice, or before any session was written,
    // still returns true.
    if(error != FSE_OK && error != FSE_NOT_EXIST) {
        TARN_LOG_E(TAG, "%s remove failed, cause %s", UPDATER_SESSION_CONFIG_PATH, storage_error_get_desc(error));
        return false;
    }
    return true;
}
