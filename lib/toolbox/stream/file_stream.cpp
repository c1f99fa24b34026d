#include "lib/toolbox/stream/file_stream.h"

#include "core/check.h"
#include "lib/toolbox/stream/stream_i.h"

#include <algorithm>
#include <stdlib.h>

namespace {

struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

extern const StreamVTable file_stream_vtable;

FileStream* file_stream_of(Stream* stream) {
    tarn_check(stream);
    tarn_check(stream->vtable == &file_stream_vtable);
    return reinterpret_cast<FileStream*>(stream);
}

void file_stream_free(Stream* stream) {
    FileStream* instance = file_stream_of(stream);
    storage_file_free(instance->file);
    free(instance);
}

bool file_stream_eof(Stream* stream) {
    return storage_file_eof(file_stream_of(stream)->file);
}

void file_stream_clean(Stream* stream) {
    File* file = file_stream_of(stream)->file;
    storage_file_seek(file, 0, true);
    storage_file_truncate(file);
}

bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    File* file = file_stream_of(stream)->file;
    int64_t target = 0;
    switch(offset_type) {
    case StreamOffsetFromStart:
        target = offset;
        break;
    case StreamOffsetFromEnd:
        target = (int64_t)storage_file_size(file) + offset;
        break;
    case StreamOffsetFromCurrent:
        target = (int64_t)storage_file_tell(file) + offset;
        break;
    default:
        storage_file_seek(file, 0, true);
        return false;
    }
    if(target < 0) {
        storage_file_seek(file, 0, true);
        return false;
    }
    const uint64_t size = storage_file_size(file);
    if((uint64_t)target > size) {
        // Seeking past the end of a file open for writing would grow it;
        // a stream stops at the end instead.
        storage_file_seek(file, (uint32_t)std::min<uint64_t>(size, UINT32_MAX), true);
        return false;
    }
    // Stream positions are 32-bit.
    if(target > UINT32_MAX) return false;
    return storage_file_seek(file, (uint32_t)target, true);
}

size_t file_stream_tell(Stream* stream) {
    return (size_t)storage_file_tell(file_stream_of(stream)->file);
}

size_t file_stream_size(Stream* stream) {
    return (size_t)storage_file_size(file_stream_of(stream)->file);
}

size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(file_stream_of(stream)->file, data, size);
}

size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(file_stream_of(stream)->file, data, size);
}

// The rewrite goes through a scratch file: the bytes before the position,
// the inserted bytes, then the bytes kept after the deleted ones; the
// scratch file is then copied back over the stream's file.
bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    FileStream* instance = file_stream_of(stream);

    TarnString* name = tarn_string_alloc();
    if(!storage_get_next_filename(instance->storage, STORAGE_EXT_PATH_PREFIX, ".scratch", ".pad", name, 255)) {
        // Every scratch name is taken: nothing is changed.
        tarn_string_free(name);
        return false;
    }
    TarnString* scratch_path = tarn_string_alloc_printf(STORAGE_EXT_PATH_PREFIX "/%s.pad", tarn_string_get_cstr(name));
    tarn_string_free(name);

    Stream* scratch = file_stream_alloc(instance->storage);
    const bool created = file_stream_open(scratch, tarn_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_NEW);
    bool result = false;
    do {
        if(!created) break;

        const size_t position = stream_tell(stream);
        const size_t size = stream_size(stream);
        if(position > size) break;
        if(!stream_rewind(stream)) break;
        if(stream_copy(stream, scratch, position) != position) break;

        const size_t deleted = std::min(delete_size, size - position);
        const size_t kept = size - position - deleted;

        if(write_callback && !write_callback(scratch, ctx)) break;
        const size_t inserted_end = stream_tell(scratch);

        if(!stream_seek(stream, (int32_t)deleted, StreamOffsetFromCurrent)) break;
        if(stream_copy(stream, scratch, kept) != kept) break;

        if(!stream_rewind(stream) || !stream_rewind(scratch)) break;
        const size_t total = stream_size(scratch);
        if(stream_copy(scratch, stream, total) != total) break;
        if(!storage_file_truncate(instance->file)) break;
        if(!stream_seek(stream, (int32_t)inserted_end, StreamOffsetFromStart)) break;
        result = true;
    } while(false);

    stream_free(scratch);
    // Only a scratch file this call made is removed: a failed exclusive
    // create means the name belongs to someone else.
    if(created) storage_common_remove(instance->storage, tarn_string_get_cstr(scratch_path));
    tarn_string_free(scratch_path);
    return result;
}

const StreamVTable file_stream_vtable = {
    .free = file_stream_free,
    .eof = file_stream_eof,
    .clean = file_stream_clean,
    .seek = file_stream_seek,
    .tell = file_stream_tell,
    .size = file_stream_size,
    .write = file_stream_write,
    .read = file_stream_read,
    .delete_and_insert = file_stream_delete_and_insert,
};

} // namespace

Stream* file_stream_alloc(Storage* storage) {
    tarn_check(storage);
    FileStream* instance = static_cast<FileStream*>(calloc(1, sizeof(FileStream)));
    instance->stream_base.vtable = &file_stream_vtable;
    instance->storage = storage;
    instance->file = storage_file_alloc(storage);
    return &instance->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    tarn_check(path);
    return storage_file_open(file_stream_of(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    return storage_file_close(file_stream_of(stream)->file);
}
