/**
 * @file fat_format.cpp
 * Partitioning (MBR) and formatting of volumes as FAT12/16/32 or exFAT.
 *
 * Both work through a caller's work area (512 bytes is enough; a larger one
 * lets the long runs of zeros go out in bigger disk calls). Everything else
 * is written before the boot sector, so an interrupted format never leaves
 * a volume that mounts with half-written tables.
 */
#include "lib/fat/fat_internal.h"

#include <stdlib.h>

namespace fat {

namespace {

// Partitions start on multiples of this many sectors. f_fdisk puts the first one at this sector
// and refuses drives smaller than twice this value.
constexpr LBA_t kPartitionAlign = 2048; // 1 MiB
// Smallest partition f_mkfs will format at all. exFAT also needs at least kMinExfatVolume, which
// exfat_layout checks.
constexpr LBA_t kMinVolume = 128;
constexpr LBA_t kMinExfatVolume = 4096;
// Caps how many sectors one zero_sectors call hands to disk_write, however large the caller's
// buffer is.
constexpr UINT kMaxBufSectors = 64;
constexpr BYTE kTypeFat12 = 0x01;
constexpr BYTE kTypeFat16Small = 0x04;
constexpr BYTE kTypeFat16 = 0x06;
constexpr BYTE kTypeFat32 = 0x0C;
constexpr BYTE kTypeExfat = 0x07;

/** A work area of whole sectors. */
struct Work {
    // Shared scratch sector buffer. Every step below refills it before writing, so nothing carries
    // over from one step to the next.
    BYTE* buf;
    // Usable size of buf in whole sectors, always at least 1 by the time a Work is built. It sets
    // the largest chunk zero_sectors writes at once.
    UINT nsect;
    BYTE pdrv;
};

// Rounds v up to a multiple of a, and a = 0 leaves v unchanged. Example: align_up(1049, 64) = 17 *
// 64 = 1088.
LBA_t align_up(LBA_t v, LBA_t a) {
    return a ? (v + a - 1) / a * a : v;
}

// Writes n sectors from the start of the work buffer, turning any driver failure into FR_DISK_ERR.
FRESULT write_sectors(const Work& w, LBA_t sect, UINT n) {
    return disk_write(w.pdrv, w.buf, sect, n) == RES_OK ? FR_OK : FR_DISK_ERR;
}

/** Writes zeros over count sectors from sect. */
FRESULT zero_sectors(const Work& w, LBA_t sect, LBA_t count) {
    // The buffer is cleared once and then reused for every chunk. With nsect 8 and count 20, the
    // writes are 8, 8 and 4 sectors, and count 0 writes nothing.
    memset(w.buf, 0, w.nsect * kSectorSize);
    while(count) {
        UINT n = count < w.nsect ? UINT(count) : w.nsect;
        FRESULT res = write_sectors(w, sect, n);
        if(res != FR_OK) return res;
        sect += n;
        count -= n;
    }
    return FR_OK;
}

/** Reads the partition table and the extent of one partition. */
FRESULT read_partition(const Work& w, UINT part, LBA_t* start, LBA_t* size) {
    // Sector 0 must carry the 0xAA55 signature, or the drive has no partition table to format
    // into.
    if(disk_read(w.pdrv, w.buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    if(ld16(w.buf + 510) != 0xAA55) return FR_MKFS_ABORTED;
    // part is 1-based (f_mkfs passes volume number + 1). Each of the four 16-byte entries starts
    // at offset 446.
    const BYTE* e = w.buf + 446 + (part - 1) * 16;
    // An empty slot (type 0) and type 0xEE are both refused.
    if(e[4] == 0 || e[4] == 0xEE) return FR_MKFS_ABORTED;
    *start = ld32(e + 8);
    *size = ld32(e + 12);
    if(!*start || !*size) return FR_MKFS_ABORTED;
    LBA_t disk = 0;
    // The bounds check only runs when the driver reports a nonzero sector count. The sum is taken
    // in 64 bits so a large start cannot wrap.
    if(disk_ioctl(w.pdrv, GET_SECTOR_COUNT, &disk) == RES_OK && disk && QWORD(*start) + *size > disk) {
        return FR_MKFS_ABORTED; // a partition that runs past the end of the card
    }
    return FR_OK;
}

FRESULT set_partition_type(const Work& w, UINT part, BYTE type) {
    if(disk_read(w.pdrv, w.buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    // Only the type byte of the entry changes. The rest of sector 0 is re-read first so the other
    // entries survive.
    w.buf[446 + (part - 1) * 16 + 4] = type;
    return write_sectors(w, 0, 1);
}

DWORD volume_serial(LBA_t base) {
    // Mixes the current FAT timestamp with the partition start, so volumes formatted in the same
    // second on different partitions get different serials.
    DWORD t = get_fattime();
    return (t ^ (base * 2654435761u)) + 0x9E3779B9u;
}

/** A FAT12/16/32 layout for a volume of sz sectors. */
struct FatLayout {
    BYTE type;
    // au is a power of two, at most 128 for FAT, because the boot sector stores it in a single
    // byte.
    DWORD au; // sectors per cluster
    DWORD rsv;
    DWORD fatsz;
    DWORD rootsecs;
    DWORD nclst;
};

/** Lays out a FAT volume of the given type and cluster size; false when
 * the cluster count does not fit the type. */
bool fat_layout(LBA_t sz, BYTE type, DWORD au, UINT n_fat, UINT n_root, DWORD align, FatLayout* l) {
    l->type = type;
    l->au = au;
    l->rsv = type == FS_FAT32 ? 32 : 1;
    l->rootsecs = type == FS_FAT32 ? 0 : n_root / kEntriesPerSector;
    DWORD fatsz = 1;
    DWORD nclst = 0;
    // FAT size and cluster count depend on each other, so the loop repeats until the FAT computed
    // for the current cluster count fits the FAT assumed. Example with 512-byte sectors, sz 32768,
    // FAT16, au 4, two FATs and 32 root sectors: fatsz 1 gives 8183 clusters and needs 32 sectors;
    // fatsz 32 gives 8167 clusters, still 32 sectors, so the loop stops.
    for(int i = 0; i < 64; i++) {
        QWORD sys = QWORD(l->rsv) + QWORD(n_fat) * fatsz + l->rootsecs;
        if(sys + au >= sz) return false;
        nclst = DWORD((sz - sys) / au);
        // Bytes of FAT, counting the two reserved entries. FAT12 packs 1.5 bytes per entry, FAT16
        // 2 and FAT32 4.
        QWORD need = type == FS_FAT12 ? (QWORD(nclst) + 2) * 3 / 2 + 1 :
                     type == FS_FAT16 ? (QWORD(nclst) + 2) * 2 :
                                        (QWORD(nclst) + 2) * 4;
        DWORD ns = DWORD((need + kSectorSize - 1) / kSectorSize);
        if(ns <= fatsz) break;
        fatsz = ns;
    }
    l->fatsz = fatsz;
    // Pad the reserved area so that the data area starts on an alignment
    // boundary (the partition itself starts on one).
    DWORD a = align ? align : au;
    DWORD sys = l->rsv + n_fat * fatsz + l->rootsecs;
    // Continuing the example: with no align, a = au = 4 and sys = 97, so 3 sectors are added, rsv
    // becomes 4, and the data area starts at sector 100.
    l->rsv += (a - sys % a) % a;
    sys = l->rsv + n_fat * fatsz + l->rootsecs;
    if(sys + au > sz) return false;
    l->nclst = DWORD((sz - sys) / au);
    // The cluster count alone decides which FAT type a volume is read as, so a layout outside its
    // type's range is rejected rather than mislabelled.
    switch(type) {
    case FS_FAT12:
        return l->nclst >= 1 && l->nclst <= 4084;
    case FS_FAT16:
        return l->nclst >= 4085 && l->nclst <= 65524;
    default:
        return l->nclst >= 65525 && l->nclst <= 0x0FFFFFF5;
    }
}

/** Picks the FAT type and cluster size for a volume. */
FRESULT choose_fat_layout(LBA_t sz, BYTE fmt, DWORD au, UINT n_fat, UINT n_root, DWORD align, FatLayout* l) {
    constexpr LBA_t MiB = 2048; // sectors
    // FAT32 is tried when it is allowed and either the volume is at least 512 MiB (counted in
    // 2048-sector units) or FAT12/16 are not allowed. Example: a 4 GiB volume (8388608 sectors)
    // defaults to 8 sectors per cluster.
    if((fmt & FM_FAT32) && (sz >= 512 * MiB || !(fmt & FM_FAT))) {
        DWORD def = sz <= 64 * MiB ? 1 : sz <= 128 * MiB ? 2 : sz <= 256 * MiB ? 4 : sz <= 8192 * MiB ? 8 :
                    sz <= 16384 * MiB ? 16 : sz <= 32768 * MiB ? 32 : 64;
        if(au) {
            if(fat_layout(sz, FS_FAT32, au, n_fat, n_root, align, l)) return FR_OK;
        } else {
            // Without a requested cluster size, smaller clusters are tried by halving until one
            // gives a valid FAT32 cluster count. The loop ends once a reaches 0.
            for(DWORD a = def; a >= 1; a /= 2) {
                if(fat_layout(sz, FS_FAT32, a, n_fat, n_root, align, l)) return FR_OK;
            }
        }
        // If FAT32 fails but FAT12/16 are allowed, control falls through and tries those.
        if(!(fmt & FM_FAT)) return FR_MKFS_ABORTED;
    }
    if(!(fmt & FM_FAT)) return FR_MKFS_ABORTED;
    // A fixed cluster size gets one FAT12 try and one FAT16 try.
    if(au) {
        if(fat_layout(sz, FS_FAT12, au, n_fat, n_root, align, l)) return FR_OK;
        if(fat_layout(sz, FS_FAT16, au, n_fat, n_root, align, l)) return FR_OK;
        return FR_MKFS_ABORTED;
    }
    // FAT12 is only considered up to 16 MiB. It is tried from 1-sector clusters upward, and FAT16
    // from 4 upward, so the first fit uses the smallest cluster.
    if(sz <= 16 * MiB) {
        for(DWORD a = 1; a <= 64; a *= 2) {
            if(fat_layout(sz, FS_FAT12, a, n_fat, n_root, align, l)) return FR_OK;
        }
    }
    for(DWORD a = 4; a <= 64; a *= 2) {
        if(fat_layout(sz, FS_FAT16, a, n_fat, n_root, align, l)) return FR_OK;
    }
    return FR_MKFS_ABORTED;
}

void fill_fat_boot(BYTE* b, const FatLayout& l, LBA_t base, LBA_t sz, UINT n_fat, UINT n_root, DWORD serial) {
    memset(b, 0, kSectorSize);
    bool f32 = l.type == FS_FAT32;
    b[0] = 0xEB;
    b[1] = f32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(b + 3, "MSWIN4.1", 8);
    st16(b + 11, kSectorSize);
    b[13] = BYTE(l.au);
    st16(b + 14, WORD(l.rsv));
    b[16] = BYTE(n_fat);
    st16(b + 17, WORD(f32 ? 0 : n_root));
    // The 16-bit total is used only for FAT12/16 below 0x10000 sectors; everything else gets the
    // 32-bit field at 32.
    if(!f32 && sz < 0x10000) st16(b + 19, WORD(sz));
    else st32(b + 32, sz);
    b[21] = 0xF8;
    if(!f32) st16(b + 22, WORD(l.fatsz));
    // Geometry of 63 sectors and 255 heads, the same one put_chs uses for the partition table.
    st16(b + 24, 63);
    st16(b + 26, 255);
    st32(b + 28, base);
    UINT tail;
    if(f32) {
        st32(b + 36, l.fatsz);
        // FAT32 root directory at cluster 2, information sector at 1 and backup boot sector at 6.
        // format_fat writes these to match.
        st32(b + 44, 2);
        st16(b + 48, 1);
        st16(b + 50, 6);
        b[64] = 0x80;
        b[66] = 0x29;
        st32(b + 67, serial);
        memcpy(b + 71, "NO NAME    FAT32   ", 19);
        // Offset where the boot code starts, just after the extended fields of each variant.
        tail = 90;
    } else {
        b[36] = 0x80;
        b[38] = 0x29;
        st32(b + 39, serial);
        memcpy(b + 43, "NO NAME    ", 11);
        memcpy(b + 54, l.type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
        tail = 62;
    }
    // Not a boot disk: the code only halts.
    b[tail] = 0xF4;
    b[tail + 1] = 0xEB;
    b[tail + 2] = 0xFD;
    st16(b + 510, 0xAA55);
}

FRESULT format_fat(const Work& w, LBA_t base, LBA_t sz, const FatLayout& l, UINT n_fat, UINT n_root) {
    bool f32 = l.type == FS_FAT32;
    LBA_t fatbase = base + l.rsv;
    // First data sector. Cluster 2 starts here.
    LBA_t database = fatbase + n_fat * l.fatsz + l.rootsecs;
    // Reserved area, FATs, root directory (FAT32: its first cluster) cleared.
    FRESULT res = zero_sectors(w, base, database - base + (f32 ? l.au : 0));
    if(res != FR_OK) return res;
    // Each FAT copy only needs its first sector set; the rest was zeroed above and zero means
    // free.
    for(UINT i = 0; i < n_fat; i++) {
        memset(w.buf, 0, kSectorSize);
        if(l.type == FS_FAT12) {
            // st32 also writes a fourth byte. For FAT12 the first three bytes hold the two
            // reserved 12-bit entries, and the fourth is left 0, which keeps cluster 2 free.
            st32(w.buf, 0x00FFFFF8);
        } else if(l.type == FS_FAT16) {
            st32(w.buf, 0xFFFFFFF8);
        } else {
            st32(w.buf, 0x0FFFFFF8);
            st32(w.buf + 4, 0x0FFFFFFF);
            // Cluster 2 is the FAT32 root, so it gets an end-of-chain entry.
            st32(w.buf + 8, 0x0FFFFFFF); // the root directory's cluster
        }
        res = write_sectors(w, fatbase + i * l.fatsz, 1);
        if(res != FR_OK) return res;
    }
    DWORD serial = volume_serial(base);
    if(f32) {
        memset(w.buf, 0, kSectorSize);
        st32(w.buf, 0x41615252);
        st32(w.buf + 484, 0x61417272);
        // Free count excludes the root cluster. The next-free hint of 3 is the first cluster after
        // it.
        st32(w.buf + 488, l.nclst - 1);
        st32(w.buf + 492, 3);
        st32(w.buf + 508, 0xAA550000);
        res = write_sectors(w, base + 1, 1);
        // Sector 7 holds the backup of the information sector written to sector 1.
        if(res == FR_OK) res = write_sectors(w, base + 7, 1);
        if(res != FR_OK) return res;
        fill_fat_boot(w.buf, l, base, sz, n_fat, n_root, serial);
        // The backup boot sector at 6 goes out before the main one at 0.
        res = write_sectors(w, base + 6, 1);
        if(res != FR_OK) return res;
    }
    fill_fat_boot(w.buf, l, base, sz, n_fat, n_root, serial);
    return write_sectors(w, base, 1);
}

/** An exFAT layout. */
struct ExfatLayout {
    DWORD au;
    DWORD fatoff;
    DWORD fatlen;
    DWORD heapoff;
    DWORD nclst;
    DWORD bitmap_bytes;
    DWORD b_clu;
    DWORD upcase_bytes;
    DWORD upcase_sum;
    DWORD u_clu;
};

// Floor of log2, so 64 gives 6; 0 and 1 both give 0. It records cluster size as a shift for the
// exFAT boot sector.
BYTE log2_of(DWORD v) {
    BYTE n = 0;
    while(v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

FRESULT exfat_layout(LBA_t sz, DWORD au, DWORD align, ExfatLayout* l) {
    constexpr LBA_t MiB = 2048;
    if(sz < kMinExfatVolume) return FR_MKFS_ABORTED;
    // Default cluster size: 8 sectors up to 256 MiB, 64 up to 32 GiB, 256 beyond.
    if(!au) au = sz <= 256 * MiB ? 8 : sz <= 32768 * MiB ? 64 : 256;
    DWORD a = align ? align : au;
    l->au = au;
    // The FAT follows the main and backup boot regions (24 sectors), rounded up to the alignment.
    l->fatoff = DWORD(align_up(24, a));
    DWORD nclst = DWORD(sz / au);
    // Same fixed point as fat_layout. Example: 8388608 sectors with au 64 start at 131072
    // clusters, giving fatlen 1025 and heapoff 1088, then 131055 clusters; fatlen 1024 keeps
    // heapoff 1088, so the loop stops.
    for(int i = 0; i < 16; i++) {
        l->fatlen = DWORD((QWORD(nclst) + 2) * 4 + kSectorSize - 1) / kSectorSize;
        l->heapoff = DWORD(align_up(l->fatoff + l->fatlen, a));
        if(QWORD(l->heapoff) + au > sz) return FR_MKFS_ABORTED;
        DWORD n = DWORD((sz - l->heapoff) / au);
        if(n == nclst) break;
        nclst = n;
    }
    l->nclst = nclst;
    // A count outside these bounds is refused.
    if(nclst < 16 || nclst > 0x7FFFFFFD) return FR_MKFS_ABORTED;
    DWORD bcs = au * kSectorSize;
    l->bitmap_bytes = (nclst + 7) / 8;
    l->b_clu = (l->bitmap_bytes + bcs - 1) / bcs;
    UpcaseGen g;
    upcase_gen_init(&g);
    WORD v;
    DWORD sum = 0, bytes = 0;
    while(upcase_gen_next(&g, &v)) {
        // 32-bit rotate-right-and-add over the table's bytes, low byte then high, stored later in
        // the up-case directory entry.
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + (v & 0xFF);
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + (v >> 8);
        bytes += 2;
    }
    l->upcase_bytes = bytes;
    l->upcase_sum = sum;
    l->u_clu = (bytes + bcs - 1) / bcs;
    // The bitmap, the up-case table and one root cluster must fit with at least one cluster left
    // over.
    if(l->b_clu + l->u_clu + 1 >= nclst) return FR_MKFS_ABORTED;
    return FR_OK;
}

// Builds one sector of a boot region: index 0 is the boot sector, 1 to 8 carry only the closing
// signature, and 9 and 10 stay zero.
void fill_exfat_boot_sector(BYTE* b, UINT index, const ExfatLayout& l, LBA_t base, LBA_t sz, DWORD serial, DWORD used) {
    memset(b, 0, kSectorSize);
    if(index == 0) {
        b[0] = 0xEB;
        b[1] = 0x76;
        b[2] = 0x90;
        memcpy(b + 3, "EXFAT   ", 8);
        st64(b + 64, base);
        st64(b + 72, sz);
        st32(b + 80, l.fatoff);
        st32(b + 84, l.fatlen);
        st32(b + 88, l.heapoff);
        st32(b + 92, l.nclst);
        // Root directory cluster. Clusters are handed out in order: bitmap from 2, up-case table
        // next, root last.
        st32(b + 96, 2 + l.b_clu + l.u_clu); // root directory after bitmap and up-case table
        st32(b + 100, serial);
        st16(b + 104, 0x0100);
        b[108] = 9;
        b[109] = log2_of(l.au);
        b[110] = 1;
        b[111] = 0x80;
        // Percent of clusters in use. Example: 3 used of 131055 stores 0.
        b[112] = BYTE(QWORD(used) * 100 / l.nclst);
        b[120] = 0xF4; // not a boot disk: the code only halts
        b[121] = 0xEB;
        b[122] = 0xFD;
        st16(b + 510, 0xAA55);
    } else if(index <= 8) {
        st32(b + 508, 0xAA550000); // extended boot sectors
    }
}

FRESULT format_exfat(const Work& w, LBA_t base, LBA_t sz, const ExfatLayout& l) {
    DWORD bcs = l.au * kSectorSize;
    // Bitmap clusters, up-case clusters and one root cluster.
    DWORD used = l.b_clu + l.u_clu + 1;
    DWORD bitmap_clst = 2, upcase_clst = 2 + l.b_clu, root_clst = 2 + l.b_clu + l.u_clu;
    LBA_t heap = base + l.heapoff;
    auto clst_sect = [&](DWORD c) { return heap + LBA_t(c - 2) * l.au; };

    // Everything from the end of the boot regions to the end of the root
    // directory's cluster is cleared first.
    FRESULT res = zero_sectors(w, base + 24, l.heapoff - 24 + LBA_t(used) * l.au);
    if(res != FR_OK) return res;

    // FAT: media and end entries, then the chains of the three system objects.
    DWORD entries = used + 2;
    // Only FAT sectors holding entries up to root_clst are written; the rest of the FAT stays zero
    // (free). Example: b_clu 1 and u_clu 1 give entries 0 to 4 in one sector, with clusters 2, 3
    // and 4 each ending its own chain.
    for(DWORD s = 0; s * (kSectorSize / 4) < entries; s++) {
        memset(w.buf, 0, kSectorSize);
        for(DWORD k = 0; k < kSectorSize / 4; k++) {
            DWORD c = s * (kSectorSize / 4) + k;
            DWORD v = 0;
            if(c == 0) v = 0xFFFFFFF8;
            else if(c == 1) v = kEoc;
            else if(c < upcase_clst) v = c + 1 == upcase_clst ? kEoc : c + 1;
            else if(c < root_clst) v = c + 1 == root_clst ? kEoc : c + 1;
            else if(c == root_clst) v = kEoc;
            st32(w.buf + k * 4, v);
        }
        res = write_sectors(w, base + l.fatoff + s, 1);
        if(res != FR_OK) return res;
    }

    // Allocation bitmap: the system objects' clusters are in use.
    for(DWORD s = 0; s * kSectorSize * 8 < used; s++) {
        memset(w.buf, 0, kSectorSize);
        for(DWORD k = 0; k < kSectorSize * 8; k++) {
            DWORD i = s * kSectorSize * 8 + k;
            // Bit 0 of byte 0 stands for cluster 2, and the first used bits are set in order.
            if(i < used) w.buf[k / 8] |= BYTE(1u << (k % 8));
        }
        res = write_sectors(w, clst_sect(bitmap_clst) + s, 1);
        if(res != FR_OK) return res;
    }

    // Up-case table.
    UpcaseGen g;
    upcase_gen_init(&g);
    WORD v;
    DWORD pos = 0;
    LBA_t sect = clst_sect(upcase_clst);
    memset(w.buf, 0, kSectorSize);
    while(upcase_gen_next(&g, &v)) {
        // Values are written as the generator yields them, and each full sector is flushed. The
        // same generator already produced the size and checksum that exfat_layout recorded.
        st16(w.buf + pos % kSectorSize, v);
        pos += 2;
        if(pos % kSectorSize == 0) {
            res = write_sectors(w, sect++, 1);
            if(res != FR_OK) return res;
            memset(w.buf, 0, kSectorSize);
        }
    }
    // A partly filled last sector is flushed with its tail zeroed.
    if(pos % kSectorSize) {
        res = write_sectors(w, sect, 1);
        if(res != FR_OK) return res;
    }

    // Root directory: the bitmap and up-case table entries.
    memset(w.buf, 0, kSectorSize);
    BYTE* e = w.buf;
    e[0] = kXBitmap;
    st32(e + 20, bitmap_clst);
    st64(e + 24, l.bitmap_bytes);
    e += kEntrySize;
    e[0] = kXUpcase;
    st32(e + 4, l.upcase_sum);
    st32(e + 20, upcase_clst);
    st64(e + 24, l.upcase_bytes);
    // Only the first root sector carries entries; the rest of the cluster was cleared above.
    res = write_sectors(w, clst_sect(root_clst), 1);
    if(res != FR_OK) return res;
    (void)bcs;

    // Boot regions: backup first, main last; sector 11 holds the checksum.
    DWORD serial = volume_serial(base);
    // copy 1 is the backup region at base + 12. Within each region, sector 0 goes out only after
    // the checksum in sector 11.
    for(int copy = 1; copy >= 0; copy--) {
        LBA_t at = base + copy * 12;
        DWORD sum = 0;
        for(UINT s = 0; s < 11; s++) {
            fill_exfat_boot_sector(w.buf, s, l, base, sz, serial, used);
            for(UINT i = 0; i < kSectorSize; i++) {
                // The checksum runs over sectors 0 to 10 and skips bytes 106, 107 and 112 of
                // sector 0, which include the percent-in-use byte.
                if(s == 0 && (i == 106 || i == 107 || i == 112)) continue;
                sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + w.buf[i];
            }
            if(s) {
                res = write_sectors(w, at + s, 1);
                if(res != FR_OK) return res;
            }
        }
        // The 32-bit checksum fills sector 11, repeated every four bytes.
        for(UINT i = 0; i < kSectorSize; i += 4) st32(w.buf + i, sum);
        res = write_sectors(w, at + 11, 1);
        if(res != FR_OK) return res;
        // Sector 0 is rebuilt because the buffer now holds the checksum sector.
        fill_exfat_boot_sector(w.buf, 0, l, base, sz, serial, used);
        res = write_sectors(w, at, 1);
        if(res != FR_OK) return res;
    }
    return FR_OK;
}

/** A work area from the caller's buffer, or one of our own. */
class WorkArea {
public:
    // With a caller buffer, len is rounded down to whole sectors; under one sector gives 0, which
    // callers report as FR_NOT_ENOUGH_CORE.
    WorkArea(void* work, UINT len)
        : own_(nullptr) {
        if(work) {
            buf_ = static_cast<BYTE*>(work);
            nsect_ = len / kSectorSize;
        } else {
            // Without a buffer, 8 sectors are allocated and freed by the destructor. A failed
            // allocation leaves nsect 0.
            own_ = static_cast<BYTE*>(malloc(kSectorSize * 8));
            buf_ = own_;
            nsect_ = own_ ? 8 : 0;
        }
        if(nsect_ > kMaxBufSectors) nsect_ = kMaxBufSectors;
    }
    ~WorkArea() {
        free(own_);
    }
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    BYTE* buf() const {
        return buf_;
    }
    UINT nsect() const {
        return nsect_;
    }

private:
    BYTE* own_;
    BYTE* buf_;
    UINT nsect_;
};

// Encodes lba as head, sector and cylinder bytes for 255 heads and 63 sectors. Example: 2048 gives
// cylinder 0, head 32, sector 33.
void put_chs(BYTE* p, LBA_t lba) {
    DWORD cyl = lba / (255 * 63);
    DWORD head = (lba / 63) % 255;
    DWORD sec = lba % 63 + 1;
    // Addresses past cylinder 1023 are stored as the largest encodable value.
    if(cyl > 1023) {
        cyl = 1023;
        head = 254;
        sec = 63;
    }
    p[0] = BYTE(head);
    // Sector fills the low 6 bits, and cylinder bits 8 and 9 go into the top two.
    p[1] = BYTE(sec | ((cyl >> 2) & 0xC0));
    p[2] = BYTE(cyl);
}

} // namespace

} // namespace fat

using namespace fat;

extern "C" FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
    static const MKFS_PARM kDefault = {FM_ANY, 0, 0, 0, 0};
    // With no options, any format with default parameters is allowed.
    if(!opt) opt = &kDefault;
    const TCHAR* p = path ? path : "";
    int vol = get_ldnumber(&p);
    if(vol < 0) return FR_INVALID_DRIVE;
    BYTE fmt = opt->fmt & FM_ANY;
    // 0 picks the defaults, 2 FATs and 512 root entries. n_root must be a whole number of sectors
    // of entries.
    UINT n_fat = opt->n_fat ? opt->n_fat : 2;
    UINT n_root = opt->n_root ? opt->n_root : 512;
    // au is in sectors and must be a power of two. align must be 0 or a power of two.
    DWORD au = opt->au_size / kSectorSize;
    DWORD align = opt->align;
    if(!fmt || n_fat > 2 || n_root % kEntriesPerSector || n_root > 0xFFF0) return FR_INVALID_PARAMETER;
    if(opt->au_size && (opt->au_size % kSectorSize || (au & (au - 1)) || au > 0x10000)) return FR_INVALID_PARAMETER;
    if(align & (align - 1)) return FR_INVALID_PARAMETER;

    FATFS* fs = volume_object(vol);
    // A mounted volume object is cleared so the old mount's cached state is not used after the
    // format.
    if(fs) { // the volume is formatted under its feet: forget the mount
        fs->fs_type = 0;
        fs->wflag = 0;
        fs->winsect = kNoSector;
        free_upcase(fs);
    }
    // Formatting always uses physical drive 0; volume n is partition n + 1.
    BYTE pdrv = 0;
    UINT part = UINT(vol) + 1;
    DSTATUS st = disk_initialize(pdrv);
    if(st & STA_NOINIT) return FR_NOT_READY;
    if(st & STA_PROTECT) return FR_WRITE_PROTECTED;
    WorkArea area(work, len);
    if(!area.nsect()) return FR_NOT_ENOUGH_CORE;
    Work w{area.buf(), area.nsect(), pdrv};

    LBA_t base, sz;
    FRESULT res = read_partition(w, part, &base, &sz);
    if(res != FR_OK) return res;
    if(sz < kMinVolume) return FR_MKFS_ABORTED;

    constexpr LBA_t kExfatPreferred = 32768u * 2048u; // volumes above 32 GiB
    BYTE type;
    // exFAT is chosen when it is the only allowed type, or when it is allowed and the volume
    // exceeds 32 GiB.
    if((fmt & FM_EXFAT) && (!(fmt & (FM_FAT | FM_FAT32)) || sz > kExfatPreferred)) {
        // exFAT clusters may be at most 32 MiB.
        if(au > 0x10000 || (au && au * kSectorSize > 32u * 1024 * 1024)) return FR_INVALID_PARAMETER;
        ExfatLayout l;
        res = exfat_layout(sz, au, align, &l);
        if(res == FR_OK) res = format_exfat(w, base, sz, l);
        type = kTypeExfat;
    } else {
        // FAT stores cluster size in one byte, so more than 128 sectors is refused.
        if(au > 128) return FR_MKFS_ABORTED;
        FatLayout l;
        res = choose_fat_layout(sz, fmt, au, n_fat, n_root, align, &l);
        if(res == FR_OK) res = format_fat(w, base, sz, l, n_fat, n_root);
        // A FAT16 volume below 0x10000 sectors gets the small-FAT16 partition type.
        type = l.type == FS_FAT12 ? kTypeFat12 : l.type == FS_FAT16 ? (sz < 0x10000 ? kTypeFat16Small : kTypeFat16) :
                                                                      kTypeFat32;
    }
    // The partition type is updated only after a successful format.
    if(res == FR_OK) res = set_partition_type(w, part, type);
    if(res == FR_OK && disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) res = FR_DISK_ERR;
    return res;
}

extern "C" FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work) {
    if(!ptbl) return FR_INVALID_PARAMETER;
    DSTATUS st = disk_initialize(pdrv);
    if(st & STA_NOINIT) return FR_NOT_READY;
    if(st & STA_PROTECT) return FR_WRITE_PROTECTED;
    LBA_t total = 0;
    if(disk_ioctl(pdrv, GET_SECTOR_COUNT, &total) != RES_OK) return FR_DISK_ERR;
    if(total < kPartitionAlign * 2) return FR_MKFS_ABORTED;
    // Only one sector is needed, for the partition table.
    WorkArea area(work, kSectorSize);
    if(!area.nsect()) return FR_NOT_ENOUGH_CORE;
    forget_drive(pdrv); // every volume on the drive is about to move
    BYTE* b = area.buf();
    memset(b, 0, kSectorSize);
    LBA_t s = kPartitionAlign;
    // At most four entries. A zero entry or running out of disk ends the table.
    for(UINT i = 0; i < 4 && ptbl[i] && s < total; i++) {
        LBA_t n = ptbl[i];
        // Values up to 100 are percentages of the whole drive, larger ones are sector counts.
        // Example: 31116288 sectors with {50, 50} gives 15558144 from 2048, then the second starts
        // at 15560704 and is clipped to 15555584.
        if(n <= 100) n = LBA_t(QWORD(total) * n / 100); // a share of the card, in percent
        if(n > total - s) n = total - s;
        if(!n) break;
        BYTE* e = b + 446 + i * 16;
        put_chs(e + 1, s);
        // Every entry gets the FAT32 type; f_mkfs later sets the type of the format it writes.
        e[4] = kTypeFat32;
        put_chs(e + 5, s + n - 1);
        st32(e + 8, s);
        st32(e + 12, n);
        // The next partition starts on the next alignment boundary.
        s = align_up(s + n, kPartitionAlign);
    }
    st32(b + 440, get_fattime() ^ 0x5A5A5A5A); // disk signature
    st16(b + 510, 0xAA55);
    if(disk_write(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
    if(disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}
