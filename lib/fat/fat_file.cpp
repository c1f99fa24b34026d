/**
 * @file fat_file.cpp
 * Files: open, read, write, seek, truncate, sync and close.
 *
 * Whole sectors move straight between the disk and the caller's buffer, as
 * one disk call per run of consecutive sectors (across clusters that follow
 * each other on disk); only the ragged ends go through the file's sector
 * buffer. Changes reach the disk in the order data, allocation, directory
 * entry, so that a cut never leaves an entry pointing at clusters that were
 * not yet claimed or written.
 */
#include "lib/fat/fat_internal.h"

#include <stdint.h>

namespace fat {

namespace {

/** Longest run handed to the disk in one call. */
constexpr UINT kMaxRun = 0x10000;
/** Largest FAT file. */
constexpr FSIZE_t kFatMaxSize = 0xFFFFFFFFull;

bool word_aligned(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

FRESULT abort_file(FIL* fp, FRESULT res) {
    fp->err = BYTE(res);
    return res;
}

FRESULT flush_buf(FIL* fp) {
    if(fp->flag & kFileBufDirty) {
        if(disk_write(fp->obj.fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
        fp->flag &= BYTE(~kFileBufDirty);
    }
    return FR_OK;
}

/** Brings sector sect into the file's buffer; bytes at or beyond valid_from
 * (file offset of the sector's first byte subtracted) read as zeros. */
FRESULT load_buf(FIL* fp, LBA_t sect, FSIZE_t sect_pos) {
    if(fp->sect == sect) return FR_OK;
    FRESULT res = flush_buf(fp);
    if(res != FR_OK) return res;
    fp->sect = 0;
    if(sect_pos < fp->obj.valid) {
        if(disk_read(fp->obj.fs->pdrv, fp->buf, sect, 1) != RES_OK) return FR_DISK_ERR;
        FSIZE_t keep = fp->obj.valid - sect_pos;
        if(keep < kSectorSize) memset(fp->buf + keep, 0, kSectorSize - UINT(keep));
    } else {
        memset(fp->buf, 0, kSectorSize);
    }
    fp->sect = sect;
    return FR_OK;
}

FRESULT write_fat_entry(FIL* fp, DWORD mtime) {
    FATFS* fs = fp->obj.fs;
    FRESULT res = move_window(fs, fp->dir_sect);
    if(res != FR_OK) return res;
    BYTE* p = fs->win + fp->dir_ofs;
    p[kDirAttr] |= AM_ARC;
    st16(p + kDirClusLo, WORD(fp->obj.sclust));
    if(fs->fs_type == FS_FAT32) st16(p + kDirClusHi, WORD(fp->obj.sclust >> 16));
    st32(p + kDirFileSize, DWORD(fp->obj.objsize));
    st16(p + kDirModTime, WORD(mtime));
    st16(p + kDirModDate, WORD(mtime >> 16));
    st16(p + kDirAccDate, WORD(mtime >> 16));
    fs->wflag = 1;
    return FR_OK;
}

/** Writes everything of a modified file: data, allocation, then its entry. */
FRESULT sync_file(FIL* fp) {
    if(!(fp->flag & kFileModified)) return FR_OK;
    FATFS* fs = fp->obj.fs;
    FRESULT res = flush_buf(fp);
    if(res == FR_OK) res = sync_window(fs);
    if(res != FR_OK) return res;
    DWORD now = get_fattime();
    res = fs->fs_type == FS_EXFAT ? exfat_update_entry(fs, &fp->obj, true, now) : write_fat_entry(fp, now);
    if(res == FR_OK) res = sync_fs(fs);
    if(res == FR_OK) fp->flag &= BYTE(~kFileModified);
    return res;
}

/** Cluster for the byte at fp->fptr, which lies on a cluster boundary;
 * allocates one when the chain ends (0 in *clst when the volume is full). */
FRESULT cluster_for_write(FIL* fp, DWORD* clst) {
    FRESULT res;
    if(fp->fptr == 0) {
        *clst = fp->obj.sclust;
        if(*clst) return FR_OK;
        return create_chain(&fp->obj, 0, clst, false);
    }
    res = next_cluster(&fp->obj, fp->clust, clst);
    if(res != FR_OK) return res;
    if(*clst == kEoc) return create_chain(&fp->obj, fp->clust, clst, false);
    return FR_OK;
}

/** Writes btw bytes from src (zeros when src is null) at the file position. */
FRESULT write_data(FIL* fp, const BYTE* src, UINT btw, UINT* bw) {
    FATFS* fs = fp->obj.fs;
    DWORD bcs = cluster_bytes(fs);
    FRESULT res;
    while(btw) {
        if(fp->fptr % bcs == 0) {
            DWORD clst;
            res = cluster_for_write(fp, &clst);
            if(res != FR_OK) return abort_file(fp, res);
            if(!clst) break; // volume full: a short count, as with any full disk
            fp->clust = clst;
        }
        LBA_t sect = clust2sect(fs, fp->clust) + LBA_t((fp->fptr % bcs) / kSectorSize);
        UINT sofs = UINT(fp->fptr % kSectorSize);
        UINT n;
        if(sofs == 0 && btw >= kSectorSize && src && word_aligned(src)) {
            UINT cc = btw / kSectorSize;
            if(cc > kMaxRun) cc = kMaxRun;
            UINT csect = UINT((fp->fptr % bcs) / kSectorSize);
            UINT run = cc < fs->csize - csect ? cc : fs->csize - csect;
            DWORD last = fp->clust;
            while(run < cc) {
                DWORD nx;
                res = next_cluster(&fp->obj, last, &nx);
                if(res == FR_OK && nx == kEoc) res = create_chain(&fp->obj, last, &nx, false);
                if(res != FR_OK) return abort_file(fp, res);
                if(nx != last + 1) break; // not adjacent (or full): the next round takes it
                last = nx;
                run += cc - run < fs->csize ? cc - run : fs->csize;
            }
            if(disk_write(fs->pdrv, src, sect, run) != RES_OK) return abort_file(fp, FR_DISK_ERR);
            if(fp->sect >= sect && fp->sect - sect < run) { // keep the sector buffer current
                memcpy(fp->buf, src + (fp->sect - sect) * kSectorSize, kSectorSize);
                fp->flag &= BYTE(~kFileBufDirty);
            }
            fp->clust = last;
            n = run * kSectorSize;
        } else {
            res = load_buf(fp, sect, fp->fptr - sofs);
            if(res != FR_OK) return abort_file(fp, res);
            n = kSectorSize - sofs < btw ? kSectorSize - sofs : btw;
            if(src) memcpy(fp->buf + sofs, src, n);
            else memset(fp->buf + sofs, 0, n);
            fp->flag |= kFileBufDirty;
        }
        fp->fptr += n;
        if(src) src += n;
        *bw += n;
        btw -= n;
        fp->flag |= kFileModified;
        if(fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        if(fp->fptr > fp->obj.valid) fp->obj.valid = fp->fptr;
    }
    return FR_OK;
}

/** Moves the position to ofs (not beyond the size), following the chain. */
FRESULT seek_within(FIL* fp, FSIZE_t ofs) {
    FATFS* fs = fp->obj.fs;
    DWORD bcs = cluster_bytes(fs);
    if(ofs == fp->fptr) return FR_OK;
    if(ofs == 0) {
        fp->fptr = 0;
        fp->clust = fp->obj.sclust;
        return FR_OK;
    }
    FSIZE_t target = (ofs - 1) / bcs;
    DWORD clst;
    if(fs->fs_type == FS_EXFAT && fp->obj.stat == kContiguous) {
        if(target >= fp->obj.n_cont) return FR_INT_ERR;
        clst = fp->obj.sclust + DWORD(target);
    } else {
        FSIZE_t idx;
        if(fp->fptr > 0 && (fp->fptr - 1) / bcs <= target) {
            clst = fp->clust;
            idx = (fp->fptr - 1) / bcs;
        } else {
            clst = fp->obj.sclust;
            idx = 0;
        }
        if(!valid_cluster(fs, clst)) return FR_INT_ERR;
        for(; idx < target; idx++) {
            FRESULT res = next_cluster(&fp->obj, clst, &clst);
            if(res != FR_OK) return res;
            if(clst == kEoc) return FR_INT_ERR; // the chain is shorter than the size
        }
    }
    fp->clust = clst;
    fp->fptr = ofs;
    return FR_OK;
}

/** exFAT: grows a file to size by claiming clusters only. The new range lies
 * past the valid-data length, so it reads as zeros until written. The
 * position must stand at the old end. */
FRESULT grow_exfat(FIL* fp, FSIZE_t size) {
    FATFS* fs = fp->obj.fs;
    DWORD bcs = cluster_bytes(fs);
    if(size > heap_bytes(fs)) return FR_DENIED;
    FSIZE_t have = (fp->obj.objsize + bcs - 1) / bcs;
    FSIZE_t need = (size + bcs - 1) / bcs;
    DWORD last = have ? fp->clust : 0;
    DWORD first_new = 0;
    FRESULT res = FR_OK;
    for(FSIZE_t i = have; i < need; i++) {
        DWORD nx;
        res = create_chain(&fp->obj, last, &nx, false);
        if(res != FR_OK) break;
        if(!nx) {
            res = FR_DENIED; // full: give back what this seek claimed
            break;
        }
        if(!first_new) first_new = nx;
        last = nx;
    }
    if(res != FR_OK) {
        if(first_new && res == FR_DENIED) {
            FRESULT r2 = remove_chain(&fp->obj, first_new, have ? fp->clust : 0);
            if(!have) fp->obj.sclust = 0;
            if(r2 != FR_OK) return r2;
        }
        return res;
    }
    fp->obj.objsize = size;
    fp->fptr = size;
    fp->clust = last;
    fp->flag |= kFileModified;
    return FR_OK;
}

FRESULT check_file(const FIL* fp) {
    FRESULT res = validate(&fp->obj);
    if(res != FR_OK) return res;
    return FRESULT(fp->err);
}

} // namespace

} // namespace fat

using namespace fat;

extern "C" FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if(!fp) return FR_INVALID_OBJECT;
    fp->obj.fs = nullptr;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    bool creating = mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW);
    FATFS* fs;
    FRESULT res = mount_volume(&path, &fs, (mode & ~FA_READ) != 0);
    if(res != FR_OK) return res;
    DIR dj;
    dj.obj.fs = fs;
    Entry e;
    bool is_root;
    res = follow_path(&dj, path, &e, &is_root);
    if(res == FR_OK && is_root) res = FR_INVALID_NAME;
    bool created = false, truncate = false;
    if(creating) {
        if(res == FR_NO_FILE) {
            e.attr = AM_ARC;
            e.mtime = get_fattime();
            e.sclust = 0;
            e.size = 0;
            e.valid = 0;
            e.stat = 0;
            res = dir_register(&dj, &e);
            created = true;
        } else if(res == FR_OK) {
            if(e.attr & (AM_RDO | AM_DIR)) res = FR_DENIED;
            else if(mode & FA_CREATE_NEW) res = FR_EXIST;
            else if(mode & FA_CREATE_ALWAYS) truncate = true;
        }
    } else if(res == FR_OK) {
        if(e.attr & AM_DIR) res = FR_NO_FILE;
        else if((mode & FA_WRITE) && (e.attr & AM_RDO)) res = FR_DENIED;
    }
    if(res != FR_OK) return res;
    if(e.size > heap_bytes(fs) || (fs->fs_type != FS_EXFAT && e.size && !valid_cluster(fs, e.sclust))) {
        return FR_INT_ERR;
    }

    obj_from_entry(&fp->obj, &dj, &e);
    fp->dir_sect = e.sect;
    fp->dir_ofs = WORD(e.sect_ofs);
    fp->flag = mode & (FA_READ | FA_WRITE);
    fp->err = 0;
    fp->fptr = 0;
    fp->clust = fp->obj.sclust;
    fp->sect = 0;
    if(created) fp->flag |= kFileModified;
    if(truncate) {
        // The entry is emptied on disk before the old clusters are freed.
        FFOBJID old = fp->obj;
        fp->obj.sclust = 0;
        fp->obj.objsize = 0;
        fp->obj.valid = 0;
        fp->obj.stat = 0;
        fp->obj.n_cont = 0;
        fp->clust = 0;
        fp->flag |= kFileModified;
        res = sync_file(fp);
        if(res == FR_OK && valid_cluster(fs, old.sclust) && (old.stat != kContiguous || old.n_cont)) {
            res = remove_chain(&old, old.sclust, 0);
            if(res == FR_OK) res = sync_fs(fs);
        }
        if(res != FR_OK) {
            fp->obj.fs = nullptr;
            return res;
        }
    }
    if(mode & (FA_OPEN_APPEND & ~FA_OPEN_ALWAYS)) {
        res = seek_within(fp, fp->obj.objsize);
        if(res != FR_OK) {
            fp->obj.fs = nullptr;
            return res;
        }
    }
    return FR_OK;
}

extern "C" FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if(br) *br = 0;
    if(!fp) return FR_INVALID_OBJECT;
    FRESULT res = check_file(fp);
    if(res != FR_OK) return res;
    if(!(fp->flag & FA_READ)) return FR_DENIED;
    UINT done = 0;
    FATFS* fs = fp->obj.fs;
    DWORD bcs = cluster_bytes(fs);
    BYTE* dst = static_cast<BYTE*>(buff);
    FSIZE_t remain = fp->obj.objsize - fp->fptr;
    if(btr > remain) btr = UINT(remain);
    while(btr) {
        if(fp->fptr % bcs == 0) {
            DWORD clst = fp->obj.sclust;
            if(fp->fptr) {
                res = next_cluster(&fp->obj, fp->clust, &clst);
                if(res != FR_OK) return abort_file(fp, res);
            }
            if(!valid_cluster(fs, clst)) return abort_file(fp, FR_INT_ERR); // chain shorter than the size
            fp->clust = clst;
        }
        UINT n;
        if(fp->fptr >= fp->obj.valid) { // never written: reads as zeros
            FSIZE_t left = bcs - fp->fptr % bcs;
            n = left < btr ? UINT(left) : btr;
            memset(dst, 0, n);
        } else {
            LBA_t sect = clust2sect(fs, fp->clust) + LBA_t((fp->fptr % bcs) / kSectorSize);
            UINT sofs = UINT(fp->fptr % kSectorSize);
            FSIZE_t valid_secs = (fp->obj.valid - fp->fptr) / kSectorSize;
            if(sofs == 0 && btr >= kSectorSize && valid_secs && word_aligned(dst)) {
                UINT cc = btr / kSectorSize;
                if(cc > valid_secs) cc = UINT(valid_secs);
                if(cc > kMaxRun) cc = kMaxRun;
                UINT csect = UINT((fp->fptr % bcs) / kSectorSize);
                UINT run = cc < fs->csize - csect ? cc : fs->csize - csect;
                DWORD last = fp->clust;
                while(run < cc) {
                    DWORD nx;
                    res = next_cluster(&fp->obj, last, &nx);
                    if(res != FR_OK) return abort_file(fp, res);
                    if(nx != last + 1) break;
                    last = nx;
                    run += cc - run < fs->csize ? cc - run : fs->csize;
                }
                if(disk_read(fs->pdrv, dst, sect, run) != RES_OK) return abort_file(fp, FR_DISK_ERR);
                if((fp->flag & kFileBufDirty) && fp->sect >= sect && fp->sect - sect < run) {
                    memcpy(dst + (fp->sect - sect) * kSectorSize, fp->buf, kSectorSize);
                }
                fp->clust = last;
                n = run * kSectorSize;
            } else {
                res = load_buf(fp, sect, fp->fptr - sofs);
                if(res != FR_OK) return abort_file(fp, res);
                n = kSectorSize - sofs < btr ? kSectorSize - sofs : btr;
                memcpy(dst, fp->buf + sofs, n);
            }
        }
        fp->fptr += n;
        dst += n;
        done += n;
        btr -= n;
    }
    if(br) *br = done;
    return FR_OK;
}

extern "C" FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    if(bw) *bw = 0;
    if(!fp) return FR_INVALID_OBJECT;
    FRESULT res = check_file(fp);
    if(res != FR_OK) return res;
    if(!(fp->flag & FA_WRITE)) return FR_DENIED;
    if(fp->obj.fs->fs_type != FS_EXFAT && fp->fptr + btw > kFatMaxSize) btw = UINT(kFatMaxSize - fp->fptr);
    if(!btw) return FR_OK;
    UINT done = 0;
    // A position past the written data (exFAT) first gets the gap zeroed.
    if(fp->fptr > fp->obj.valid) {
        FSIZE_t target = fp->fptr;
        res = seek_within(fp, fp->obj.valid);
        while(res == FR_OK && fp->fptr < target) {
            FSIZE_t gap = target - fp->fptr;
            UINT w = 0, chunk = gap > 0x40000000 ? 0x40000000 : UINT(gap);
            res = write_data(fp, nullptr, chunk, &w);
            if(res == FR_OK && w < chunk) return FR_OK; // full: nothing of the caller's data fits
        }
        if(res != FR_OK) return abort_file(fp, res);
    }
    res = write_data(fp, static_cast<const BYTE*>(buff), btw, &done);
    if(bw) *bw = done;
    return res;
}

extern "C" FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    if(!fp) return FR_INVALID_OBJECT;
    FRESULT res = check_file(fp);
    if(res != FR_OK) return res;
    if(fp->obj.fs->fs_type != FS_EXFAT && ofs > kFatMaxSize) ofs = kFatMaxSize;
    if(ofs > fp->obj.objsize) {
        if(!(fp->flag & FA_WRITE)) {
            ofs = fp->obj.objsize;
        } else if(fp->obj.fs->fs_type == FS_EXFAT) {
            res = seek_within(fp, fp->obj.objsize);
            if(res == FR_OK) res = grow_exfat(fp, ofs);
            return res == FR_OK || res == FR_DENIED ? res : abort_file(fp, res);
        } else {
            // Growing by a seek: the new bytes are written as zeros, so that
            // the file never shows what a deleted file left in its clusters.
            res = seek_within(fp, fp->obj.objsize);
            if(res != FR_OK) return abort_file(fp, res);
            while(fp->fptr < ofs) {
                FSIZE_t gap = ofs - fp->fptr;
                UINT w = 0, chunk = gap > 0x40000000 ? 0x40000000 : UINT(gap);
                res = write_data(fp, nullptr, chunk, &w);
                if(res != FR_OK) return res;
                if(w < chunk) return FR_DENIED; // the volume is full
            }
            return FR_OK;
        }
    }
    res = seek_within(fp, ofs);
    return res == FR_OK ? res : abort_file(fp, res);
}

extern "C" FRESULT f_truncate(FIL* fp) {
    if(!fp) return FR_INVALID_OBJECT;
    FRESULT res = check_file(fp);
    if(res != FR_OK) return res;
    if(!(fp->flag & FA_WRITE)) return FR_DENIED;
    if(fp->fptr >= fp->obj.objsize) return FR_OK;
    FATFS* fs = fp->obj.fs;
    res = flush_buf(fp);
    if(res != FR_OK) return abort_file(fp, res);
    fp->sect = 0;
    DWORD free_from = kEoc, keep_last = 0;
    FFOBJID old = fp->obj;
    if(fp->fptr == 0) {
        free_from = fp->obj.sclust;
        fp->obj.sclust = 0;
        fp->obj.n_cont = 0;
        fp->obj.stat = 0;
    } else {
        keep_last = fp->clust;
        res = next_cluster(&fp->obj, keep_last, &free_from);
        if(res != FR_OK) return abort_file(fp, res);
    }
    fp->obj.objsize = fp->fptr;
    if(fp->obj.valid > fp->fptr) fp->obj.valid = fp->fptr;
    fp->flag |= kFileModified;
    // The entry takes the new size before any cluster is freed.
    res = sync_file(fp);
    if(res == FR_OK && valid_cluster(fs, free_from)) {
        if(keep_last) {
            res = remove_chain(&fp->obj, free_from, keep_last);
        } else if(old.stat != kContiguous || old.n_cont) {
            res = remove_chain(&old, free_from, 0);
        }
        if(res == FR_OK) res = sync_fs(fs);
    }
    return res == FR_OK ? res : abort_file(fp, res);
}

extern "C" FRESULT f_sync(FIL* fp) {
    if(!fp) return FR_INVALID_OBJECT;
    FRESULT res = check_file(fp);
    if(res != FR_OK) return res;
    res = sync_file(fp);
    return res == FR_OK ? res : abort_file(fp, res);
}

extern "C" FRESULT f_close(FIL* fp) {
    if(!fp) return FR_INVALID_OBJECT;
    FRESULT res = f_sync(fp);
    if(res == FR_OK) fp->obj.fs = nullptr;
    return res;
}
