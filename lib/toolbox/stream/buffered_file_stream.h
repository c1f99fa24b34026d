#pragma once

// A file stream with a 1024-byte cache in front of it, so that reading a
// line or searching a few bytes at a time costs one storage request per
// 1024 bytes instead of one per call. Writes are gathered in the cache and
// reach the file when the cache is full, on a seek outside the cache, on
// sync, close and free.

#include "applications/services/storage/storage.h"
#include "lib/toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

Stream* buffered_file_stream_alloc(Storage* storage);

// A stream of another kind passed to these is a fatal check.
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Writes out pending bytes (or gives back read-ahead) and closes the file;
// false, with the file still open, when the pending bytes could not be
// written.
bool buffered_file_stream_close(Stream* stream);
// Writes out pending bytes; true when there were none.
bool buffered_file_stream_sync(Stream* stream);

#ifdef __cplusplus
}
#endif
