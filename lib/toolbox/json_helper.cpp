#include "lib/toolbox/json_helper.h"

#include "applications/services/storage/storage.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

#include <cjson/cJSON.h>

#include <stdlib.h>
#include <string.h>

struct JsonConfig {
    char* file_path; // own copy, null until opened
    cJSON* root; // the settings tree, null until opened (or when the open failed)
    bool write_pending; // the tree differs from the file
    bool keep_file; // the file holds something else: it is never written
};

namespace {

constexpr const char* TAG = "JsonConfig";

// cJSON is an installed library: its own calls to malloc and free would
// miss the system heap, so it is handed ours.
void* json_helper_malloc(size_t size) {
    return malloc(size);
}

void json_helper_free(void* pointer) {
    free(pointer);
}

// Reads the whole file into a terminated buffer; null when it cannot be
// read whole. `size` is at most JSON_CONFIG_MAX_FILE_SIZE.
char* read_text(File* file, size_t size) {
    char* text = static_cast<char*>(malloc(size + 1));
    if(storage_file_read(file, text, size) != size) {
        free(text);
        return nullptr;
    }
    text[size] = '\0';
    return text;
}

// Replaces whatever `key` holds by `item` and marks the tree for writing.
void replace_item(JsonConfig* inst, const char* key, cJSON* item) {
    cJSON_DeleteItemFromObject(inst->root, key);
    cJSON_AddItemToObject(inst->root, key, item);
    inst->write_pending = true;
}

} // namespace

bool json_helper_nesting_within(const char* text, size_t size, uint32_t max_depth) {
    tarn_check(text || size == 0);
    // A service thread's stack holds only a few dozen of cJSON's levels.
    uint32_t depth = 0;
    bool in_string = false;
    const char* end = text + size;
    // NUL bytes are scanned like any other: the parser with a length reads
    // on past one inside a string.
    for(const char* p = text; p < end; p++) {
        if(in_string) {
            if(*p == '\\' && p + 1 < end) {
                p++;
            } else if(*p == '"') {
                in_string = false;
            }
        } else if(*p == '"') {
            in_string = true;
        } else if(*p == '{' || *p == '[') {
            if(++depth > max_depth) return false;
        } else if((*p == '}' || *p == ']') && depth > 0) {
            depth--;
        }
    }
    return true;
}

void json_helper_init(void) {
    static bool done = false;
    if(done) return;
    cJSON_Hooks hooks = {json_helper_malloc, json_helper_free};
    cJSON_InitHooks(&hooks);
    done = true;
}

JsonConfig* json_config_alloc(void) {
    json_helper_init();
    return static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig)));
}

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    tarn_check(inst);
    tarn_check(file_path);
    tarn_check(inst->file_path == nullptr);

    inst->file_path = strdup(file_path);

    Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusOk;

    if(!storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        status = JsonConfigStatusError;
    } else {
        const uint64_t size = storage_file_size(file);
        if(size == 0) {
            status = JsonConfigStatusMissing;
        } else if(size > JSON_CONFIG_MAX_FILE_SIZE) {
            // No settings file is anywhere near this size; reading it whole
            // could take the entire heap.
            status = JsonConfigStatusError;
        } else {
            char* text = read_text(file, (size_t)size);
            if(!text) {
                status = JsonConfigStatusError;
            } else {
                // Text nested deeper than the parser may go could still be
                // valid (a file some other writer made): it is not read, and
                // not overwritten either. Valid JSON that is no object holds
                // no settings of ours but may hold someone else's: kept too.
                // Only text that is not JSON at all is written over.
                // cJSON_Parse reads up to the first NUL byte.
                const bool deep = !json_helper_nesting_within(text, strlen(text), JSON_CONFIG_MAX_DEPTH);
                inst->root = deep ? nullptr : cJSON_Parse(text);
                free(text);
                if(!cJSON_IsObject(inst->root)) {
                    inst->keep_file = deep || inst->root != nullptr;
                    cJSON_Delete(inst->root);
                    inst->root = nullptr;
                    status = JsonConfigStatusMissing;
                    if(inst->keep_file) {
                        TARN_LOG_W(TAG, "%s holds no settings object: kept as it is, defaults used", file_path);
                    }
                }
            }
        }
        if(status == JsonConfigStatusMissing) {
            inst->root = cJSON_CreateObject();
            inst->write_pending = !inst->keep_file;
        }
    }

    storage_file_free(file);
    tarn_record_close(RECORD_STORAGE);
    return status;
}

JsonConfigStatus json_config_free(JsonConfig* inst) {
    tarn_check(inst);

    JsonConfigStatus status = JsonConfigStatusOk;
    if(inst->write_pending && inst->root && !inst->keep_file) {
        Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
        File* file = storage_file_alloc(storage);
        if(!storage_file_open(file, inst->file_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            status = JsonConfigStatusError;
        } else {
            char* text = cJSON_Print(inst->root);
            const size_t length = text ? strlen(text) : 0;
            if(!text || storage_file_write(file, text, length) != length) {
                status = JsonConfigStatusError;
            }
            cJSON_free(text);
        }
        storage_file_free(file);
        tarn_record_close(RECORD_STORAGE);
    }

    free(inst->file_path);
    cJSON_Delete(inst->root);
    free(inst);
    return status;
}

JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, const int* val_default) {
    tarn_check(inst);
    tarn_check(key);
    tarn_check(val);

    const cJSON* item = cJSON_GetObjectItem(inst->root, key);
    if(cJSON_IsNumber(item)) {
        *val = item->valueint;
        return JsonConfigStatusOk;
    }
    if(val_default) {
        if(inst->root) replace_item(inst, key, cJSON_CreateNumber(*val_default));
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default) {
    tarn_check(inst);
    tarn_check(key);
    tarn_check(val);

    const cJSON* item = cJSON_GetObjectItem(inst->root, key);
    if(cJSON_IsBool(item)) {
        *val = cJSON_IsTrue(item);
        return JsonConfigStatusOk;
    }
    if(val_default) {
        if(inst->root) replace_item(inst, key, cJSON_CreateBool(*val_default));
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val) {
    tarn_check(inst);
    tarn_check(key);
    // Without a tree (the open failed) the file was never read: writing a
    // fresh tree over it would lose every other setting it holds. A kept
    // file is not written either.
    if(!inst->root || inst->keep_file) return JsonConfigStatusError;
    replace_item(inst, key, cJSON_CreateNumber(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val) {
    tarn_check(inst);
    tarn_check(key);
    if(!inst->root || inst->keep_file) return JsonConfigStatusError;
    replace_item(inst, key, cJSON_CreateBool(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int* val, const int* val_default) {
    tarn_check(file_path);
    tarn_check(key);
    tarn_check(val);

    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, file_path);
    if(status == JsonConfigStatusError) {
        if(val_default) *val = *val_default;
    } else {
        status = json_config_read_int(config, key, val, val_default);
    }
    json_config_free(config);
    return status;
}

JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int val) {
    tarn_check(file_path);
    tarn_check(key);

    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, file_path) == JsonConfigStatusError) {
        json_config_free(config);
        return JsonConfigStatusError;
    }
    if(json_config_write_int(config, key, val) != JsonConfigStatusOk) {
        // The file is kept as it is: the value is not stored.
        json_config_free(config);
        return JsonConfigStatusError;
    }
    return json_config_free(config);
}
