// The file API: every call packs its operation into a request for the
// storage thread and waits until the thread has carried it out. Also the
// error texts and the descriptor table of the POSIX-style layer.

#include "applications/services/storage/storage_i.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/thread.h"

#include <stdlib.h>
#include <string.h>

#define TAG "StorageApi"

namespace {

// The reply bit of the request lock.
constexpr uint32_t STORAGE_LOCK_FLAG = 0x1;
// A request moves at most this many bytes (its count is 16 bits).
constexpr size_t STORAGE_CHUNK_MAX = 0xFFFF;

void check_file(File* file) {
    tarn_check(file);
    tarn_check(file->storage);
}

// Sends one request and waits for its reply.
void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* reply) {
    StorageMessage message = {};
    message.lock = tarn_event_flag_alloc();
    message.command = command;
    message.data = data;
    message.return_data = reply;
    tarn_check(tarn_message_queue_put(storage->message_queue, &message, TarnWaitForever) == TarnStatusOk);
    tarn_event_flag_wait(message.lock, STORAGE_LOCK_FLAG, TarnFlagWaitAny, TarnWaitForever);
    tarn_event_flag_free(message.lock);
}

// Any error detail is left for the caller to read from file->error_id afterwards.
bool send_file_command(File* file, StorageCommand command) {
    check_file(file);
    SAData data = {};
    data.file.file = file;
    SAReturn reply = {};
    storage_send(file->storage, command, &data, &reply);
    return reply.bool_value;
}

uint64_t send_file_command_u64(File* file, StorageCommand command) {
    check_file(file);
    SAData data = {};
    data.file.file = file;
    SAReturn reply = {};
    storage_send(file->storage, command, &data, &reply);
    return reply.uint64_value;
}

// Sends the caller's thread id along with the path.
FS_Error send_path_command(Storage* storage, StorageCommand command, const char* path) {
    tarn_check(storage);
    tarn_check(path);
    SAData data = {};
    data.path.path = path;
    data.path.thread_id = tarn_thread_get_current_id();
    SAReturn reply = {};
    storage_send(storage, command, &data, &reply);
    return reply.error_value;
}

// Wakes a waiting opener whenever any file or directory is closed.
void storage_close_callback(const void* message, void* context) {
    const StorageEvent* event = (const StorageEvent*)message;
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        tarn_event_flag_set((TarnEventFlag*)context, StorageEventFlagFileClose);
    }
}

// The handle's type is set before the request, whatever the reply.
bool send_open(File* file, const char* path, bool directory, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    SAData data = {};
    if(directory) {
        data.dopen.file = file;
        data.dopen.path = path;
        data.dopen.thread_id = tarn_thread_get_current_id();
    } else {
        data.fopen.file = file;
        data.fopen.path = path;
        data.fopen.access_mode = access_mode;
        data.fopen.open_mode = open_mode;
        data.fopen.thread_id = tarn_thread_get_current_id();
    }
    file->type = directory ? FileTypeOpenDir : FileTypeOpenFile;
    SAReturn reply = {};
    storage_send(file->storage, directory ? StorageCommandDirOpen : StorageCommandFileOpen, &data, &reply);
    return reply.bool_value;
}

// Opens, waiting for a close while the path is held in a conflicting way.
// The subscription comes before the first attempt, so a close between a
// refused attempt and the wait leaves its bit set and is not lost.
bool open_waiting(File* file, const char* path, bool directory, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    check_file(file);
    tarn_check(path);
    TarnEventFlag* closed = tarn_event_flag_alloc();
    TarnPubSub* pubsub = storage_get_pubsub(file->storage);
    TarnPubSubSubscription* subscription = tarn_pubsub_subscribe(pubsub, storage_close_callback, closed);

    bool result;
    for(;;) {
        result = send_open(file, path, directory, access_mode, open_mode);
        if(result || file->error_id != FSE_ALREADY_OPEN) break;
        tarn_event_flag_wait(closed, StorageEventFlagFileClose, TarnFlagWaitAny, TarnWaitForever);
    }

    tarn_pubsub_unsubscribe(pubsub, subscription);
    tarn_event_flag_free(closed);
    return result;
}

// Moves `size` bytes in requests of at most 65535 bytes; stops early on an
// error or a short request.
size_t transfer(File* file, uint8_t* buffer, size_t size, bool write) {
    check_file(file);
    if(size == 0) return 0;
    tarn_check(buffer);
    size_t total = 0;
    for(;;) {
        size_t remaining = size - total;
        // The count is 16 bits, so a chunk tops out at 65535, not 65536.
        uint16_t chunk = (uint16_t)(remaining < STORAGE_CHUNK_MAX ? remaining : STORAGE_CHUNK_MAX);
        SAData data = {};
        if(write) {
            data.fwrite.file = file;
            data.fwrite.buff = buffer + total;
            data.fwrite.bytes_to_write = chunk;
        } else {
            data.fread.file = file;
            data.fread.buff = buffer + total;
            data.fread.bytes_to_read = chunk;
        }
        SAReturn reply = {};
        storage_send(file->storage, write ? StorageCommandFileWrite : StorageCommandFileRead, &data, &reply);
        uint16_t moved = reply.uint16_value > chunk ? chunk : reply.uint16_value;
        total += moved;
        if(file->error_id != FSE_OK || moved < chunk || total == size) return total;
    }
}

// Values not listed give "unknown error".
const char* error_text(FS_Error error_id) {
    switch(error_id) {
    case FSE_OK:
        return "OK";
    case FSE_NOT_READY:
        return "filesystem not ready";
    case FSE_EXIST:
        return "file/dir already exist";
    case FSE_NOT_EXIST:
        return "file/dir not exist";
    case FSE_INVALID_PARAMETER:
        return "invalid parameter";
    case FSE_DENIED:
        return "access denied";
    case FSE_INVALID_NAME:
        return "invalid name/path";
    case FSE_INTERNAL:
        return "internal error";
    case FSE_NOT_IMPLEMENTED:
        return "function not implemented";
    case FSE_ALREADY_OPEN:
        return "file is already open";
    }
    return "unknown error";
}

/* ---- The descriptor table of the POSIX-style layer ---- */

// Descriptor numbers to handles, in ascending order. Nothing adds
// descriptors yet, so the table stays empty.
struct StoragePosixFile {
    uint16_t descriptor;
    File* file;
    StoragePosixFile* next;
};

struct StoragePosix {
    Storage* storage;
    StoragePosixFile* files;
};

// One table for the whole program, tied to a single storage at a time.
StoragePosix* storage_posix = nullptr;

} // namespace

/* ---- Handles ---- */

File* storage_file_alloc(Storage* storage) {
    tarn_check(storage);
    // calloc leaves error_id and file_id zeroed until the first request.
    File* file = (File*)calloc(1, sizeof(File));
    file->type = FileTypeClosed;
    file->storage = storage;
    TARN_LOG_T(TAG, "File/Dir %p alloc", (void*)file);
    return file;
}

// An open handle is closed first, as a directory or a file according to its type.
void storage_file_free(File* file) {
    check_file(file);
    if(storage_file_is_open(file)) {
        if(storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    TARN_LOG_T(TAG, "File/Dir %p free", (void*)file);
    free(file);
}

bool storage_file_is_open(File* file) {
    check_file(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    check_file(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    check_file(file);
    return file->error_id;
}

/* ---- Files ---- */

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    // The id is logged even when the open failed.
    bool result = open_waiting(file, path, false, access_mode, open_mode);
    TARN_LOG_T(TAG, "File %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_file_close(File* file) {
    // The handle counts as closed afterwards even if the close request failed.
    bool result = send_file_command(file, StorageCommandFileClose);
    file->type = FileTypeClosed;
    TARN_LOG_T(TAG, "File %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return result;
}

// Returns the bytes actually moved; a short count means an error or the end of the file.
size_t storage_file_read(File* file, void* buff, size_t to_read) {
    return transfer(file, (uint8_t*)buff, to_read, false);
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    return transfer(file, (uint8_t*)const_cast<void*>(buff), to_write, true);
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    check_file(file);
    SAData data = {};
    data.fseek.file = file;
    data.fseek.offset = offset;
    data.fseek.from_start = from_start;
    SAReturn reply = {};
    storage_send(file->storage, StorageCommandFileSeek, &data, &reply);
    return reply.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return send_file_command_u64(file, StorageCommandFileTell);
}

bool storage_file_truncate(File* file) {
    return send_file_command(file, StorageCommandFileTruncate);
}

uint64_t storage_file_size(File* file) {
    return send_file_command_u64(file, StorageCommandFileSize);
}

bool storage_file_eof(File* file) {
    return send_file_command(file, StorageCommandFileEof);
}

/* ---- Directories ---- */

bool storage_dir_open(File* file, const char* path) {
    bool result = open_waiting(file, path, true, (FS_AccessMode)0, (FS_OpenMode)0);
    TARN_LOG_T(TAG, "Dir %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_dir_close(File* file) {
    bool result = send_file_command(file, StorageCommandDirClose);
    file->type = FileTypeClosed;
    TARN_LOG_T(TAG, "Dir %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return result;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    check_file(file);
    SAData data = {};
    data.dread.file = file;
    data.dread.fileinfo = fileinfo;
    data.dread.name = name;
    data.dread.name_length = name_length;
    SAReturn reply = {};
    storage_send(file->storage, StorageCommandDirRead, &data, &reply);
    return reply.bool_value;
}

/* ---- Paths ---- */

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    tarn_check(storage);
    tarn_check(path);
    SAData data = {};
    data.cstat.path = path;
    data.cstat.fileinfo = fileinfo;
    data.cstat.thread_id = tarn_thread_get_current_id();
    SAReturn reply = {};
    storage_send(storage, StorageCommandCommonStat, &data, &reply);
    return reply.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return send_path_command(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return send_path_command(storage, StorageCommandCommonMkDir, path);
}

// False for directories and for any stat error, not only a missing path.
bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    tarn_check(storage);
    tarn_check(path1);
    tarn_check(path2);
    SAData data = {};
    data.cequivpath.path1 = path1;
    data.cequivpath.path2 = path2;
    data.cequivpath.check_subdir = check_subdir;
    data.cequivpath.thread_id = tarn_thread_get_current_id();
    SAReturn reply = {};
    storage_send(storage, StorageCommandCommonEquivalentPath, &data, &reply);
    return reply.bool_value;
}

bool storage_common_held_by_caller(Storage* storage, const char* path) {
    tarn_check(storage);
    tarn_check(path);
    SAData data = {};
    data.path.path = path;
    data.path.thread_id = tarn_thread_get_current_id();
    SAReturn reply = {};
    storage_send(storage, StorageCommandCommonHeldByCaller, &data, &reply);
    return reply.bool_value;
}

// A directory that already exists counts as success.
bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

// Tries dir/name.ext, then dir/name1.ext, dir/name2.ext and so on. It gives back only the name
// part with its number, without the directory or the extension. For example, with log.txt and
// log1.txt present, the result is "log2". Any stat error counts as a free name.
bool storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    TarnString* nextfilename,
    uint8_t max_len) {
    tarn_check(storage);
    tarn_check(dirname);
    tarn_check(filename);
    tarn_check(fileextension);
    tarn_check(nextfilename);

    // A name that long is given back as it is, so there is nothing to look
    // for.
    if(strlen(filename) >= max_len) {
        // Returned even if that name is taken.
        tarn_string_printf(nextfilename, "%s", filename);
        return true;
    }

    TarnString* candidate = tarn_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t counter = 0;
    bool free_name = false;
    // The counter is 16 bits: after its last value has been tried too, no
    // name is free (rather than wrapping round and searching for ever, or
    // giving back the last name, which exists).
    for(;;) {
        if(storage_common_stat(storage, tarn_string_get_cstr(candidate), nullptr) != FSE_OK) {
            free_name = true;
            break;
        }
        if(counter == UINT16_MAX) break;
        counter++;
        tarn_string_printf(candidate, "%s/%s%d%s", dirname, filename, (int)counter, fileextension);
    }
    tarn_string_free(candidate);

    if(!free_name) {
        // Empty when no name is free.
        tarn_string_reset(nextfilename);
    } else if(counter == 0) {
        tarn_string_printf(nextfilename, "%s", filename);
    } else {
        tarn_string_printf(nextfilename, "%s%d", filename, (int)counter);
    }
    return free_name;
}

/* ---- Other ---- */

const char* storage_error_get_desc(FS_Error error_id) {
    return error_text(error_id);
}

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    return error_text(error_id);
}

bool file_info_is_dir(const FileInfo* file_info) {
    tarn_check(file_info);
    return file_info->flags & FSF_DIRECTORY;
}

TarnPubSub* storage_get_pubsub(Storage* storage) {
    tarn_check(storage);
    return storage->pubsub;
}

void storage_posix_api_init(Storage* storage) {
    tarn_check(storage);
    // Allocated once; a later init rebinds it to the new storage and empties the list.
    if(!storage_posix) storage_posix = (StoragePosix*)calloc(1, sizeof(StoragePosix));
    storage_posix->storage = storage;
    storage_posix->files = nullptr;
}

void storage_posix_api_deinit(Storage* storage) {
    // Frees the table only when it belongs to this storage.
    if(storage_posix && storage_posix->storage == storage) {
        free(storage_posix);
        storage_posix = nullptr;
    }
}
