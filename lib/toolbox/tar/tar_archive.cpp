/*
 * Reads and unpacks tar archives from storage, whether plain or wrapped in heatshrink or gzip
 * compression, and opens plain archives for writing. Opening installs I/O callbacks for microtar.
 * For a plain archive they act directly on the archive file. For a compressed one a CompressStream
 * passes reads through a streaming decoder, which pulls compressed bytes from that same file.
 * Unpacking walks the entries with mtar_foreach, and its callback filters each entry, checks its
 * name and turns it into a relative path, then makes a directory or copies the entry's data into a
 * new file. After the walk, a compressed archive's decoder is finished so that its check value is
 * verified.
 */
#include "lib/toolbox/tar/tar_archive.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "lib/microtar/microtar.h"
#include "lib/toolbox/compress.h"
#include "lib/toolbox/path.h"

#include <stdlib.h>
#include <string.h>

#define TAG "TarArch"

namespace {

// The size of the heap buffer used, once per extracted file, to move an entry's data from the
// archive to its output file.
constexpr size_t kFileBufferSize = 0x4000;
constexpr uint16_t kHeatshrinkInputBufferSize = 0x4000;
// An output file is tried this many times, with kOpenRetryDelayMs between tries.
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryDelayMs = 25;

// Offset and value of the POSIX ustar magic and version.
constexpr uint32_t kUstarMagicOffset = 257;
constexpr uint8_t kUstarMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
constexpr uint8_t kGzipMagic[3] = {0x1F, 0x8B, 0x08}; // magic and the deflate method

// Stops a walk at an entry that could not be unpacked.
constexpr int kEntryFailed = MTAR_EFAILURE;

} // namespace

// stream lives from tar_archive_alloc to tar_archive_free and is reopened by each
// tar_archive_open. For a compressed archive, tar's I/O context is a CompressStream that refers to
// this same file.
struct TarArchive {
    Storage* storage;
    File* stream; // the archive file, owned
    mtar_t tar;
    // The decoder of a compressed archive (owned by the walker's stream);
    // null for a plain one.
    CompressStreamDecoder* decoder;
    // An optional filter that is asked about every entry before it is unpacked; false skips the
    // entry.
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

// I/O context of a compressed archive.
typedef struct {
    File* stream;
    CompressStreamDecoder* decoder;
    // The file offset that a seek to 0 returns to: the size of the heatshrink header, or 0 for
    // gzip.
    size_t header_skip; // bytes before the compressed data
} CompressStream;

// Context of one unpack run.
typedef struct {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
    const char* failure; // why the entry that stopped the walk failed
} TarArchiveDirectoryOpParams;

namespace {

/* ---- the plain archive file ---- */

int mtar_storage_file_read(void* stream, void* data, uint32_t size) {
    const size_t read = storage_file_read((File*)stream, data, size);
    // microtar gets either the full count or a negative error, so a short read is reported as a
    // failure and not as partial data.
    return read == size ? (int)size : MTAR_EREADFAIL;
}

int mtar_storage_file_write(void* stream, const void* data, uint32_t size) {
    const size_t written = storage_file_write((File*)stream, data, size);
    return written == size ? (int)size : MTAR_EWRITEFAIL;
}

int mtar_storage_file_seek(void* stream, uint32_t offset) {
    File* file = (File*)stream;
    // An entry size running past the end of the archive would otherwise
    // only show as a failing read later (or grow a file open for writing).
    if(offset > storage_file_size(file)) return MTAR_ESEEKFAIL;
    return storage_file_seek(file, offset, true) ? 0 : MTAR_ESEEKFAIL;
}

int mtar_storage_file_close(void* stream) {
    // Tolerates a null context, for which there is nothing to close.
    if(stream) storage_file_close((File*)stream);
    return 0;
}

const mtar_ops filesystem_ops = {
    .read = mtar_storage_file_read,
    .write = mtar_storage_file_write,
    .seek = mtar_storage_file_seek,
    .close = mtar_storage_file_close,
};

/* ---- a compressed archive file ---- */

// Compressed input for the decoder, straight from the archive file.
int32_t file_read_cb(void* context, uint8_t* buffer, size_t size) {
    File* file = (File*)context;
    // The request is capped so that the count fits the int32_t return value.
    if(size > INT32_MAX) size = INT32_MAX;
    const size_t read = storage_file_read(file, buffer, size);
    // A short read with no storage error is the end of the file and is returned as a count; only a
    // storage error becomes -1.
    if(read < size && storage_file_get_error(file) != FSE_OK) return -1;
    return (int32_t)read;
}

int mtar_compress_read(void* stream, void* data, uint32_t size) {
    CompressStream* compress = (CompressStream*)stream;
    // A gzip read at the end of the stream comes back short but successful;
    // a partly filled header or data block is an error, not data.
    const size_t before = compress_stream_decoder_tell(compress->decoder);
    if(!compress_stream_decoder_read(compress->decoder, (uint8_t*)data, size)) return MTAR_EREADFAIL;
    // The amount produced is measured as the change in the decoder's output position, since the
    // read call only reports success.
    const size_t produced = compress_stream_decoder_tell(compress->decoder) - before;
    return produced == size ? (int)size : MTAR_EREADFAIL;
}

int mtar_compress_seek(void* stream, uint32_t offset) {
    CompressStream* compress = (CompressStream*)stream;
    // Offset 0 is the only backward seek that works: the file returns to the first compressed byte
    // and the decoder starts over.
    if(offset == 0) {
        // Start over from the first compressed byte.
        if(!storage_file_seek(compress->stream, (uint32_t)compress->header_skip, true)) return MTAR_ESEEKFAIL;
        return compress_stream_decoder_reset(compress->decoder) ? 0 : MTAR_ESEEKFAIL;
    }
    // The decoder only goes forward; going back is the walker's error.
    if(offset < compress_stream_decoder_tell(compress->decoder)) return MTAR_ESEEKFAIL;
    return compress_stream_decoder_seek(compress->decoder, offset) ? 0 : MTAR_ESEEKFAIL;
}

// Frees the decoder and the context, and closes the archive file. The File handle itself stays
// allocated in TarArchive until tar_archive_free.
int mtar_compress_close(void* stream) {
    CompressStream* compress = (CompressStream*)stream;
    compress_stream_decoder_free(compress->decoder);
    storage_file_close(compress->stream);
    free(compress);
    return 0;
}

// There is no write callback, so compressed archives can only be read.
const mtar_ops compress_ops = {
    .read = mtar_compress_read,
    .write = nullptr,
    .seek = mtar_compress_seek,
    .close = mtar_compress_close,
};

/* ---- opening ---- */

bool read_at(File* file, uint32_t offset, uint8_t* data, size_t size) {
    // An absolute seek followed by an exact read; false if either fails or the read comes up
    // short.
    return storage_file_seek(file, offset, true) && storage_file_read(file, data, size) == size;
}

uint32_t load_le32(const uint8_t* bytes) {
    // Little-endian: the bytes 01 02 03 04 give 0x04030201.
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
}

// Probes a separately opened handle in a fixed order: heatshrink magic at offset 0, gzip magic at
// 0, then ustar magic at 257. An unrecognized file is still taken as plain tar, so false means
// only that the file could not be opened.
bool detect_archive_mode(Storage* storage, const char* path, TarOpenMode* mode) {
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TARN_LOG_E(TAG, "Cannot open file: %s", path);
        storage_file_free(file);
        return false;
    }

    // Zeroed and sized for the longest magic; every probe reuses it.
    uint8_t bytes[sizeof(kUstarMagic)] = {};
    if(read_at(file, 0, bytes, 4) && load_le32(bytes) == HEATSHRINK_STREAM_MAGIC) {
        TARN_LOG_D(TAG, "Heatshrink detected");
        *mode = TarOpenModeReadHeatshrink;
    } else if(read_at(file, 0, bytes, sizeof(kGzipMagic)) && memcmp(bytes, kGzipMagic, sizeof(kGzipMagic)) == 0) {
        TARN_LOG_D(TAG, "Gzip detected");
        *mode = TarOpenModeReadGzip;
    } else if(
        read_at(file, kUstarMagicOffset, bytes, sizeof(kUstarMagic)) &&
        memcmp(bytes, kUstarMagic, sizeof(kUstarMagic)) == 0) {
        TARN_LOG_D(TAG, "Tarball detected");
        *mode = TarOpenModeRead;
    } else {
        TARN_LOG_W(TAG, "File format cannot be recognized, assuming TAR");
        *mode = TarOpenModeRead;
    }
    storage_file_free(file);
    return true;
}

// microtar over a decoder that pulls from the archive file, which stands
// at the first compressed byte.
bool open_compressed(TarArchive* archive, CompressType type, const void* config, size_t header_skip) {
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, config, file_read_cb, archive->stream);
    if(!decoder) return false;
    CompressStream* compress = (CompressStream*)malloc(sizeof(CompressStream));
    compress->stream = archive->stream;
    compress->decoder = decoder;
    compress->header_skip = header_skip;
    archive->decoder = decoder;
    mtar_init(&archive->tar, MTAR_READ, &compress_ops, compress);
    return true;
}

bool open_heatshrink(TarArchive* archive) {
    // Reads the header at the file's current position, which is the start right after the file is
    // opened. The window and look-ahead settings are taken from it.
    uint8_t bytes[sizeof(HeatshrinkStreamHeader)];
    if(storage_file_read(archive->stream, bytes, sizeof(bytes)) != sizeof(bytes) ||
       load_le32(bytes) != HEATSHRINK_STREAM_MAGIC) {
        return false;
    }
    const HeatshrinkStreamHeader* header = (const HeatshrinkStreamHeader*)bytes;
    const CompressConfigHeatshrink config = {
        .window_sz2 = header->window_sz2,
        .lookahead_sz2 = header->lookahead_sz2,
        .input_buffer_sz = kHeatshrinkInputBufferSize,
    };
    // Passing the header size as header_skip makes a restart seek past the header.
    if(!open_compressed(archive, CompressTypeHeatshrink, &config, sizeof(bytes))) {
        TARN_LOG_E(
            TAG, "Unsupported heatshrink layout: window %u, look-ahead %u", config.window_sz2, config.lookahead_sz2);
        return false;
    }
    return true;
}

/* ---- unpacking ---- */

// `name` as a path below the destination: a leading "./" and empty
// components dropped. False for a name that could leave the destination
// or name something else than written: a "." or ".." component, or a
// backslash (a separator elsewhere).
bool entry_path(const char* name, TarnString* out) {
    // Example: "./a//b/c" becomes "a/b/c"; "a/../b" and "a\b" give false; "./" gives an empty path
    // and true.
    tarn_string_reset(out);
    if(strchr(name, '\\')) return false;
    while(name[0] == '.' && name[1] == '/') name += 2;

    const char* p = name;
    while(*p) {
        while(*p == '/') p++;
        const char* end = p;
        while(*end && *end != '/') end++;
        const size_t length = (size_t)(end - p);
        // Reached only after trailing slashes, at the end of the name.
        if(length == 0) break;
        if((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) return false;
        if(!tarn_string_empty(out)) tarn_string_push_back(out, '/');
        for(const char* c = p; c < end; c++) tarn_string_push_back(out, *c);
        p = end;
    }
    return true;
}

// Null when the file was written whole, else why not.
const char* archive_extract_current_file(TarArchive* archive, const char* dst_path) {
    // Opens with create-always, which replaces any existing file, trying several times. It then
    // copies chunks until microtar reports that the entry's data is used up.
    File* out = storage_file_alloc(archive->storage);
    bool opened = false;
    for(int retries = kOpenAttempts - 1; retries >= 0; retries--) {
        if(storage_file_open(out, dst_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            opened = true;
            break;
        }
        TARN_LOG_W(TAG, "Failed to open '%s', reties: %d", dst_path, retries);
        // The handle is closed before each new try.
        storage_file_close(out);
        tarn_delay_ms(kOpenRetryDelayMs);
    }

    bool success = opened;
    // The cause is taken from the handle's error before the copy loop runs.
    const char* cause = opened ? nullptr : storage_error_get_desc(storage_file_get_error(out));
    uint8_t* buffer = (uint8_t*)malloc(kFileBufferSize);
    while(success && !mtar_eof_data(&archive->tar)) {
        const int read = mtar_read_data(&archive->tar, buffer, kFileBufferSize);
        if(read <= 0) {
            success = false;
            // Zero bytes before the entry's data is used up means the archive stops inside this
            // file.
            cause = read < 0 ? mtar_strerror(read) : "archive ends inside the file";
        } else if(storage_file_write(out, buffer, (size_t)read) != (size_t)read) {
            success = false;
            // A short write with no storage error is reported as a full card.
            cause = storage_file_get_error(out) == FSE_OK ? "card full"
                                                            : storage_error_get_desc(storage_file_get_error(out));
        }
    }
    if(!success) TARN_LOG_E(TAG, "Failed to extract '%s': %s", dst_path, cause);
    storage_file_free(out);
    free(buffer);
    return success ? nullptr : cause;
}

// Returning 0 lets the walk go on, so filtered, unsupported and unsafe entries are only logged and
// skipped. Only a directory or file that fails returns kEntryFailed, which stops the walk and
// leaves the reason in op_params->failure.
int archive_extract_foreach_cb(mtar_t* tar, const mtar_header_t* header, void* context) {
    (void)tar;
    TarArchiveDirectoryOpParams* op_params = (TarArchiveDirectoryOpParams*)context;
    TarArchive* archive = op_params->archive;
    const bool is_directory = header->type == MTAR_TDIR;
    // Type '\0' also counts as a regular file, as in older tar headers.
    const bool is_file = header->type == MTAR_TREG || header->type == '\0';

    // The filter sees the raw header name, before it is checked or converted.
    if(archive->unpack_cb && !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        TARN_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return 0;
    }
    if(!is_directory && !is_file) {
        TARN_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return 0;
    }

    TarnString* name = tarn_string_alloc();
    // An empty path is allowed for a directory, where it means the destination itself, but not for
    // a file.
    if(!entry_path(header->name, name) || (is_file && tarn_string_empty(name))) {
        TARN_LOG_W(TAG, "not extracting unsafe name \"%s\"", header->name);
        tarn_string_free(name);
        return 0;
    }

    int result = 0;
    TarnString* full_path = tarn_string_alloc();
    if(is_directory) {
        // The destination itself ("/", "./") exists already.
        if(!tarn_string_empty(name)) {
            path_concat(op_params->work_dir, tarn_string_get_cstr(name), full_path);
            if(!storage_simply_mkdir(archive->storage, tarn_string_get_cstr(full_path))) {
                TARN_LOG_E(TAG, "Failed to create directory '%s'", tarn_string_get_cstr(full_path));
                op_params->failure = "a folder could not be made";
                result = kEntryFailed;
            }
        }
    } else {
        TARN_LOG_D(TAG, "Extracting %u bytes to '%s'", (unsigned)header->size, header->name);
        // The converter changes the relative name in place, after the name check and before it is
        // joined to the destination.
        if(op_params->converter) op_params->converter(name);
        path_concat(op_params->work_dir, tarn_string_get_cstr(name), full_path);
        op_params->failure = archive_extract_current_file(archive, tarn_string_get_cstr(full_path));
        if(op_params->failure) result = kEntryFailed;
    }
    tarn_string_free(full_path);
    tarn_string_free(name);
    return result;
}

} // namespace

// A public wrapper that adds null checks.
bool tar_archive_entry_path(const char* name, TarnString* path) {
    tarn_check(name);
    tarn_check(path);
    return entry_path(name, path);
}

TarArchive* tar_archive_alloc(Storage* storage) {
    tarn_check(storage);
    TarArchive* archive = (TarArchive*)malloc(sizeof(TarArchive));
    archive->storage = storage;
    // One file handle serves the archive for its whole life; each open reuses it.
    archive->stream = storage_file_alloc(storage);
    archive->decoder = nullptr;
    return archive;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    tarn_check(archive);
    tarn_check(path);
    // Opening an archive whose tar is already open is a fatal check.
    tarn_check(!mtar_is_open(&archive->tar));

    // Auto mode probes the file through its own handle and puts the mode it found in place of
    // auto.
    if(mode == TarOpenModeReadAuto && !detect_archive_mode(archive->storage, path, &mode)) return false;

    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch(mode) {
    case TarOpenModeRead:
    case TarOpenModeReadHeatshrink:
    case TarOpenModeReadGzip:
        access = FSAM_READ;
        open_mode = FSOM_OPEN_EXISTING;
        break;
    case TarOpenModeWrite:
        access = FSAM_WRITE;
        open_mode = FSOM_CREATE_ALWAYS;
        break;
    // Unknown modes fail before any file is opened.
    default:
        return false;
    }

    if(!storage_file_open(archive->stream, path, access, open_mode)) {
        storage_file_close(archive->stream);
        return false;
    }

    bool opened = false;
    switch(mode) {
    case TarOpenModeReadGzip:
        opened = open_compressed(archive, CompressTypeGzip, nullptr, 0);
        break;
    case TarOpenModeReadHeatshrink:
        opened = open_heatshrink(archive);
        break;
    case TarOpenModeRead:
        opened = mtar_init(&archive->tar, MTAR_READ, &filesystem_ops, archive->stream) == MTAR_ESUCCESS;
        break;
    case TarOpenModeWrite:
        opened = mtar_init(&archive->tar, MTAR_WRITE, &filesystem_ops, archive->stream) == MTAR_ESUCCESS;
        break;
    default:
        tarn_crash("unreachable");
    }
    // After a failed setup the archive file is closed here, so the handle can be opened again.
    if(!opened) storage_file_close(archive->stream);
    return opened;
}

void tar_archive_free(TarArchive* archive) {
    tarn_check(archive);
    // The decoder pointer is cleared because the decoder belonged to the compressed I/O context.
    if(mtar_is_open(&archive->tar)) mtar_close(&archive->tar);
    archive->decoder = nullptr;
    storage_file_free(archive->stream);
    free(archive);
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    tarn_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

// Progress is the archive file's byte position against its size, each capped at INT32_MAX. For a
// compressed archive this counts compressed bytes consumed, not unpacked output. False when the
// archive is not open for reading.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    tarn_check(archive);
    if(!mtar_is_open(&archive->tar) || mtar_access_mode(&archive->tar) != MTAR_READ) return false;
    if(processed) {
        const uint64_t position = storage_file_tell(archive->stream);
        *processed = position > INT32_MAX ? INT32_MAX : (int32_t)position;
    }
    if(total) {
        const uint64_t size = storage_file_size(archive->stream);
        *total = size > INT32_MAX ? INT32_MAX : (int32_t)size;
    }
    return true;
}

// Entries are unpacked in archive order. A failing entry stops the walk, and entries already
// unpacked stay on storage.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    tarn_check(archive);
    tarn_check(destination);

    TarArchiveDirectoryOpParams params = {
        .archive = archive,
        .work_dir = destination,
        .converter = converter,
        .failure = nullptr,
    };
    TARN_LOG_I(TAG, "Restoring '%s'", destination);
    const int result = mtar_foreach(&archive->tar, archive_extract_foreach_cb, &params);
    if(result != MTAR_ESUCCESS) {
        // An entry that failed has said which one; this line says why.
        TARN_LOG_E(TAG, "Unpacking '%s' stopped: %s", destination,
                   result == kEntryFailed && params.failure ? params.failure : mtar_strerror(result));
        return false;
    }
    // The walk ends at the end-of-archive blocks, before a compressed
    // stream's own end: only there does gzip check its data (CRC-32 and
    // length), so a corrupted payload would otherwise unpack as a success.
    if(archive->decoder && !compress_stream_decoder_finish(archive->decoder)) {
        TARN_LOG_E(TAG, "Unpacking '%s' failed: the compressed archive does not end with a matching check value",
                   destination);
        return false;
    }
    return true;
}
