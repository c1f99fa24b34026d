#pragma once

// Reader of the resource manifest (/ext/Manifest): one entry per line,
//   V:<text>                    version
//   T:<text>                    timestamp
//   D:<folder>                  folder, relative to /ext
//   F:<hash>:<size>:<path>      file: 32 hex digits (16 bytes), decimal size
// Lines are trimmed of blanks and line ends; empty lines and lines of any
// other form are passed over in both directions.

#include "applications/services/storage/storage.h"
#include "core/string.h"
#include "lib/toolbox/stream/stream.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RESOURCE_MANIFEST_HASH_SIZE 16

typedef enum {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

typedef struct {
    ResourceManifestEntryType type;
    TarnString* name;                           // path or text
    uint32_t size;                              // files only
    uint8_t hash[RESOURCE_MANIFEST_HASH_SIZE];  // files only
} ResourceManifestEntry;

typedef struct {
    Storage* storage;
    Stream* stream;
    TarnString* linebuf;
    ResourceManifestEntry entry;
    // Where a backward step looks from: the start of the line of the entry
    // returned last, 0 after open and rewind, the file's size once a
    // forward pass has reached the end.
    size_t entry_line_start;
    // A block of the file kept for backward steps, so that a walk toward
    // the start reads each part of the file once instead of once per line.
    uint8_t* scan;
    size_t scan_start; // file offset of scan[0]
    size_t scan_size;  // bytes held; 0 when none
} ResourceManifestReader;

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage);
void resource_manifest_reader_free(ResourceManifestReader* resource_manifest);

// Opens an existing file for reading.
bool resource_manifest_reader_open(ResourceManifestReader* resource_manifest, const char* filename);

// The next entry, or null at the end of the file or at a File line whose
// size is not a number (which ends the reading). The entry is reused: it
// stays valid until the following call.
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* resource_manifest);

// The entry before the one returned last (the last entry when a forward
// pass has reached the end of the file), or null when there is none; a
// File line with a bad size ends a backward walk the same way.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* resource_manifest);

// Back to the start of the file.
bool resource_manifest_rewind(ResourceManifestReader* resource_manifest);

#ifdef __cplusplus
}
#endif
