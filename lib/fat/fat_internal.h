/**
 * @file fat_internal.h
 * Shared pieces of the FAT library: on-disk layout constants, little-endian
 * access, the volume layer (window, FAT, bitmap, clusters), the directory
 * layer and the Unicode helpers. Not part of the public interface.
 */
#pragma once

#include "lib/fat/fat.h"

#include <string.h>

namespace fat {

constexpr UINT kSectorSize = FF_SS;
constexpr UINT kEntrySize = 32;
constexpr UINT kEntriesPerSector = kSectorSize / kEntrySize;
constexpr UINT kMaxName = 255; // UTF-16 units

/** Canonical FAT values, whatever the FAT width on disk. */
constexpr DWORD kEoc = 0xFFFFFFFF;
constexpr DWORD kBad = 0xFFFFFFF7;
constexpr LBA_t kNoSector = 0xFFFFFFFF;
constexpr DWORD kUnknown = 0xFFFFFFFF;

/** FIL::flag bits above FA_READ / FA_WRITE. */
constexpr BYTE kFileModified = 0x40;
constexpr BYTE kFileBufDirty = 0x80;

/** FFOBJID::stat for exFAT objects whose clusters need no FAT chain. */
constexpr BYTE kContiguous = 2;

/** FAT directory entry fields. */
constexpr UINT kDirName = 0;
constexpr UINT kDirAttr = 11;
constexpr UINT kDirNtRes = 12;
constexpr UINT kDirCrtTime10 = 13;
constexpr UINT kDirCrtTime = 14;
constexpr UINT kDirCrtDate = 16;
constexpr UINT kDirAccDate = 18;
constexpr UINT kDirClusHi = 20;
constexpr UINT kDirModTime = 22;
constexpr UINT kDirModDate = 24;
constexpr UINT kDirClusLo = 26;
constexpr UINT kDirFileSize = 28;
constexpr UINT kLfnOrd = 0;
constexpr UINT kLfnType = 12;
constexpr UINT kLfnChksum = 13;
constexpr BYTE kAttrVolume = 0x08;
constexpr BYTE kAttrLfn = 0x0F;
constexpr BYTE kAttrMask = 0x3F;
constexpr BYTE kLfnLast = 0x40;
constexpr BYTE kDeleted = 0xE5;
constexpr BYTE kNtResLowerBase = 0x08;
constexpr BYTE kNtResLowerExt = 0x10;

/** exFAT directory entry types and fields. */
constexpr BYTE kXBitmap = 0x81;
constexpr BYTE kXUpcase = 0x82;
constexpr BYTE kXLabel = 0x83;
constexpr BYTE kXFile = 0x85;
constexpr BYTE kXStream = 0xC0;
constexpr BYTE kXName = 0xC1;
constexpr BYTE kXInUse = 0x80;
constexpr UINT kXSecCount = 1;
constexpr UINT kXSetSum = 2;
constexpr UINT kXAttr = 4;
constexpr UINT kXCrtTime = 8;
constexpr UINT kXModTime = 12;
constexpr UINT kXAccTime = 16;
constexpr UINT kXCrtTime10 = 20;
constexpr UINT kXModTime10 = 21;
constexpr UINT kXCrtTz = 22;
constexpr UINT kXModTz = 23;
constexpr UINT kXAccTz = 24;
constexpr UINT kXFlags = 1;
constexpr UINT kXNameLen = 3;
constexpr UINT kXNameHash = 4;
constexpr UINT kXValidSize = 8;
constexpr UINT kXFirstClus = 20;
constexpr UINT kXDataLen = 24;
constexpr BYTE kXFlagAlloc = 0x01;
constexpr BYTE kXFlagNoChain = 0x02;
constexpr UINT kXNameChars = 15;
constexpr UINT kXMaxSet = 19; // file + stream + 17 name entries (255 units)

/** Largest directory: FAT 65536 entries, exFAT 256 MiB. */
constexpr DWORD kFatDirMax = 65536u * kEntrySize;
constexpr DWORD kExfatDirMax = 256u * 1024 * 1024;

inline WORD ld16(const BYTE* p) {
    return WORD(p[0] | (p[1] << 8));
}
inline DWORD ld32(const BYTE* p) {
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}
inline QWORD ld64(const BYTE* p) {
    return QWORD(ld32(p)) | (QWORD(ld32(p + 4)) << 32);
}
inline void st16(BYTE* p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}
inline void st64(BYTE* p, QWORD v) {
    st32(p, DWORD(v));
    st32(p + 4, DWORD(v >> 32));
}

/** A directory entry as read from disk, FAT or exFAT. */
struct Entry {
    BYTE attr;
    BYTE stat; // exFAT: kContiguous when the stream has no FAT chain
    BYTE ntres; // FAT: lower-case flags of the short name
    BYTE sfn[11]; // FAT: short name as stored
    DWORD sclust;
    FSIZE_t size;
    FSIZE_t valid;
    DWORD mtime; // date << 16 | time
    DWORD ofs; // offset of the short-name entry (FAT) or file entry (exFAT)
    DWORD set_ofs; // offset of the first entry of the set
    UINT set_count; // entries in the set
    LBA_t sect; // FAT: sector of the short-name entry
    UINT sect_ofs; // FAT: its offset in that sector
    UINT name_len;
    bool has_lfn;
    WCHAR name[kMaxName + 1];
};

/* ---- Volume layer (fat_volume.cpp) ---- */

/** Volume number of a path ("0:" / "1:" / none = 0), moving past the prefix. */
int get_ldnumber(const TCHAR** path);
/** Finds the volume of a path and mounts it if needed. */
FRESULT mount_volume(const TCHAR** path, FATFS** rfs, bool write);
/** Checks that an object belongs to the current mount of a ready volume. */
FRESULT validate(const FFOBJID* obj);
/** Forgets every mounted volume of a physical drive (after repartitioning). */
void forget_drive(BYTE pdrv);
/** The registered volume object of a volume number, or null. */
FATFS* volume_object(int vol);

FRESULT sync_window(FATFS* fs);
FRESULT move_window(FATFS* fs, LBA_t sect);
/** Writes the window, the FAT32 information sector, and syncs the disk. */
FRESULT sync_fs(FATFS* fs);

inline DWORD cluster_bytes(const FATFS* fs) {
    return fs->csize * kSectorSize;
}
inline LBA_t clust2sect(const FATFS* fs, DWORD clst) {
    return fs->database + LBA_t(clst - 2) * fs->csize;
}
inline bool valid_cluster(const FATFS* fs, DWORD clst) {
    return clst >= 2 && clst < fs->n_fatent;
}

FRESULT fat_get(FATFS* fs, DWORD clst, DWORD* val);
FRESULT fat_put(FATFS* fs, DWORD clst, DWORD val);
/** Next cluster of an object's chain: a valid cluster or kEoc. */
FRESULT next_cluster(const FFOBJID* obj, DWORD clst, DWORD* next);
/** Appends a cluster after clst (0: starts a chain, setting obj->sclust).
 * With zero set the cluster is cleared before it is linked. *ncl = 0: volume full. */
FRESULT create_chain(FFOBJID* obj, DWORD clst, DWORD* ncl, bool zero);
/** Frees clst and what follows; pclst (if not 0) becomes the chain's end first. */
FRESULT remove_chain(FFOBJID* obj, DWORD clst, DWORD pclst);
/** Counts the free clusters (cached in fs->free_clst). */
FRESULT count_free(FATFS* fs);
/** Largest object size the volume can hold in clusters. */
inline FSIZE_t heap_bytes(const FATFS* fs) {
    return FSIZE_t(fs->n_fatent - 2) * cluster_bytes(fs);
}

/* ---- Unicode (fat_unicode.cpp) ---- */

/** Upper case of a UTF-16 unit by the rules of the Unicode data. */
WCHAR upcase_builtin(WCHAR c);
/** Upper case as the volume compares names (exFAT: the volume's own table). */
WCHAR upcase(const FATFS* fs, WCHAR c);
/** Decodes one UTF-8 code point; returns false on malformed input. */
bool utf8_next(const char** p, DWORD* cp);
/** Encodes UTF-16 as UTF-8 into out (size bytes, terminated); returns bytes written. */
UINT utf16_to_utf8(const WCHAR* s, UINT n, char* out, UINT size);
/** exFAT name hash of an up-cased name. */
WORD name_hash(const FATFS* fs, const WCHAR* name, UINT len);
/** Loads the up-case table of an exFAT volume (FirstCluster, DataLength, checksum). */
FRESULT load_upcase(FATFS* fs, DWORD clst, QWORD size, DWORD checksum);
/** Releases the loaded up-case table. */
void free_upcase(FATFS* fs);
/** Produces our compressed up-case table for new exFAT volumes, one 16-bit
 * value at a time (identity runs as 0xFFFF followed by their length). */
struct UpcaseGen {
    DWORD ch;
    WORD pending;
    bool has_pending;
};
void upcase_gen_init(UpcaseGen* g);
bool upcase_gen_next(UpcaseGen* g, WORD* v);

/* ---- Directory layer (fat_dir.cpp) ---- */

/** Opens the root directory of a volume into dp. */
void dir_root(DIR* dp, FATFS* fs);
/** Moves to byte offset ofs; FR_NO_FILE when beyond the end. */
FRESULT dir_sdi(DIR* dp, DWORD ofs);
/** Moves to the next entry; FR_NO_FILE at the end (FR_DENIED when it cannot grow). */
FRESULT dir_next(DIR* dp, bool stretch);
/** Reads the next object entry from dp's position; FR_NO_FILE at the end. */
FRESULT dir_read(DIR* dp, Entry* e);
/** Resolves a path below the volume root. On return dp is the directory that
 * holds (or would hold) the last name, e->name is that name, and is_root tells
 * whether the path named the root itself. FR_NO_FILE: last name missing. */
FRESULT follow_path(DIR* dp, const TCHAR* path, Entry* e, bool* is_root);
/** Creates the entry (set) for e in dp; fills e's location. */
FRESULT dir_register(DIR* dp, Entry* e);
/** Removes the entry (set) e from dp. */
FRESULT dir_remove(DIR* dp, const Entry* e);
/** Object of an entry found in directory dp. */
void obj_from_entry(FFOBJID* obj, const DIR* dp, const Entry* e);
/** Rewrites an exFAT object's stream (size, first cluster, chain mode) and,
 * when touch is set, its modified time and archive bit. */
FRESULT exfat_update_entry(FATFS* fs, const FFOBJID* obj, bool touch, DWORD mtime);
/** Fills a FILINFO from an entry. */
void entry_to_info(const FATFS* fs, const Entry* e, FILINFO* fno);

} // namespace fat
