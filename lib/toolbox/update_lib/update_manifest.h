#pragma once

// The update manifest: a JSON object naming the files of an update package
// (paths relative to the manifest's folder), the package's format version,
// the hardware target it was built for and the CRC-32 of the updater stage.

#include "applications/services/storage/storage.h"
#include "core/string.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The only manifest format this updater reads.
#define UPDATE_MANIFEST_VERSION 1

// Largest manifest file read (bytes); a bigger file is refused unread.
#define UPDATE_MANIFEST_MAX_FILE_SIZE (64u * 1024u)

// Deepest nesting of objects and arrays parsed. A manifest is one flat
// object; cJSON's parser recurses once per level on the stack of the
// thread that reads it ("UpdateWorker"), so deeper text is refused before
// it is parsed.
#define UPDATE_MANIFEST_MAX_DEPTH 8u

// A checksum the manifest may give for a file. Packages made before the key
// existed have none; a key whose value is not a whole number from 0 to
// 4294967295 is present but not valid, and no file can match it.
typedef struct {
    bool present;
    bool valid;
    uint32_t value;
} UpdateManifestChecksum;

typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    TarnString* updater_stage;
    TarnString* updater_resources;
    TarnString* updater_sil_fw;       // SiWx917 application ("MCU") image
    TarnString* updater_sil_radio_fw; // SiWx917 radio ("NWP") image
    TarnString* updater_dfu;          // microcontroller firmware, DfuSe file
    TarnString* update_name;          // display name, not a path
    uint8_t target;
    // CRC-32 of the SiWx917 images ("updater_sil_fw_crc32" and
    // "updater_sil_radio_fw_crc32"), keys that updaters before them ignore.
    UpdateManifestChecksum updater_sil_fw_crc32;
    UpdateManifestChecksum updater_sil_radio_fw_crc32;
} UpdateManifest;

// The five paths; an empty one means the package leaves that component out.
typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

// Numbers 0 and six empty strings.
UpdateManifest* updater_manifest_alloc(void);
// Null is ignored.
void updater_manifest_free(UpdateManifest* update_manifest);

// Reads the whole open file and parses it. False for an empty file, a file
// above UPDATE_MANIFEST_MAX_FILE_SIZE, a short read or bad JSON; the
// manifest is then left as it was.
bool updater_manifest_init_from_file(UpdateManifest* update_manifest, File* file);
// Parses `size` bytes of JSON (no terminator needed). A key that is missing
// or of another type stores 0 or the empty string. False, with the manifest
// unchanged, when the text is not JSON or nests objects and arrays deeper
// than UPDATE_MANIFEST_MAX_DEPTH.
bool updater_manifest_init_from_memory(UpdateManifest* update_manifest, const char* json, size_t size);

// Joins every non-empty path to `prefix` with path_append: leading and
// trailing slashes and blanks of a path are dropped, so every path is taken
// relative to the prefix. The name is left alone.
void updater_manifest_prefix_paths(UpdateManifest* update_manifest, const char* prefix);

uint32_t updater_manifest_get_version(UpdateManifest* update_manifest);
uint8_t updater_manifest_get_target(UpdateManifest* update_manifest);
uint32_t updater_manifest_get_updater_stage_crc32(UpdateManifest* update_manifest);
// Null for a value outside the enumeration.
TarnString* updater_manifest_get_path(UpdateManifest* update_manifest, UpdateManifestPath path);
// The CRC-32 the manifest gives for the file of `path`: the two SiWx917
// images have one (maybe not present); null for the other paths.
const UpdateManifestChecksum* updater_manifest_get_crc32(UpdateManifest* update_manifest, UpdateManifestPath path);

#ifdef __cplusplus
}
#endif
