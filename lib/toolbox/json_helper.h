#pragma once

// JSON settings files: a flat object of named integers and booleans, read
// with defaults and written back when the object is freed.
//
//     JsonConfig* config = json_config_alloc();
//     json_config_open(config, "/data/config.json");
//     int brightness;
//     const int fallback = 50;
//     json_config_read_int(config, "brightness", &brightness, &fallback);
//     json_config_free(config); // stores the default if it was missing
//
// A missing, empty or broken file reads as an empty object, so every read
// with a default puts the default into the file on the way out. A file that
// holds something else (valid JSON that is no object, or text nested deeper
// than the reader goes) is kept as it is: its settings are the defaults, in
// memory only. The tree
// is held by cJSON, whose allocations go to the system heap.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Largest settings file read (bytes). A larger file is refused with
// JsonConfigStatusError and left as it is.
#define JSON_CONFIG_MAX_FILE_SIZE (64u * 1024u)

// Deepest nesting of objects and arrays read; a settings file is one flat
// object, and deeper text is not parsed (it is kept, unread).
#define JSON_CONFIG_MAX_DEPTH 8

typedef enum : uint8_t {
    JsonConfigStatusOk = 0,
    // The file was empty or unparsable, or the key absent or of another type.
    JsonConfigStatusMissing = 1,
    // The file could not be opened, read or written.
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

// Points cJSON's allocations at the system heap. json_config_alloc does it;
// any other module that uses cJSON calls it before its first cJSON call.
// Idempotent.
void json_helper_init(void);

// True when the `size` bytes of JSON text at `text` nest objects and arrays
// no deeper than `max_depth` (brackets inside strings do not count; NUL
// bytes are text like any other). cJSON's parser recurses once per level
// on the caller's stack, so text from outside is measured with this before
// it is parsed.
bool json_helper_nesting_within(const char* text, size_t size, uint32_t max_depth);

JsonConfig* json_config_alloc(void);

// Reads the file `file_path`, creating it empty when it does not exist.
// Ok: the file held a JSON object. Missing: the settings start empty; when
// the file was empty or not JSON it is rewritten on free; when it held
// valid JSON that is no object, or was nested deeper than
// JSON_CONFIG_MAX_DEPTH, it is kept as it is (a warning is logged) and
// nothing will be written to it. Error: the file could not be opened or
// read, or is larger than JSON_CONFIG_MAX_FILE_SIZE; nothing will be
// written to it. Opening an object a second time is a fatal check.
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);

// Writes the settings back when they changed (the file is replaced by the
// formatted tree), then releases the object. Returns the write's status
// (Ok when nothing was to be written).
JsonConfigStatus json_config_free(JsonConfig* inst);

// The value of `key` when it holds a number (read_int: its integer value)
// or a boolean (read_bool): Ok. Otherwise Missing; when `val_default` is given it is
// returned in `*val` and stored under `key` (replacing an item of another
// type), else `*val` is left alone.
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, const int* val_default);
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default);

// Sets `key` to a number (boolean) item, replacing whatever it held, to be
// stored on free. Ok; Error (nothing stored) when the object holds no
// settings because its open failed or never happened, or when its file is
// kept as it is.
JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val);
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val);

// One-shot read of an integer setting. When the file cannot be opened only
// the default (if any) is copied into `*val` and Error is returned; else
// the result of json_config_read_int, and a default that was used is stored
// in the file (that write's status is not reported).
JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int* val, const int* val_default);

// One-shot store of an integer setting: Error when the file cannot be
// opened or is kept as it is (nothing is written), else the status of the
// write-back.
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int val);

#ifdef __cplusplus
}
#endif
