#pragma once

// A stream over one storage file. Each operation is one storage request.
// Seeking outside the file fails: a negative target leaves the position at
// 0, a target past the end at the end. Delete-and-insert rewrites the file
// from the position on through a scratch file "/ext/.scratch<n>.pad"; when
// it fails the file may be partly rewritten. Storage errors show as short
// counts and false.

#include "applications/services/storage/storage.h"
#include "lib/toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// A file stream with its own (closed) file handle.
Stream* file_stream_alloc(Storage* storage);

// Open and close the stream's file (storage_file_open/storage_file_close).
// A stream of another kind is a fatal check.
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);

#ifdef __cplusplus
}
#endif
