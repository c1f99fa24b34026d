/*
 * Exercises every read path of a mounted volume and keeps going after errors, returning only the
 * first one. walk_dir lists a folder and stats each entry. It reads each file in 64 KiB chunks,
 * then seeks and reads again; it closes the folder and only then descends into subfolders.
 * walk_volume then optionally creates, grows, truncates and removes a file and folder, and queries
 * free space and the label. A depth cap and one entry budget shared by the whole walk bound the
 * work on corrupt volumes whose folders loop.
 */
#include "tests/fat/fat_walk.h"

#include <cstring>
#include <string>
#include <vector>

namespace fattest {

namespace {

// Folders more than 8 levels below the root are listed by their parent but never opened.
constexpr int kMaxDepth = 8;
constexpr int kMaxEntries = 20000; // far beyond any honest test volume

// For example, note(FR_DISK_ERR, FR_OK) stays FR_DISK_ERR: later results never replace an earlier
// error.
FRESULT note(FRESULT first, FRESULT r) {
    return first != FR_OK ? first : r;
}

FRESULT walk_dir(const std::string& path, int depth, int* budget) {
    DIR d;
    FRESULT res = f_opendir(&d, path.c_str());
    if(res != FR_OK) return res;
    FRESULT first = FR_OK;
    std::vector<std::string> subdirs;
    FILINFO fi;
    // A static buffer is shared by every recursion level, which works because it is only used
    // between calls.
    static std::vector<uint8_t> buf(64 * 1024);
    for(;;) {
        // Every f_readdir, including the one that hits the end, costs one unit. Once the budget is
        // spent, all remaining folders stop listing, and no error is returned for that.
        if(--*budget < 0) break;
        res = f_readdir(&d, &fi);
        if(res != FR_OK) {
            first = note(first, res);
            break;
        }
        if(!fi.fname[0]) break;
        std::string child = path + "/" + fi.fname;
        FILINFO st;
        first = note(first, f_stat(child.c_str(), &st));
        if(fi.fattrib & AM_DIR) {
            subdirs.push_back(child);
            continue;
        }
        FIL f;
        res = f_open(&f, child.c_str(), FA_READ);
        if(res != FR_OK) {
            first = note(first, res);
            continue;
        }
        UINT br;
        // Reads at most 64 * 64 KiB = 4 MiB per file and stops at the first short read (end of
        // file) or error.
        for(int i = 0; i < 64; i++) {
            res = f_read(&f, buf.data(), UINT(buf.size()), &br);
            if(res != FR_OK || br < buf.size()) break;
        }
        first = note(first, res);
        // Only files over 1000 bytes seek to the middle first; smaller ones read at their current
        // position, usually the end, which reads 0 bytes.
        if(f_size(&f) > 1000) first = note(first, f_lseek(&f, f_size(&f) / 2));
        first = note(first, f_read(&f, buf.data(), 100, &br));
        first = note(first, f_close(&f));
    }
    // The folder is closed before recursing, so at most one directory handle is open at any time.
    f_closedir(&d);
    if(depth < kMaxDepth) {
        for(const auto& s : subdirs) first = note(first, walk_dir(s, depth + 1, budget));
    }
    return first;
}

} // namespace

// The write part accepts a "walk dir" left by an earlier run (FR_EXIST), but returns early if the
// folder or file cannot be made. The file is written to 20000 bytes, grown by seeking to 30000 in
// write mode, then cut to 5000 by seeking back and truncating. It is removed before its folder,
// since a folder must be empty to be removed.
FRESULT walk_volume(const char* root, bool write) {
    int budget = kMaxEntries;
    FRESULT first = walk_dir(root, 0, &budget);
    if(!write) return first;
    std::string base = root;
    std::string dir = base + "/walk dir", file = base + "/walk dir/walk file.bin";
    FRESULT res = f_mkdir(dir.c_str());
    if(res != FR_OK && res != FR_EXIST) return note(first, res);
    FIL f;
    res = f_open(&f, file.c_str(), FA_READ | FA_WRITE | FA_CREATE_ALWAYS);
    if(res != FR_OK) return note(first, res);
    static std::vector<uint8_t> data(20000, 0x3C);
    UINT bw;
    first = note(first, f_write(&f, data.data(), UINT(data.size()), &bw));
    first = note(first, f_lseek(&f, 30000));
    first = note(first, f_lseek(&f, 5000));
    first = note(first, f_truncate(&f));
    first = note(first, f_close(&f));
    first = note(first, f_unlink(file.c_str()));
    first = note(first, f_unlink(dir.c_str()));
    DWORD nfree;
    FATFS* fs;
    first = note(first, f_getfree(root, &nfree, &fs));
    // The label buffer has room for an exFAT label; the serial number is not asked for.
    char label[40];
    first = note(first, f_getlabel(root, label, nullptr));
    return first;
}

} // namespace fattest
