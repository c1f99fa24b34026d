#include "lib/toolbox/update_lib/update_manifest.h"

#include "core/check.h"
#include "lib/toolbox/json_helper.h"
#include "lib/toolbox/path.h"

#include <cjson/cJSON.h>

#include <stdlib.h>

namespace {

// A JSON number as an unsigned 32-bit value: truncated toward zero and held
// inside [0, 4294967295], so a CRC written as a plain decimal stays exact
// and no out-of-range or infinite value reaches a cast.
uint32_t number_to_uint32(double value) {
    if(!(value > 0.0)) return 0; // negative, zero and NaN
    if(value >= 4294967295.0) return UINT32_MAX;
    return (uint32_t)value;
}

uint32_t get_uint32(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    return cJSON_IsNumber(item) ? number_to_uint32(item->valuedouble) : 0;
}

// The low 8 bits of cJSON's integer value (which it already clamps to the
// signed 32-bit range).
uint8_t get_uint8(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    return cJSON_IsNumber(item) ? (uint8_t)((uint32_t)item->valueint & 0xFFu) : 0;
}

// A checksum key: absent, a whole number that fits 32 bits, or anything
// else (present, not valid).
UpdateManifestChecksum get_checksum(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    UpdateManifestChecksum checksum = {item != nullptr, false, 0};
    if(cJSON_IsNumber(item)) {
        const double value = item->valuedouble;
        if(value >= 0.0 && value <= 4294967295.0 && value == (double)(uint32_t)value) {
            checksum.valid = true;
            checksum.value = (uint32_t)value;
        }
    }
    return checksum;
}

void get_string(const cJSON* root, const char* key, TarnString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    const char* value = cJSON_GetStringValue(item);
    tarn_string_set_str(out, value ? value : "");
}

TarnString** path_field(UpdateManifest* manifest, UpdateManifestPath path) {
    switch(path) {
    case UpdateManifestPathStage:
        return &manifest->updater_stage;
    case UpdateManifestPathResources:
        return &manifest->updater_resources;
    case UpdateManifestPath917:
        return &manifest->updater_sil_fw;
    case UpdateManifestPath917Radio:
        return &manifest->updater_sil_radio_fw;
    case UpdateManifestPathDfu:
        return &manifest->updater_dfu;
    }
    return nullptr;
}

constexpr UpdateManifestPath kPaths[] = {
    UpdateManifestPathStage,
    UpdateManifestPathResources,
    UpdateManifestPath917,
    UpdateManifestPath917Radio,
    UpdateManifestPathDfu,
};

} // namespace

UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* manifest = static_cast<UpdateManifest*>(malloc(sizeof(UpdateManifest)));
    manifest->version = 0;
    manifest->updater_stage_crc32 = 0;
    manifest->target = 0;
    manifest->updater_sil_fw_crc32 = {false, false, 0};
    manifest->updater_sil_radio_fw_crc32 = {false, false, 0};
    manifest->updater_stage = tarn_string_alloc();
    manifest->updater_resources = tarn_string_alloc();
    manifest->updater_sil_fw = tarn_string_alloc();
    manifest->updater_sil_radio_fw = tarn_string_alloc();
    manifest->updater_dfu = tarn_string_alloc();
    manifest->update_name = tarn_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* update_manifest) {
    if(!update_manifest) return;
    tarn_string_free(update_manifest->updater_stage);
    tarn_string_free(update_manifest->updater_resources);
    tarn_string_free(update_manifest->updater_sil_fw);
    tarn_string_free(update_manifest->updater_sil_radio_fw);
    tarn_string_free(update_manifest->updater_dfu);
    tarn_string_free(update_manifest->update_name);
    free(update_manifest);
}

bool updater_manifest_init_from_file(UpdateManifest* update_manifest, File* file) {
    tarn_check(update_manifest);
    tarn_check(file);

    const uint64_t size = storage_file_size(file);
    // A manifest is a few hundred bytes; anything beyond the bound is not
    // one, and its size must not decide how much heap is taken.
    if(size == 0 || size > UPDATE_MANIFEST_MAX_FILE_SIZE) return false;

    char* text = static_cast<char*>(malloc((size_t)size + 1));
    if(!text) return false;
    if(storage_file_read(file, text, (size_t)size) != (size_t)size) {
        free(text);
        return false;
    }
    text[size] = '\0';
    const bool result = updater_manifest_init_from_memory(update_manifest, text, (size_t)size);
    free(text);
    return result;
}

bool updater_manifest_init_from_memory(UpdateManifest* update_manifest, const char* json, size_t size) {
    tarn_check(update_manifest);
    tarn_check(json);
    tarn_check(size > 0);

    if(!json_helper_nesting_within(json, size, UPDATE_MANIFEST_MAX_DEPTH)) return false;
    json_helper_init();
    cJSON* root = cJSON_ParseWithLength(json, size);
    if(!root) return false;

    update_manifest->version = get_uint32(root, "version");
    update_manifest->target = get_uint8(root, "target");
    update_manifest->updater_stage_crc32 = get_uint32(root, "updater_stage_crc32");
    get_string(root, "updater_stage", update_manifest->updater_stage);
    get_string(root, "updater_resources", update_manifest->updater_resources);
    get_string(root, "updater_sil_fw", update_manifest->updater_sil_fw);
    get_string(root, "updater_sil_radio_fw", update_manifest->updater_sil_radio_fw);
    get_string(root, "updater_dfu", update_manifest->updater_dfu);
    get_string(root, "update_name", update_manifest->update_name);
    update_manifest->updater_sil_fw_crc32 = get_checksum(root, "updater_sil_fw_crc32");
    update_manifest->updater_sil_radio_fw_crc32 = get_checksum(root, "updater_sil_radio_fw_crc32");

    cJSON_Delete(root);
    return true;
}

void updater_manifest_prefix_paths(UpdateManifest* update_manifest, const char* prefix) {
    tarn_check(update_manifest);
    tarn_check(prefix);

    TarnString* joined = tarn_string_alloc();
    for(UpdateManifestPath path : kPaths) {
        TarnString* value = *path_field(update_manifest, path);
        if(tarn_string_empty(value)) continue;
        tarn_string_set_str(joined, prefix);
        path_append(joined, tarn_string_get_cstr(value));
        tarn_string_set(value, joined);
    }
    tarn_string_free(joined);
}

uint32_t updater_manifest_get_version(UpdateManifest* update_manifest) {
    tarn_check(update_manifest);
    return update_manifest->version;
}

uint8_t updater_manifest_get_target(UpdateManifest* update_manifest) {
    tarn_check(update_manifest);
    return update_manifest->target;
}

uint32_t updater_manifest_get_updater_stage_crc32(UpdateManifest* update_manifest) {
    tarn_check(update_manifest);
    return update_manifest->updater_stage_crc32;
}

const UpdateManifestChecksum* updater_manifest_get_crc32(UpdateManifest* update_manifest, UpdateManifestPath path) {
    tarn_check(update_manifest);
    switch(path) {
    case UpdateManifestPath917:
        return &update_manifest->updater_sil_fw_crc32;
    case UpdateManifestPath917Radio:
        return &update_manifest->updater_sil_radio_fw_crc32;
    default:
        return nullptr;
    }
}

TarnString* updater_manifest_get_path(UpdateManifest* update_manifest, UpdateManifestPath path) {
    tarn_check(update_manifest);
    TarnString** field = path_field(update_manifest, path);
    return field ? *field : nullptr;
}
