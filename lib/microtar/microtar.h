#pragma once
// microtar: a small walker over tar archives read through caller-supplied
// I/O callbacks (a plain file, or a decompressor that can only go forward).
//
// What it reads. An archive is a sequence of 512-byte header blocks, each
// followed by its entry's data padded to a multiple of 512 bytes. Every
// header's checksum is verified (the sum of its bytes with the checksum field
// counted as spaces). The first all-zero block is the end of the archive. The
// numeric fields are octal text or, for values too large for octal, the
// base-256 form; every field is read within its own width, so a 100-byte
// name that fills its field without a NUL is simply 100 bytes long.
//
// Names. The entry name is the ustar prefix and name fields joined with "/"
// (the prefix only exists in POSIX ustar headers), unless a long name was
// given for the entry: a pax extended header ('x') with a "path" record or a
// long-name entry ('L'). Such records, and 'K' and "linkpath" for the link
// target, "size" for the data size, apply to the one entry that follows
// them; they are used by the walker and never handed to the caller, and
// global pax headers ('g') are skipped. Names are at most MTAR_NAME_MAX
// bytes; a longer one ends the walk with MTAR_ENAMETOOLONG.
//
// The walker only ever seeks forward, except for the rewind to offset 0 at
// the start of a walk, so a stream that decodes as it goes can serve it.
// Stream positions are 32-bit: an entry whose size would carry the position
// past 4 GiB ends the walk with MTAR_EBADHEADER instead of wrapping.
#include <cstddef>
#include <cstdint>

/// Results. The I/O callbacks report their failures with the same codes.
enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1, ///< not open, wrong access mode or null argument
    MTAR_EREADFAIL = -3, ///< the stream could not supply the bytes asked for
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6, ///< a header block whose checksum does not match
    MTAR_EBADHEADER = -7, ///< a malformed field, or a size that does not fit
    MTAR_ENAMETOOLONG = -8, ///< an entry name or link target over MTAR_NAME_MAX
};

/// Entry types (the header's type byte). A NUL type is an old-style regular file.
enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
    MTAR_TCONT = '7',
};

typedef enum {
    MTAR_READ = 0,
    MTAR_WRITE = 1,
} mtar_access;

/// Longest entry name or link target, in bytes, without the NUL.
#define MTAR_NAME_MAX 256

/// Largest pax extended header or long name entry the walker takes in.
#define MTAR_META_MAX (64u * 1024u)

/// I/O callbacks on the archive stream. read and write move exactly `size`
/// bytes and return `size`, or return a negative MTAR_E* code; seek goes to
/// an absolute offset and returns 0 or a negative code; close returns 0 or a
/// negative code. Reading needs read and seek, writing needs write; close is
/// optional.
typedef struct {
    int (*read)(void* stream, void* data, uint32_t size);
    int (*write)(void* stream, const void* data, uint32_t size);
    int (*seek)(void* stream, uint32_t offset);
    int (*close)(void* stream);
} mtar_ops;

typedef struct {
    uint32_t mode;
    uint32_t owner;
    uint32_t group;
    uint32_t size; ///< bytes of data stored for the entry (0 for directories and links)
    int64_t mtime;
    char type; ///< MTAR_T*, or any other type byte as found
    char name[MTAR_NAME_MAX + 1];
    char linkname[MTAR_NAME_MAX + 1];
} mtar_header_t;

/// The walker's state; embed it anywhere and set it up with mtar_init.
typedef struct {
    const mtar_ops* ops;
    void* stream;
    mtar_access access;
    bool open;
    uint32_t pos; ///< where the stream is, as far as the walker moved it
    uint32_t data_remaining; ///< unread data bytes of the current entry
    uint32_t next_header; ///< offset of the header after the current entry
    uint8_t overrides; ///< long name, link target or size given for the next entry
    mtar_header_t header; ///< the current entry
    uint8_t block[512];
} mtar_t;

/// Called once per entry; a non-zero result stops the walk and is returned
/// by mtar_foreach.
typedef int (*mtar_foreach_cb)(mtar_t* tar, const mtar_header_t* header, void* context);

/// Sets up `tar` on `stream`. MTAR_EFAILURE when an argument is null or the
/// callbacks that `access` needs are missing.
int mtar_init(mtar_t* tar, mtar_access access, const mtar_ops* ops, void* stream);

/// Calls the close callback (if any) and marks `tar` closed. MTAR_EFAILURE
/// when it was not open; otherwise the close callback's result.
int mtar_close(mtar_t* tar);

bool mtar_is_open(const mtar_t* tar);

mtar_access mtar_access_mode(const mtar_t* tar);

/// Rewinds the stream and calls `cb` for every entry, in archive order.
/// Returns MTAR_ESUCCESS when the walk reached the end-of-archive block, the
/// first non-zero result of `cb`, or a negative MTAR_E* code for a damaged
/// archive or a failing stream.
int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* context);

/// Inside a mtar_foreach callback: reads up to `size` bytes of the current
/// entry's data. Returns the count read, 0 once the data is used up, or a
/// negative MTAR_E* code.
int mtar_read_data(mtar_t* tar, void* data, uint32_t size);

/// True when the current entry's data is used up (or there is no entry).
bool mtar_eof_data(const mtar_t* tar);

/// A short text for an MTAR_E* code.
const char* mtar_strerror(int err);
