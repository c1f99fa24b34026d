#pragma once

// The file API. Every call is a request to the storage thread, which owns
// both volumes of the SD card; the caller blocks until the request is done.
//
// Paths are absolute: "/ext/..." (the main volume), "/bkp/..." (the backup
// volume, read-only after start-up), and the per-application aliases
// "/data/..." and "/assets/...", which stand for
// "/ext/apps_data/<app id>/..." and "/ext/apps_assets/<app id>/..." of the
// calling thread. Paths with "." or ".." components or a backslash are
// refused with FSE_INVALID_NAME.
//
// A path can be open for reading by several handles at once; a handle that
// writes excludes every other. Paths are compared the way the volume finds
// names, so every spelling of one file (another case, a FAT short name) is
// the same path. Opening a path that another thread holds in a conflicting
// way waits until it is closed; when the opening thread holds it itself,
// the open fails at once with FSE_DENIED, since that close could never come.

#include "core/pubsub.h"
#include "core/string.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

// Root folders of the volumes and the aliases.
#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

typedef struct Storage Storage;
typedef struct File File;

typedef enum : uint8_t {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum : uint8_t {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
} FS_OpenMode;

typedef enum : uint8_t {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

#define FSF_DIRECTORY 1

typedef struct {
    uint8_t flags; // FSF_DIRECTORY
    uint64_t size; // bytes
} FileInfo;

typedef enum : uint8_t {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

// A volume and the card it lives on.
typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; // sectors per cluster
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

// Published on the storage hub (storage_get_pubsub) from the storage thread.
typedef struct {
    StorageEventType type;
} StorageEvent;

// The event-flag bit an opener waits on for a close.
#define StorageEventFlagFileClose 1

// Handles.
File* storage_file_alloc(Storage* storage);
// Closes the handle first when it is open.
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
// The result of the handle's last operation.
FS_Error storage_file_get_error(File* file);

// Files. Open waits while another thread holds the path open in a
// conflicting way (FSE_DENIED when the calling thread holds it). A
// handle whose open failed still counts as open and must be closed (or
// freed). Read and write move any size (cut into requests of at most
// 65535 bytes) and return the bytes moved; the handle's error tells why a
// count came out short.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
// Absolute when `from_start`, else forward from the current position.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
// Cuts the file at the current position.
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_eof(File* file);

// Directories. Read returns the next entry (`fileinfo` and `name` may be
// null; `name` gets at most `name_length` bytes with the terminator) and
// false at the end (error FSE_NOT_EXIST) or on an error.
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

// Paths. `fileinfo` may be null (an existence test).
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
// A file or an empty directory.
FS_Error storage_common_remove(Storage* storage, const char* path);
// One directory level.
FS_Error storage_common_mkdir(Storage* storage, const char* path);
// True for an existing entry that is not a directory.
bool storage_file_exists(Storage* storage, const char* path);
// True when both paths name the same path of one storage by the volume's
// rules for names (aliases expanded, trailing '/' ignored); with
// `check_subdir`, also when `path2` lies below `path1`.
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);
// True when a handle the calling thread opened holds `path` (in any mode,
// under any spelling of it): an open of it for writing would be refused.
bool storage_common_held_by_caller(Storage* storage, const char* path);
// True when the directory was made or already exists.
bool storage_simply_mkdir(Storage* storage, const char* path);
// A name for a new file in `dirname`: `filename`, or `filename` followed by
// the smallest counter (1 to 65535) for which "<dirname>/<filename><counter>
// <ext>" does not exist; true. Plain `filename` when it is `max_len`
// characters or longer (without looking); true. When every counter up to
// 65535 is taken no name is free: `nextfilename` is left empty and the
// result is false. The name has neither directory nor extension.
bool storage_get_next_filename(
    Storage* storage,
    const char* dirname,
    const char* filename,
    const char* fileextension,
    TarnString* nextfilename,
    uint8_t max_len);

// Texts of the error values ("unknown error" for any other value).
const char* storage_error_get_desc(FS_Error error_id);
const char* filesystem_api_error_get_desc(FS_Error error_id);

bool file_info_is_dir(const FileInfo* file_info);

// The hub on which StorageEvents are published.
TarnPubSub* storage_get_pubsub(Storage* storage);

// Creates the (single) descriptor table of the POSIX-style layer.
void storage_posix_api_init(Storage* storage);

// The service thread's entry (the service table starts it); never returns.
int32_t storage_srv(void* p);

#ifdef __cplusplus
}
#endif
