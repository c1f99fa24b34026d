/**
 * @file fat_volume.cpp
 * The volume layer: volume registration and mounting, the sector window,
 * FAT and allocation-bitmap access, cluster chains and free space.
 */
#include "lib/fat/fat_internal.h"

#include <stdlib.h>

namespace fat {

namespace {

FATFS* g_volumes[FF_VOLUMES];
WORD g_mount_id;

/** Partition of physical drive 0 that each volume lives on. */
constexpr BYTE kVolumePartition[FF_VOLUMES] = {1, 2};

constexpr UINT kMbrTable = 446;
constexpr UINT kMbrEntrySize = 16;

bool is_power_of_two(DWORD v) {
    return v && !(v & (v - 1));
}

/** True for a sector that is a volume boot record rather than a partition table. */
bool looks_like_boot_record(const BYTE* b) {
    if(!memcmp(b + 3, "EXFAT   ", 8)) return true;
    if(b[0] != 0xEB && b[0] != 0xE9) return false;
    return !memcmp(b + 54, "FAT", 3) || !memcmp(b + 82, "FAT32", 5);
}

FRESULT find_partition(FATFS* fs, int vol, LBA_t* start, LBA_t* size) {
    FRESULT res = move_window(fs, 0);
    if(res != FR_OK) return res;
    const BYTE* b = fs->win;
    if(ld16(b + 510) != 0xAA55 || looks_like_boot_record(b)) return FR_NO_FILESYSTEM;
    for(UINT i = 0; i < 4; i++) {
        if(b[kMbrTable + i * kMbrEntrySize] & 0x7F) return FR_NO_FILESYSTEM;
    }
    const BYTE* e = b + kMbrTable + (kVolumePartition[vol] - 1) * kMbrEntrySize;
    if(e[4] == 0 || e[4] == 0xEE) return FR_NO_FILESYSTEM; // empty, or a GPT guard
    *start = ld32(e + 8);
    *size = ld32(e + 12);
    if(*start == 0 || *size == 0 || QWORD(*start) + *size > 0xFFFFFFFFull) return FR_NO_FILESYSTEM;
    return FR_OK;
}

FRESULT parse_fat(FATFS* fs, LBA_t base, LBA_t psize) {
    const BYTE* b = fs->win;
    if(ld16(b + 510) != 0xAA55) return FR_NO_FILESYSTEM;
    if(!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return FR_NO_FILESYSTEM;
    if(ld16(b + 11) != kSectorSize) return FR_NO_FILESYSTEM;
    DWORD spc = b[13];
    WORD rsv = ld16(b + 14);
    BYTE nf = b[16];
    WORD nroot = ld16(b + 17);
    DWORD tot = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
    DWORD fsz16 = ld16(b + 22);
    DWORD fsz = fsz16 ? fsz16 : ld32(b + 36);
    if(!is_power_of_two(spc) || !rsv || (nf != 1 && nf != 2) || !fsz) return FR_NO_FILESYSTEM;
    if(nroot % kEntriesPerSector) return FR_NO_FILESYSTEM;
    QWORD sysect = QWORD(rsv) + QWORD(nf) * fsz + nroot / kEntriesPerSector;
    if(tot < sysect || tot > psize) return FR_NO_FILESYSTEM;
    DWORD nclst = DWORD((tot - sysect) / spc);
    if(!nclst || nclst > 0x0FFFFFF5) return FR_NO_FILESYSTEM;
    BYTE type = nclst <= 4084 ? FS_FAT12 : nclst <= 65524 ? FS_FAT16 : FS_FAT32;
    QWORD need = type == FS_FAT12 ? (QWORD(nclst) + 2) * 3 / 2 + 1 :
                 type == FS_FAT16 ? (QWORD(nclst) + 2) * 2 :
                                    (QWORD(nclst) + 2) * 4;
    if(QWORD(fsz) * kSectorSize < need) return FR_NO_FILESYSTEM;

    fs->csize = spc;
    fs->n_fatent = nclst + 2;
    fs->fsize = fsz;
    fs->n_fats = nf;
    fs->fatbase = base + rsv;
    fs->fsisect = 0;
    fs->free_clst = kUnknown;
    fs->last_clst = 0;
    if(type == FS_FAT32) {
        if(fsz16 || nroot || ld16(b + 42) != 0) return FR_NO_FILESYSTEM;
        DWORD root = ld32(b + 44);
        if(!valid_cluster(fs, root)) return FR_NO_FILESYSTEM;
        WORD ext = ld16(b + 40);
        if(ext & 0x80) { // mirroring off: only the active FAT is used
            BYTE active = ext & 0x0F;
            if(active >= nf) return FR_NO_FILESYSTEM;
            fs->fatbase += active * fsz;
            fs->n_fats = 1;
        }
        fs->n_rootdir = 0;
        fs->dirbase = root;
        fs->database = base + rsv + nf * fsz;
        WORD fsi = ld16(b + 48);
        if(fsi >= 1 && fsi < rsv) {
            fs->fsisect = base + fsi;
            if(move_window(fs, fs->fsisect) == FR_OK && ld32(fs->win) == 0x41615252 &&
               ld32(fs->win + 484) == 0x61417272 && ld32(fs->win + 508) == 0xAA550000) {
                DWORD fr = ld32(fs->win + 488);
                DWORD nx = ld32(fs->win + 492);
                if(fr <= nclst) fs->free_clst = fr;
                if(valid_cluster(fs, nx)) fs->last_clst = nx - 1;
            }
        }
    } else {
        if(!nroot || !fsz16) return FR_NO_FILESYSTEM;
        fs->n_rootdir = nroot;
        fs->dirbase = base + rsv + nf * fsz;
        fs->database = fs->dirbase + nroot / kEntriesPerSector;
    }
    fs->fs_type = type;
    return FR_OK;
}

/** Checks the exFAT boot checksum over sectors 0-10 against sector 11. */
FRESULT check_exfat_boot_sum(FATFS* fs, LBA_t base) {
    DWORD sum = 0;
    for(UINT s = 0; s < 11; s++) {
        FRESULT res = move_window(fs, base + s);
        if(res != FR_OK) return res;
        for(UINT i = 0; i < kSectorSize; i++) {
            if(s == 0 && (i == 106 || i == 107 || i == 112)) continue;
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + fs->win[i];
        }
    }
    FRESULT res = move_window(fs, base + 11);
    if(res != FR_OK) return res;
    for(UINT i = 0; i < kSectorSize; i += 4) {
        if(ld32(fs->win + i) != sum) return FR_NO_FILESYSTEM;
    }
    return FR_OK;
}

FRESULT parse_exfat(FATFS* fs, LBA_t base, LBA_t psize) {
    const BYTE* b = fs->win;
    if(ld16(b + 510) != 0xAA55) return FR_NO_FILESYSTEM;
    for(UINT i = 11; i < 64; i++) {
        if(b[i]) return FR_NO_FILESYSTEM;
    }
    QWORD vlen = ld64(b + 72);
    DWORD fatoff = ld32(b + 80);
    DWORD fatlen = ld32(b + 84);
    DWORD heap = ld32(b + 88);
    DWORD nclst = ld32(b + 92);
    DWORD root = ld32(b + 96);
    WORD flags = ld16(b + 106);
    BYTE spc_shift = b[109];
    BYTE nf = b[110];
    if(ld16(b + 104) >> 8 != 1) return FR_NO_FILESYSTEM; // revision 1.x
    if(b[108] != 9 || spc_shift > 16 || (nf != 1 && nf != 2)) return FR_NO_FILESYSTEM;
    if(vlen > psize || fatoff < 24 || !fatlen) return FR_NO_FILESYSTEM;
    if(QWORD(fatoff) + QWORD(fatlen) * nf > heap) return FR_NO_FILESYSTEM;
    if(!nclst || nclst > 0xFFFFFFF5) return FR_NO_FILESYSTEM;
    if(QWORD(heap) + (QWORD(nclst) << spc_shift) > vlen) return FR_NO_FILESYSTEM;
    if(QWORD(fatlen) * (kSectorSize / 4) < QWORD(nclst) + 2) return FR_NO_FILESYSTEM;
    BYTE active = flags & 1;
    if(active >= nf) return FR_NO_FILESYSTEM;

    FRESULT res = check_exfat_boot_sum(fs, base);
    if(res != FR_OK) return res;

    fs->csize = DWORD(1) << spc_shift;
    fs->n_fatent = nclst + 2;
    fs->fsize = fatlen;
    fs->n_fats = 1;
    fs->fatbase = base + fatoff + active * fatlen;
    fs->database = base + heap;
    fs->dirbase = root;
    fs->n_rootdir = 0;
    fs->fsisect = 0;
    fs->free_clst = kUnknown;
    fs->last_clst = 0;
    if(!valid_cluster(fs, root)) return FR_NO_FILESYSTEM;
    fs->fs_type = FS_EXFAT; // the root walk below needs the volume layout

    // The allocation bitmap and the up-case table are described in the root.
    DWORD bclst = 0, uclst = 0, usum = 0;
    QWORD blen = 0, ulen = 0;
    DIR dj;
    dir_root(&dj, fs);
    res = dir_sdi(&dj, 0);
    while(res == FR_OK) {
        res = move_window(fs, dj.sect);
        if(res != FR_OK) break;
        const BYTE* e = fs->win + dj.dptr % kSectorSize;
        if(e[0] == 0) break;
        if(e[0] == kXBitmap && !(e[1] & 1) && !bclst) {
            bclst = ld32(e + 20);
            blen = ld64(e + 24);
        } else if(e[0] == kXUpcase && !uclst) {
            usum = ld32(e + 4);
            uclst = ld32(e + 20);
            ulen = ld64(e + 24);
        }
        if(bclst && uclst) break;
        res = dir_next(&dj, false);
    }
    fs->fs_type = 0;
    if(res != FR_OK && res != FR_NO_FILE) return res;
    if(!valid_cluster(fs, bclst) || blen < (QWORD(nclst) + 7) / 8) return FR_NO_FILESYSTEM;
    if(QWORD(bclst) + (blen + cluster_bytes(fs) - 1) / cluster_bytes(fs) > fs->n_fatent) return FR_NO_FILESYSTEM;
    fs->bitbase = clust2sect(fs, bclst);
    fs->fs_type = FS_EXFAT;
    res = load_upcase(fs, uclst, ulen, usum);
    if(res != FR_OK) fs->fs_type = 0;
    return res;
}

FRESULT mount(FATFS* fs, int vol) {
    fs->winsect = kNoSector;
    fs->wflag = 0;
    fs->fsi_flag = 0;
    LBA_t start = 0, size = 0;
    FRESULT res = find_partition(fs, vol, &start, &size);
    if(res != FR_OK) return res;
    res = move_window(fs, start);
    if(res != FR_OK) return res;
    fs->volbase = start;
    if(!memcmp(fs->win + 3, "EXFAT   ", 8)) {
        res = parse_exfat(fs, start, size);
    } else {
        res = parse_fat(fs, start, size);
    }
    if(res != FR_OK) {
        fs->fs_type = 0;
        return res;
    }
    if(++g_mount_id == 0) g_mount_id = 1;
    fs->id = g_mount_id;
    return FR_OK;
}

} // namespace

int get_ldnumber(const TCHAR** path) {
    const TCHAR* p = *path;
    if(!p) return -1;
    const TCHAR* c = p;
    while(*c && *c != ':' && *c != '/') c++;
    if(*c != ':') return 0;
    if(c - p == 1 && p[0] >= '0' && p[0] < '0' + FF_VOLUMES) {
        *path = c + 1;
        return p[0] - '0';
    }
    return -1;
}

FATFS* volume_object(int vol) {
    return vol >= 0 && vol < FF_VOLUMES ? g_volumes[vol] : nullptr;
}

FRESULT mount_volume(const TCHAR** path, FATFS** rfs, bool write) {
    *rfs = nullptr;
    int vol = get_ldnumber(path);
    if(vol < 0) return FR_INVALID_DRIVE;
    FATFS* fs = g_volumes[vol];
    if(!fs) return FR_NOT_ENABLED;
    *rfs = fs;
    if(fs->fs_type) {
        DSTATUS st = disk_status(fs->pdrv);
        if(!(st & STA_NOINIT)) {
            if(write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    fs->fs_type = 0;
    free_upcase(fs);
    DSTATUS st = disk_initialize(fs->pdrv);
    if(st & STA_NOINIT) return FR_NOT_READY;
    if(write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
    return mount(fs, vol);
}

FRESULT validate(const FFOBJID* obj) {
    if(!obj || !obj->fs || !obj->fs->fs_type || obj->id != obj->fs->id) return FR_INVALID_OBJECT;
    if(disk_status(obj->fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
    return FR_OK;
}

void forget_drive(BYTE pdrv) {
    for(FATFS* fs : g_volumes) {
        if(fs && fs->pdrv == pdrv) {
            fs->fs_type = 0;
            fs->wflag = 0;
            fs->winsect = kNoSector;
            free_upcase(fs);
        }
    }
}

FRESULT sync_window(FATFS* fs) {
    if(!fs->wflag) return FR_OK;
    if(disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) return FR_DISK_ERR;
    fs->wflag = 0;
    if(fs->n_fats == 2 && fs->winsect >= fs->fatbase && fs->winsect - fs->fatbase < fs->fsize) {
        if(disk_write(fs->pdrv, fs->win, fs->winsect + fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
    }
    return FR_OK;
}

FRESULT move_window(FATFS* fs, LBA_t sect) {
    if(sect == fs->winsect) return FR_OK;
    FRESULT res = sync_window(fs);
    if(res != FR_OK) return res;
    if(disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        fs->winsect = kNoSector;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

FRESULT sync_fs(FATFS* fs) {
    FRESULT res = sync_window(fs);
    if(res != FR_OK) return res;
    if(fs->fs_type == FS_FAT32 && fs->fsi_flag && fs->fsisect) {
        res = move_window(fs, fs->fsisect);
        if(res != FR_OK) return res;
        BYTE* w = fs->win;
        if(ld32(w) == 0x41615252 && ld32(w + 484) == 0x61417272 && ld32(w + 508) == 0xAA550000) {
            st32(w + 488, fs->free_clst);
            st32(w + 492, valid_cluster(fs, fs->last_clst + 1) ? fs->last_clst + 1 : kUnknown);
            fs->wflag = 1;
            res = sync_window(fs);
            if(res != FR_OK) return res;
        }
        fs->fsi_flag = 0;
    }
    if(disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

FRESULT fat_get(FATFS* fs, DWORD clst, DWORD* val) {
    if(!valid_cluster(fs, clst)) return FR_INT_ERR;
    FRESULT res;
    DWORD v;
    switch(fs->fs_type) {
    case FS_FAT12: {
        DWORD bc = clst + clst / 2;
        res = move_window(fs, fs->fatbase + bc / kSectorSize);
        if(res != FR_OK) return res;
        v = fs->win[bc % kSectorSize];
        bc++;
        res = move_window(fs, fs->fatbase + bc / kSectorSize);
        if(res != FR_OK) return res;
        v |= DWORD(fs->win[bc % kSectorSize]) << 8;
        v = (clst & 1) ? v >> 4 : v & 0xFFF;
        if(v >= 0xFF8) v = kEoc;
        else if(v == 0xFF7) v = kBad;
        break;
    }
    case FS_FAT16:
        res = move_window(fs, fs->fatbase + clst / (kSectorSize / 2));
        if(res != FR_OK) return res;
        v = ld16(fs->win + clst % (kSectorSize / 2) * 2);
        if(v >= 0xFFF8) v = kEoc;
        else if(v == 0xFFF7) v = kBad;
        break;
    case FS_FAT32:
        res = move_window(fs, fs->fatbase + clst / (kSectorSize / 4));
        if(res != FR_OK) return res;
        v = ld32(fs->win + clst % (kSectorSize / 4) * 4) & 0x0FFFFFFF;
        if(v >= 0x0FFFFFF8) v = kEoc;
        else if(v == 0x0FFFFFF7) v = kBad;
        break;
    case FS_EXFAT:
        res = move_window(fs, fs->fatbase + clst / (kSectorSize / 4));
        if(res != FR_OK) return res;
        v = ld32(fs->win + clst % (kSectorSize / 4) * 4);
        break;
    default:
        return FR_INT_ERR;
    }
    *val = v;
    return FR_OK;
}

FRESULT fat_put(FATFS* fs, DWORD clst, DWORD val) {
    if(!valid_cluster(fs, clst)) return FR_INT_ERR;
    FRESULT res;
    switch(fs->fs_type) {
    case FS_FAT12: {
        DWORD v = val == kEoc ? 0xFFF : val == kBad ? 0xFF7 : val & 0xFFF;
        DWORD bc = clst + clst / 2;
        res = move_window(fs, fs->fatbase + bc / kSectorSize);
        if(res != FR_OK) return res;
        BYTE* p = fs->win + bc % kSectorSize;
        *p = (clst & 1) ? BYTE((*p & 0x0F) | (v << 4)) : BYTE(v);
        fs->wflag = 1;
        bc++;
        res = move_window(fs, fs->fatbase + bc / kSectorSize);
        if(res != FR_OK) return res;
        p = fs->win + bc % kSectorSize;
        *p = (clst & 1) ? BYTE(v >> 4) : BYTE((*p & 0xF0) | ((v >> 8) & 0x0F));
        fs->wflag = 1;
        return FR_OK;
    }
    case FS_FAT16:
        res = move_window(fs, fs->fatbase + clst / (kSectorSize / 2));
        if(res != FR_OK) return res;
        st16(fs->win + clst % (kSectorSize / 2) * 2, WORD(val == kEoc ? 0xFFFF : val == kBad ? 0xFFF7 : val));
        fs->wflag = 1;
        return FR_OK;
    case FS_FAT32: {
        res = move_window(fs, fs->fatbase + clst / (kSectorSize / 4));
        if(res != FR_OK) return res;
        BYTE* p = fs->win + clst % (kSectorSize / 4) * 4;
        DWORD v = val == kEoc ? 0x0FFFFFFF : val == kBad ? 0x0FFFFFF7 : val & 0x0FFFFFFF;
        st32(p, (ld32(p) & 0xF0000000) | v);
        fs->wflag = 1;
        return FR_OK;
    }
    case FS_EXFAT:
        res = move_window(fs, fs->fatbase + clst / (kSectorSize / 4));
        if(res != FR_OK) return res;
        st32(fs->win + clst % (kSectorSize / 4) * 4, val);
        fs->wflag = 1;
        return FR_OK;
    default:
        return FR_INT_ERR;
    }
}

namespace {

constexpr DWORD kBitsPerSector = kSectorSize * 8;

FRESULT bitmap_test(FATFS* fs, DWORD clst, bool* used) {
    DWORD i = clst - 2;
    FRESULT res = move_window(fs, fs->bitbase + i / kBitsPerSector);
    if(res != FR_OK) return res;
    *used = (fs->win[(i / 8) % kSectorSize] >> (i % 8)) & 1;
    return FR_OK;
}

/** Sets or clears the bitmap bits of n clusters from clst. */
FRESULT bitmap_set(FATFS* fs, DWORD clst, DWORD n, bool on) {
    DWORD i = clst - 2;
    while(n) {
        FRESULT res = move_window(fs, fs->bitbase + i / kBitsPerSector);
        if(res != FR_OK) return res;
        do {
            BYTE mask = BYTE(1u << (i % 8));
            BYTE* p = fs->win + (i / 8) % kSectorSize;
            *p = on ? BYTE(*p | mask) : BYTE(*p & ~mask);
            i++;
            n--;
        } while(n && i % kBitsPerSector);
        fs->wflag = 1;
    }
    return FR_OK;
}

FRESULT cluster_free(FATFS* fs, DWORD clst, bool* is_free) {
    *is_free = false;
    if(fs->fs_type == FS_EXFAT) {
        bool used = true;
        FRESULT res = bitmap_test(fs, clst, &used);
        if(res == FR_OK) *is_free = !used;
        return res;
    }
    DWORD v = 0;
    FRESULT res = fat_get(fs, clst, &v);
    if(res == FR_OK) *is_free = v == 0;
    return res;
}

/** First free cluster at or after start (wrapping); 0 when the volume is full. */
FRESULT find_free(FATFS* fs, DWORD start, DWORD* found) {
    *found = 0;
    DWORD total = fs->n_fatent - 2;
    DWORD c = start;
    for(DWORD n = 0; n < total;) {
        if(c >= fs->n_fatent) c = 2;
        if(fs->fs_type == FS_EXFAT && (c - 2) % 8 == 0 && total - n >= 8) {
            // Whole bitmap bytes at a time over used space.
            DWORD i = c - 2;
            FRESULT res = move_window(fs, fs->bitbase + i / kBitsPerSector);
            if(res != FR_OK) return res;
            if(fs->win[(i / 8) % kSectorSize] == 0xFF && c + 8 <= fs->n_fatent) {
                c += 8;
                n += 8;
                continue;
            }
        }
        bool is_free;
        FRESULT res = cluster_free(fs, c, &is_free);
        if(res != FR_OK) return res;
        if(is_free) {
            *found = c;
            return FR_OK;
        }
        c++;
        n++;
    }
    return FR_OK;
}

void note_allocated(FATFS* fs, DWORD clst, DWORD n) {
    fs->last_clst = clst;
    if(fs->free_clst != kUnknown) fs->free_clst = fs->free_clst >= n ? fs->free_clst - n : 0;
    fs->fsi_flag = 1;
}

void note_freed(FATFS* fs, DWORD n) {
    if(fs->free_clst != kUnknown) {
        fs->free_clst += n;
        if(fs->free_clst > fs->n_fatent - 2) fs->free_clst = kUnknown;
    }
    fs->fsi_flag = 1;
}

FRESULT zero_cluster(FATFS* fs, DWORD clst) {
    FRESULT res = sync_window(fs);
    if(res != FR_OK) return res;
    memset(fs->win, 0, kSectorSize);
    LBA_t sect = clust2sect(fs, clst);
    fs->winsect = kNoSector;
    for(DWORD i = 0; i < fs->csize; i++) {
        if(disk_write(fs->pdrv, fs->win, sect + i, 1) != RES_OK) return FR_DISK_ERR;
    }
    fs->winsect = sect + fs->csize - 1;
    return FR_OK;
}

/** Frees n clusters from clst (a run) in the FAT or bitmap. */
FRESULT free_run(FATFS* fs, DWORD clst, DWORD n) {
    if(fs->fs_type == FS_EXFAT) return bitmap_set(fs, clst, n, false);
    for(DWORD i = 0; i < n; i++) {
        FRESULT res = fat_put(fs, clst + i, 0);
        if(res != FR_OK) return res;
    }
    return FR_OK;
}

} // namespace

FRESULT next_cluster(const FFOBJID* obj, DWORD clst, DWORD* next) {
    FATFS* fs = obj->fs;
    if(fs->fs_type == FS_EXFAT && obj->stat == kContiguous) {
        if(clst < obj->sclust || clst >= obj->sclust + obj->n_cont) return FR_INT_ERR;
        *next = clst + 1 < obj->sclust + obj->n_cont ? clst + 1 : kEoc;
        return FR_OK;
    }
    DWORD v;
    FRESULT res = fat_get(fs, clst, &v);
    if(res != FR_OK) return res;
    if(v != kEoc && !valid_cluster(fs, v)) return FR_INT_ERR;
    *next = v;
    return FR_OK;
}

FRESULT create_chain(FFOBJID* obj, DWORD clst, DWORD* ncl, bool zero) {
    FATFS* fs = obj->fs;
    *ncl = 0;
    bool exfat = fs->fs_type == FS_EXFAT;
    DWORD start = clst ? clst + 1 : fs->last_clst + 1;
    if(start < 2 || start >= fs->n_fatent) start = 2;
    DWORD found;
    FRESULT res = find_free(fs, start, &found);
    if(res != FR_OK || !found) {
        if(res == FR_OK) fs->free_clst = 0;
        return res;
    }
    bool contiguous = exfat && (clst ? obj->stat == kContiguous && found == clst + 1 : true);

    // Claim the cluster as a chain end, clear it, and only then link it, so
    // that nothing ever points at a cluster holding stale data.
    if(exfat) {
        res = bitmap_set(fs, found, 1, true);
        if(res == FR_OK && !contiguous) res = fat_put(fs, found, kEoc);
    } else {
        res = fat_put(fs, found, kEoc);
    }
    if(res != FR_OK) return res;
    if(zero) {
        res = zero_cluster(fs, found);
        if(res != FR_OK) return res;
    }
    if(!clst) {
        obj->sclust = found;
        if(exfat) {
            obj->stat = kContiguous;
            obj->n_cont = 1;
        }
    } else if(exfat && obj->stat == kContiguous) {
        if(contiguous) {
            obj->n_cont++;
        } else {
            // The run breaks: give the clusters so far a FAT chain.
            if(clst != obj->sclust + obj->n_cont - 1) return FR_INT_ERR;
            for(DWORD c = obj->sclust; c <= clst; c++) {
                res = fat_put(fs, c, c == clst ? found : c + 1);
                if(res != FR_OK) return res;
            }
            obj->stat = 0;
        }
    } else {
        res = fat_put(fs, clst, found);
        if(res != FR_OK) return res;
    }
    note_allocated(fs, found, 1);
    *ncl = found;
    return FR_OK;
}

FRESULT remove_chain(FFOBJID* obj, DWORD clst, DWORD pclst) {
    FATFS* fs = obj->fs;
    if(!valid_cluster(fs, clst)) return FR_INT_ERR;
    FRESULT res;
    if(fs->fs_type == FS_EXFAT && obj->stat == kContiguous) {
        DWORD end = obj->sclust + obj->n_cont;
        if(clst < obj->sclust || clst >= end) return FR_INT_ERR;
        res = bitmap_set(fs, clst, end - clst, false);
        if(res != FR_OK) return res;
        obj->n_cont = clst - obj->sclust;
        note_freed(fs, end - clst);
        return FR_OK;
    }
    if(pclst) {
        res = fat_put(fs, pclst, kEoc);
        if(res != FR_OK) return res;
    }
    DWORD run_start = clst, run_len = 0, total = 0;
    DWORD c = clst;
    for(DWORD steps = 0;; steps++) {
        if(steps >= fs->n_fatent) return FR_INT_ERR; // a chain that loops
        DWORD nx;
        res = fat_get(fs, c, &nx);
        if(res != FR_OK) return res;
        if(fs->fs_type != FS_EXFAT && nx == 0) return FR_INT_ERR; // runs into free space
        run_len++;
        bool last = nx == kEoc;
        if(!last && !valid_cluster(fs, nx)) return FR_INT_ERR;
        if(last || nx != c + 1) {
            res = free_run(fs, run_start, run_len);
            if(res != FR_OK) return res;
            total += run_len;
            run_start = nx;
            run_len = 0;
        }
        if(last) break;
        c = nx;
    }
    note_freed(fs, total);
    return FR_OK;
}

FRESULT count_free(FATFS* fs) {
    DWORD nfree = 0;
    DWORD nclst = fs->n_fatent - 2;
    FRESULT res;
    if(fs->fs_type == FS_EXFAT) {
        DWORD i = 0;
        while(i < nclst) {
            res = move_window(fs, fs->bitbase + i / kBitsPerSector);
            if(res != FR_OK) return res;
            BYTE b = fs->win[(i / 8) % kSectorSize];
            for(UINT bit = 0; bit < 8 && i < nclst; bit++, i++) {
                if(!((b >> bit) & 1)) nfree++;
            }
        }
    } else if(fs->fs_type == FS_FAT12) {
        for(DWORD c = 2; c < fs->n_fatent; c++) {
            DWORD v;
            res = fat_get(fs, c, &v);
            if(res != FR_OK) return res;
            if(!v) nfree++;
        }
    } else {
        UINT width = fs->fs_type == FS_FAT16 ? 2 : 4;
        UINT per = kSectorSize / width;
        for(DWORD c = 2; c < fs->n_fatent;) {
            res = move_window(fs, fs->fatbase + c / per);
            if(res != FR_OK) return res;
            do {
                const BYTE* p = fs->win + (c % per) * width;
                DWORD v = width == 2 ? ld16(p) : ld32(p) & 0x0FFFFFFF;
                if(!v) nfree++;
                c++;
            } while(c < fs->n_fatent && c % per);
        }
    }
    fs->free_clst = nfree;
    fs->fsi_flag = 1;
    return FR_OK;
}

} // namespace fat

using namespace fat;

extern "C" FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* p = path ? path : "";
    int vol = get_ldnumber(&p);
    if(vol < 0) return FR_INVALID_DRIVE;
    FATFS* cur = g_volumes[vol];
    if(cur) {
        if(cur->fs_type) sync_window(cur); // best effort: every call already leaves the window written
        cur->fs_type = 0;
        free_upcase(cur);
    }
    if(fs) {
        fs->fs_type = 0;
        fs->upcase = nullptr;
        fs->n_upcase = 0;
        fs->wflag = 0;
        fs->winsect = kNoSector;
        fs->pdrv = 0; // both volumes share physical drive 0
        fs->ldrv = BYTE(vol);
    }
    g_volumes[vol] = fs;
    if(!fs || opt != 1) return FR_OK;
    FATFS* mounted;
    p = path ? path : "";
    return mount_volume(&p, &mounted, false);
}

extern "C" FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT res = mount_volume(&path, &fs, false);
    if(res != FR_OK) return res;
    if(fs->free_clst == kUnknown || fs->free_clst > fs->n_fatent - 2) {
        res = count_free(fs);
        if(res != FR_OK) return res;
    }
    if(nclst) *nclst = fs->free_clst;
    if(fatfs) *fatfs = fs;
    return FR_OK;
}
