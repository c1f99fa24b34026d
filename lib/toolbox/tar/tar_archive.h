#pragma once

// Tar archives on the storage: a POSIX tar archive, plain or compressed
// (heatshrink or gzip), unpacked into a directory.
//
// Entries are written below the destination only: names with "." or ".."
// components or a backslash are skipped with a warning, as are entries of
// types other than directories and regular files; a leading "./" is
// dropped. Directories are made as they come; files are not given parent
// directories of their own, so an archive lists each directory before its
// contents (as tar writes them).

#include "applications/services/storage/storage.h"
#include "core/string.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarArchive TarArchive;

typedef enum : uint8_t {
    TarOpenModeRead = 'r', // plain tar
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a', // probe the file: heatshrink, gzip, else plain tar
} TarOpenMode;

// Called for every entry before it is unpacked, with the name as the archive
// holds it; false skips the entry.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);

// May rewrite the name of a regular file before its destination path is
// built.
typedef void (*TarArchiveNameConverter)(TarnString* name);

// The archive and its file handle; not open yet, no file callback.
TarArchive* tar_archive_alloc(Storage* storage);

// Opens `path` in `mode`. False when the file cannot be opened or is not
// what the mode says (a heatshrink header that is short, of another magic
// or of a layout the decoder refuses). An archive is opened once.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);

// Closes the archive when open, then frees it.
void tar_archive_free(TarArchive* archive);

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

// Progress in bytes of the archive file (compressed bytes for a compressed
// archive): its current position and its size. Only for archives open for
// reading; either pointer may be null.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);

// The path below the destination that an entry named `name` is unpacked to
// ('/' between components, a leading "./" and empty components dropped),
// before any name converter; empty for the destination itself. False for a
// name the unpack refuses.
bool tar_archive_entry_path(const char* name, TarnString* path);

// Unpacks every entry below `destination`, running regular file names
// through `converter` (optional). True when the whole archive was walked
// without a failing entry and, for a gzip archive, its stream then ends
// with the CRC-32 and length of its data; files written before a failure
// stay.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

#ifdef __cplusplus
}
#endif
