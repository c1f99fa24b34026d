/**
 * @file vantree_sd.cpp
 * vantree-sd: looks into and changes SD card images the way the device sees
 * them, through our own FAT library. /bkp is the card's first partition and
 * /ext its second, as on the device.
 */
#include "lib/fat/fat.h"
#include "tools/vantree-sd/card_names.h"
#include "tools/vantree-sd/host_disk.h"

#ifdef VANTREE_SD_MD5
#include <openssl/evp.h>
#endif

#include <cjson/cJSON.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char* kProgram = "vantree-sd";
const char* kLabel = "Vantree SD";
// Default size of /bkp for fdisk; cmd_fdisk turns it into sectors at 2048 per MiB.
constexpr uint32_t kDeviceFirstMiB = 256;
// The back display service's settings ("/data/config.json" of its app id).
constexpr const char* kBrightnessFile = "/ext/apps_data/back_display/config.json";
constexpr const char* kFrontBrightnessFile = "/ext/apps_data/front_display/config.json";
// The same key is read and written in the back and front display files.
constexpr const char* kBrightnessKey = "brightness";
// The setting's value for "automatic".
constexpr int kBrightnessAuto = 255;

// The arguments after the format string fill its %s and %u placeholders in order: program name,
// brightness file, first-partition MiB, label.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: %s IMAGE COMMAND [ARGS]\n"
                 "\n"
                 "  info                  the card's partitions and each volume's type, label, size, free space\n"
                 "  ls [-R] [-l] PATH     list a folder (or name a file); -R: everything below it, by path\n"
                 "  cat PATH              write a file to standard output\n"
                 "  get PATH HOSTPATH     copy a file or a whole folder from the card; into an existing host\n"
                 "                        folder keeps its name\n"
                 "  put HOSTFILE PATH     copy a file onto the card (replacing it; into a folder keeps its name)\n"
                 "  mkdir PATH            make a folder\n"
                 "  rm PATH               remove a file or an empty folder\n"
                 "  verify                check the files under /ext against /ext/Manifest (sizes and MD5):\n"
                 "                        lists missing, extra and differing files; exit status 1 if any\n"
                 "  brightness [PERCENT|auto]\n"
                 "                        the displays' stored brightness setting (0-100, or auto: from the\n"
                 "                        light level): show it, or set it (%s and the front\n"
                 "                        display's file beside it, other settings kept)\n"
                 "  fdisk [MIB]           partition the card as the device does: MIB (default %u) for /bkp,\n"
                 "                        the rest for /ext (the volumes then need formatting)\n"
                 "  format [--any] [VOL]  format /bkp, /ext or both (default) as exFAT, or with --any as the\n"
                 "                        FAT type that suits the size; the label is \"%s\"\n"
                 "\n"
                 "Paths are the device's: /bkp/... on partition 1, /ext/... on partition 2.\n"
                 "IMAGE is an existing file (make one with e.g. \"truncate -s 1G card.img\").\n",
                 kProgram, kBrightnessFile, unsigned(kDeviceFirstMiB), kLabel);
}

// FR_DENIED covers several causes here; explain narrows it down when it has a path to check.
const char* reason(FRESULT r) {
    switch(r) {
    case FR_OK:
        return "ok";
    case FR_DISK_ERR:
        return "disk error";
    case FR_INT_ERR:
        return "the file system is damaged";
    case FR_NOT_READY:
        return "card not ready";
    case FR_NO_FILE:
        return "no such file";
    case FR_NO_PATH:
        return "no such folder";
    case FR_INVALID_NAME:
        return "invalid name";
    case FR_DENIED:
        return "refused (read-only, folder not empty, or volume full)";
    case FR_EXIST:
        return "already exists";
    case FR_INVALID_OBJECT:
        return "invalid object";
    case FR_WRITE_PROTECTED:
        return "the image is read-only";
    case FR_INVALID_DRIVE:
        return "no such volume";
    case FR_NOT_ENABLED:
        return "volume not mounted";
    case FR_NO_FILESYSTEM:
        return "no FAT or exFAT file system (format the card?)";
    case FR_MKFS_ABORTED:
        return "cannot format this partition";
    case FR_NOT_ENOUGH_CORE:
        return "out of memory";
    case FR_INVALID_PARAMETER:
        return "invalid parameter";
    default:
        return "failed";
    }
}

// Returns 1 so that command functions can hand it straight back as the exit status.
int fail(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
    return 1;
}

int fail(const std::string& what, FRESULT r) {
    return fail(what, reason(r));
}

// False when the folder cannot be opened; otherwise an empty name on the first read marks a folder
// with no entries.
bool folder_empty(const std::string& vp) {
    DIR d;
    FILINFO fi;
    if(f_opendir(&d, vp.c_str()) != FR_OK) return false;
    bool empty = f_readdir(&d, &fi) == FR_OK && !fi.fname[0];
    f_closedir(&d);
    return empty;
}

/** Why an operation on `vp` failed, told apart where the library's code is shared by several causes. */
std::string explain(const std::string& vp, FRESULT r) {
    FILINFO fi;
    // The shared FR_DENIED code is tested in order: read-only attribute, non-empty folder, then a
    // volume with no free clusters.
    if(r == FR_DENIED) {
        if(f_stat(vp.c_str(), &fi) == FR_OK) {
            if(fi.fattrib & AM_RDO) return "read-only";
            if((fi.fattrib & AM_DIR) && !folder_empty(vp)) return "not empty";
        }
        DWORD clusters;
        FATFS* fs;
        // The first two characters of a volume path are its drive, "0:" or "1:".
        if(f_getfree(vp.substr(0, 2).c_str(), &clusters, &fs) == FR_OK && clusters == 0) return "the volume is full";
        return reason(r);
    }
    return reason(r);
}

int fail_at(const std::string& what, const std::string& vp, FRESULT r) {
    return fail(what, explain(vp, r));
}

/** "/bkp/a/b" -> "0:/a/b", "/ext" -> "1:/"; false for anything else. */
bool volume_path(const std::string& path, std::string* out) {
    // The index into prefixes becomes the drive number: /bkp is drive 0 and /ext is drive 1.
    static const char* prefixes[2] = {"/bkp", "/ext"};
    for(int v = 0; v < 2; v++) {
        size_t n = std::strlen(prefixes[v]);
        // The prefix must end at the end of the path or at a slash, so "/extra" is not taken as
        // /ext.
        if(path.compare(0, n, prefixes[v]) == 0 && (path.size() == n || path[n] == '/')) {
            std::string rest = path.substr(n);
            *out = std::string(1, char('0' + v)) + ":" + (rest.empty() ? "/" : rest);
            return true;
        }
    }
    return false;
}

const char* type_name(BYTE t) {
    switch(t) {
    case FS_FAT12:
        return "FAT12";
    case FS_FAT16:
        return "FAT16";
    case FS_FAT32:
        return "FAT32";
    case FS_EXFAT:
        return "exFAT";
    default:
        return "unknown";
    }
}

std::string mib(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return buf;
}

// The partition table is read straight from sector 0 through the disk; the volumes are read
// through the library afterwards.
int cmd_info(HostDisk& disk, const std::string& image) {
    std::printf("card %s: %s (%llu sectors)\n", image.c_str(), mib(disk.sectors() * 512).c_str(),
                static_cast<unsigned long long>(disk.sectors()));
    BYTE mbr[FF_SS];
    if(disk.sectors() == 0 || disk.read(mbr, 0, 1) != RES_OK) return fail(image, "cannot read the partition table");
    // The two bytes at 510 and 511 must hold the partition table signature.
    if(mbr[510] != 0x55 || mbr[511] != 0xAA) {
        std::printf("no partition table\n");
        return 0;
    }
    for(int i = 0; i < 4; i++) {
        // Four 16-byte entries start at byte 446; byte 4 is the type (0: unused), bytes 8 and 12
        // hold the start sector and the sector count.
        const BYTE* e = mbr + 446 + i * 16;
        if(!e[4]) continue;
        uint32_t start, size;
        std::memcpy(&start, e + 8, 4);
        std::memcpy(&size, e + 12, 4);
        std::printf("partition %d: type 0x%02X, sectors %u-%u (%s)\n", i + 1, e[4], start, start + size - 1,
                    mib(uint64_t(size) * 512).c_str());
    }
    int status = 0;
    // A volume that cannot be read is reported on its own line and the other is still shown;
    // status stays 0 either way.
    for(int v = 0; v < 2; v++) {
        const char* name = v ? "/ext" : "/bkp";
        std::string drive = std::string(1, char('0' + v)) + ":";
        DWORD nfree;
        FATFS* fs;
        FRESULT r = f_getfree(drive.c_str(), &nfree, &fs);
        if(r != FR_OK) {
            std::printf("%s: %s\n", name, reason(r));
            continue;
        }
        char label[40] = "";
        DWORD serial = 0;
        f_getlabel(drive.c_str(), label, &serial);
        // Cluster bytes are csize sectors times 512; the first two FAT entries are not data
        // clusters, hence n_fatent - 2 in the total.
        uint64_t cluster = uint64_t(fs->csize) * 512;
        std::printf("%s: %s, label \"%s\", serial %04X-%04X, cluster %llu bytes, %s total, %s free\n", name,
                    type_name(fs->fs_type), label, unsigned(serial >> 16), unsigned(serial & 0xFFFF),
                    static_cast<unsigned long long>(cluster), mib(uint64_t(fs->n_fatent - 2) * cluster).c_str(),
                    mib(uint64_t(nfree) * cluster).c_str());
    }
    return status;
}

void print_entry(const FILINFO& fi, bool longform, const std::string& shown) {
    if(!longform) {
        std::printf("%s%s\n", shown.c_str(), (fi.fattrib & AM_DIR) ? "/" : "");
        return;
    }
    // Date fields: year from bit 9 plus 1980, month in bits 5–8, day in bits 0–4; time: hour from
    // bit 11, minute in bits 5–10; seconds are not shown.
    std::printf("%c %12llu %04u-%02u-%02u %02u:%02u %s%s\n", (fi.fattrib & AM_DIR) ? 'd' : '-',
                static_cast<unsigned long long>(fi.fsize), 1980u + (fi.fdate >> 9), (fi.fdate >> 5) & 15u,
                fi.fdate & 31u, fi.ftime >> 11, (fi.ftime >> 5) & 63u, shown.c_str(), (fi.fattrib & AM_DIR) ? "/" : "");
}

void print_entry(const FILINFO& fi, bool longform) {
    print_entry(fi, longform, fi.fname);
}

/** The entries of a card folder, in the order the volume holds them. */
FRESULT list_folder(const std::string& vp, std::vector<FILINFO>* out) {
    DIR d;
    FRESULT r = f_opendir(&d, vp.c_str());
    if(r != FR_OK) return r;
    FILINFO fi;
    while((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) out->push_back(fi);
    f_closedir(&d);
    return r;
}

std::string join(const std::string& folder, const char* name) {
    // Avoids a doubled slash when the folder is a root such as "0:/" or "/".
    return folder + (folder.back() == '/' ? "" : "/") + name;
}

/** Everything below a folder, each folder before its contents, paths from `shown`. */
int list_recursive(const std::string& vp, const std::string& shown, bool longform) {
    std::vector<FILINFO> entries;
    FRESULT r = list_folder(vp, &entries);
    if(r != FR_OK) return fail_at(shown, vp, r);
    int status = 0;
    for(const FILINFO& fi : entries) {
        const std::string path = join(shown, fi.fname);
        print_entry(fi, longform, path);
        // A failing subfolder is reported and flagged in status, but its siblings are still
        // listed.
        if(fi.fattrib & AM_DIR) status |= list_recursive(join(vp, fi.fname), path, longform);
    }
    return status;
}

int cmd_ls(const std::string& path, bool longform, bool recursive) {
    std::string p = path;
    while(p.size() > 1 && p.back() == '/') p.pop_back();
    // The card's root is not a volume; /bkp and /ext are shown as made-up folder entries with zero
    // size and date.
    if(p == "/") {
        FILINFO fi;
        std::memset(&fi, 0, sizeof fi);
        fi.fattrib = AM_DIR;
        int status = 0;
        for(const char* n : {"bkp", "ext"}) {
            std::strcpy(fi.fname, n);
            print_entry(fi, longform, recursive ? std::string("/") + n : std::string(n));
            if(recursive) status |= list_recursive(std::string(n[0] == 'b' ? "0:/" : "1:/"), std::string("/") + n,
                                                   longform);
        }
        return status;
    }
    std::string vp;
    if(!volume_path(p, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    FILINFO fi;
    // Longer than "0:/" means below a volume's root; a path that names a file lists just that
    // entry, with its full path under -R.
    if(vp.size() > 3 && f_stat(vp.c_str(), &fi) == FR_OK && !(fi.fattrib & AM_DIR)) {
        print_entry(fi, longform, recursive ? p : std::string(fi.fname));
        return 0;
    }
    if(recursive) return list_recursive(vp, p, longform);
    std::vector<FILINFO> entries;
    FRESULT r = list_folder(vp, &entries);
    if(r != FR_OK) return fail_at(path, vp, r);
    for(const FILINFO& e : entries) print_entry(e, longform);
    return 0;
}

/** Whether a card path names a folder (false when it names a file or nothing). */
bool is_card_folder(const std::string& vp) {
    // "0:/" and "1:/" are three characters long.
    if(vp.size() <= 3) return true; // a volume's root
    FILINFO fi;
    return f_stat(vp.c_str(), &fi) == FR_OK && (fi.fattrib & AM_DIR);
}

/** Copies a card file to an open host stream. */
int copy_out(const std::string& path, FILE* out, const std::string& out_name) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    if(is_card_folder(vp)) return fail(path, "is a folder");
    FIL f;
    FRESULT r = f_open(&f, vp.c_str(), FA_READ);
    if(r != FR_OK) return fail_at(path, vp, r);
    // Copies in 256 KiB chunks until f_read returns zero bytes.
    std::vector<uint8_t> buf(256 * 1024);
    for(;;) {
        UINT n;
        r = f_read(&f, buf.data(), UINT(buf.size()), &n);
        if(r != FR_OK) {
            f_close(&f);
            return fail(path, r);
        }
        if(!n) break;
        if(std::fwrite(buf.data(), 1, n, out) != n) {
            f_close(&f);
            return fail(out_name, std::strerror(errno));
        }
    }
    f_close(&f);
    return 0;
}

int get_file(const std::string& path, const std::string& host) {
    FILE* out = std::fopen(host.c_str(), "wb");
    if(!out) return fail(host, std::strerror(errno));
    int st = copy_out(path, out, host);
    // An fclose error is reported only when the copy itself succeeded; any failure removes the
    // host file so no partial copy is left.
    if(std::fclose(out) != 0 && !st) st = fail(host, std::strerror(errno));
    if(st) std::remove(host.c_str());
    return st;
}

bool host_is_folder(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/** A card folder and everything in it into the host folder `host` (made when missing). */
int get_folder(const std::string& path, const std::string& vp, const std::string& host) {
    // An existing host folder is reused; an existing non-folder of that name is an error.
    if(mkdir(host.c_str(), 0755) != 0 && !(errno == EEXIST && host_is_folder(host))) {
        return fail(host, errno == EEXIST ? "exists and is not a folder" : std::strerror(errno));
    }
    std::vector<FILINFO> entries;
    FRESULT r = list_folder(vp, &entries);
    if(r != FR_OK) return fail_at(path, vp, r);
    for(const FILINFO& fi : entries) {
        const std::string card = join(path, fi.fname), into = host + "/" + fi.fname;
        int st = (fi.fattrib & AM_DIR) ? get_folder(card, join(vp, fi.fname), into) : get_file(card, into);
        // Stops at the first failure; whatever was copied before it stays on the host.
        if(st) return st;
    }
    return 0;
}

std::string base_name(const std::string& path) {
    std::string p = path;
    while(p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

int cmd_get(const std::string& path, const std::string& host) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    // Into an existing host folder: under the card entry's own name.
    const std::string target = host_is_folder(host) ? host + "/" + base_name(path) : host;
    if(is_card_folder(vp)) return get_folder(path, vp, target);
    return get_file(path, target);
}

int cmd_put(const std::string& host, const std::string& path) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    if(host_is_folder(host)) return fail(host, "is a folder (put copies files)");
    FILE* in = std::fopen(host.c_str(), "rb");
    if(!in) return fail(host, std::strerror(errno));
    // Into a folder: keep the host file's name.
    bool into_dir = vp.back() == '/' || is_card_folder(vp);
    std::string target = path;
    if(into_dir) {
        std::string base = host.substr(host.find_last_of('/') == std::string::npos ? 0 : host.find_last_of('/') + 1);
        if(vp.back() != '/') vp += '/';
        vp += base;
        target = path + (path.back() == '/' ? "" : "/") + base;
        // A folder already holding the host file's name is not replaced.
        if(is_card_folder(vp)) {
            std::fclose(in);
            return fail(target, "is a folder");
        }
    }
    FIL f;
    // FA_CREATE_ALWAYS truncates an existing card file before the new bytes go in.
    FRESULT r = f_open(&f, vp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if(r != FR_OK) {
        std::fclose(in);
        return fail_at(target, vp, r);
    }
    std::vector<uint8_t> buf(256 * 1024);
    size_t got;
    while((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
        UINT n;
        r = f_write(&f, buf.data(), UINT(got), &n);
        // A write that stores fewer bytes than asked without an error code is treated as a full
        // volume.
        if(r == FR_OK && n < got) r = FR_DENIED;
        if(r != FR_OK) break;
    }
    bool read_error = std::ferror(in);
    std::fclose(in);
    // The card file is closed even after a failure; its close error is reported only when the
    // writes succeeded.
    FRESULT rc = f_close(&f);
    if(r == FR_DENIED) return fail(target, "the volume is full");
    if(r != FR_OK) return fail(target, r);
    if(rc != FR_OK) return fail(target, rc);
    // Checked last: on a host read error the card file keeps the bytes read before it.
    if(read_error) return fail(host, "read error");
    return 0;
}

// Shows or sets the stored brightness in one display's settings file
// (`file`, in the application folder `folder`).
int brightness_file(const std::vector<std::string>& args, const char* file, const char* folder_path) {
    std::string vp;
    volume_path(file, &vp);
    std::string text;
    FIL f;
    // A missing file or folder leaves text empty, which the parse below turns into an empty
    // settings object.
    FRESULT r = f_open(&f, vp.c_str(), FA_READ);
    if(r == FR_OK) {
        char buf[1024];
        UINT n = 0;
        while((r = f_read(&f, buf, sizeof buf, &n)) == FR_OK && n > 0) text.append(buf, n);
        f_close(&f);
        if(r != FR_OK) return fail(file, r);
    } else if(r != FR_NO_FILE && r != FR_NO_PATH) {
        return fail(file, r);
    }
    // Text that is not a JSON object is replaced by an empty object, so its other settings are not
    // written back.
    cJSON* root = cJSON_Parse(text.c_str());
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        root = cJSON_CreateObject();
    }
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, kBrightnessKey);
    if(args.empty()) {
        // A missing or non-numeric value, or 255, is shown as "auto".
        if(cJSON_IsNumber(item) && item->valueint != kBrightnessAuto) {
            std::printf("%d\n", item->valueint);
        } else {
            std::printf("auto\n");
        }
        cJSON_Delete(root);
        return 0;
    }
    int value = kBrightnessAuto;
    if(args[0] != "auto") {
        char* end = nullptr;
        long v = std::strtol(args[0].c_str(), &end, 10);
        // Rejects empty text, trailing characters and values outside 0–100: "50%" stops at '%' and
        // fails.
        if(args[0].empty() || *end || v < 0 || v > 100) {
            cJSON_Delete(root);
            return fail(args[0], "not a brightness (0 to 100, or auto)");
        }
        value = int(v);
    }
    // Deleting first leaves exactly one brightness key, now holding a number.
    cJSON_DeleteItemFromObjectCaseSensitive(root, kBrightnessKey);
    cJSON_AddNumberToObject(root, kBrightnessKey, value);
    char* out = cJSON_Print(root);
    cJSON_Delete(root);
    std::string folder;
    // Parent folders are created outermost first; FR_EXIST counts as success.
    for(const char* dir : {"/ext/apps_data", folder_path}) {
        volume_path(dir, &folder);
        r = f_mkdir(folder.c_str());
        if(r != FR_OK && r != FR_EXIST) {
            cJSON_free(out);
            return fail(dir, r);
        }
    }
    r = f_open(&f, vp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    UINT n = 0;
    const UINT size = UINT(std::strlen(out));
    if(r == FR_OK) {
        r = f_write(&f, out, size, &n);
        FRESULT rc = f_close(&f);
        // A short write becomes FR_DENIED; the close result counts only when the write succeeded.
        if(r == FR_OK && n < size) r = FR_DENIED;
        if(r == FR_OK) r = rc;
    }
    cJSON_free(out);
    return r == FR_OK ? 0 : fail(file, r);
}

// Shows the stored brightness (the back display's file), or sets it for
// both displays (each service keeps its own settings file).
int cmd_brightness(const std::vector<std::string>& args) {
    // Showing reads only the back display's file; the front file is written only when setting, and
    // only after the back one succeeded.
    int st = brightness_file(args, kBrightnessFile, "/ext/apps_data/back_display");
    if(st == 0 && !args.empty()) st = brightness_file(args, kFrontBrightnessFile, "/ext/apps_data/front_display");
    return st;
}

int cmd_rm(const std::string& path) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    if(vp.size() <= 3) return fail(path, "is a volume's root folder");
    // A non-empty folder gives FR_DENIED, which explain reports as "not empty".
    FRESULT r = f_unlink(vp.c_str());
    return r == FR_OK ? 0 : fail_at(path, vp, r);
}

int cmd_mkdir(const std::string& path) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    FRESULT r = f_mkdir(vp.c_str());
    return r == FR_OK ? 0 : fail_at(path, vp, r);
}

/* ---- verify ---- */

// Top-level names on /ext that belong to the device, not to a resource set.
const char* const kDeviceOwn[] = {"Manifest", "update", ".sys_update.txt", ".update_session.json"};

// One Manifest line: a folder or a file, with size and MD5 for files only.
struct Listed {
    std::string path; // as the Manifest writes it
    bool folder;
    uint64_t size;
    std::string md5; // lower-case hex
};

/** The Manifest's folder and file lines, read as the updater reads them. */
std::vector<Listed> parse_manifest(const std::string& text) {
    std::vector<Listed> out;
    size_t start = 0;
    while(start < text.size()) {
        size_t end = text.find('\n', start);
        if(end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Whitespace is trimmed at both ends; blank lines and lines shorter than two characters
        // are skipped.
        const size_t a = line.find_first_not_of(" \t\r\n");
        if(a == std::string::npos) continue;
        line = line.substr(a, line.find_last_not_of(" \t\r\n") - a + 1);
        if(line.size() < 2) continue;
        const std::string rest = line.substr(2);
        if(line[0] == 'D') {
            out.push_back({rest, true, 0, ""});
        } else if(line[0] == 'F') {
            // File lines without 32 hex digits followed by ':' are skipped.
            if(rest.size() < 34 || rest[32] != ':') continue;
            bool hex = true;
            for(size_t i = 0; i < 32; i++) hex = hex && std::isxdigit(static_cast<unsigned char>(rest[i]));
            if(!hex) continue;
            size_t i = 33;
            uint64_t size = 0;
            while(i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) size = size * 10 + (rest[i++] - '0');
            // A file line with no size digits ends the whole Manifest; later lines are not read.
            if(i == 33) break; // the updater stops reading here
            if(i >= rest.size() || rest[i] != ':') continue;
            std::string md5 = rest.substr(0, 32);
            // Lower-cased so it compares equal to md5_of's lower-case hex.
            for(char& c : md5) c = char(std::tolower(static_cast<unsigned char>(c)));
            out.push_back({rest.substr(i + 1), false, size, md5});
        }
    }
    return out;
}

// "/a/b/" becomes "a/b"; a path made only of slashes becomes empty.
std::string trim_slashes(const std::string& p) {
    size_t a = p.find_first_not_of('/');
    if(a == std::string::npos) return "";
    return p.substr(a, p.find_last_not_of('/') - a + 1);
}

/** Every file and folder below /ext (paths relative to it), the device's own top-level names left out. */
FRESULT walk_ext(const std::string& rel, std::vector<std::pair<std::string, FILINFO>>* out) {
    std::vector<FILINFO> entries;
    FRESULT r = list_folder("1:/" + rel, &entries);
    if(r != FR_OK) return r;
    for(const FILINFO& fi : entries) {
        if(rel.empty()) {
            bool own = false;
            for(const char* n : kDeviceOwn) own = own || card_name_key(fi.fname) == card_name_key(n);
            if(own) continue;
        }
        const std::string path = rel.empty() ? std::string(fi.fname) : rel + "/" + fi.fname;
        out->push_back({path, fi});
        if(fi.fattrib & AM_DIR) {
            r = walk_ext(path, out);
            if(r != FR_OK) return r;
        }
    }
    return FR_OK;
}

// Returns 0 with hex set, a positive FRESULT when reading fails, or -1 when built without MD5.
int md5_of(const std::string& vp, std::string* hex) {
#ifdef VANTREE_SD_MD5
    FIL f;
    FRESULT r = f_open(&f, vp.c_str(), FA_READ);
    if(r != FR_OK) return int(r);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::vector<uint8_t> buf(256 * 1024);
    UINT n = 0;
    while((r = f_read(&f, buf.data(), UINT(buf.size()), &n)) == FR_OK && n) EVP_DigestUpdate(ctx, buf.data(), n);
    f_close(&f);
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    if(r != FR_OK) return int(r);
    hex->clear();
    static const char digits[] = "0123456789abcdef";
    for(unsigned char c : digest) {
        *hex += digits[c >> 4];
        *hex += digits[c & 15];
    }
    return 0;
#else
    (void)vp;
    (void)hex;
    return -1;
#endif
}

int cmd_verify() {
    std::string text;
    {
        FIL f;
        FRESULT r = f_open(&f, "1:/Manifest", FA_READ);
        if(r != FR_OK) return fail("/ext/Manifest", explain("1:/Manifest", r));
        std::vector<char> buf(64 * 1024);
        UINT n;
        while((r = f_read(&f, buf.data(), UINT(buf.size()), &n)) == FR_OK && n) text.append(buf.data(), n);
        f_close(&f);
        if(r != FR_OK) return fail("/ext/Manifest", r);
    }
#ifndef VANTREE_SD_MD5
    // Without MD5 support the command stops once the Manifest has been read.
    return fail("verify", "this vantree-sd was built without MD5 (libssl-dev)");
#endif
    const std::vector<Listed> listed = parse_manifest(text);
    // Keyed by card_name_key, so a Manifest path and a card name that the volume treats as one
    // name match.
    std::map<std::string, const Listed*> by_key;
    size_t missing = 0, differing = 0, extra = 0, files = 0, folders = 0;
    for(const Listed& l : listed) {
        const std::string rel = trim_slashes(l.path);
        if(rel.empty()) continue;
        // A repeated key replaces the earlier entry in by_key, yet each line is still counted and
        // checked.
        by_key[card_name_key(rel)] = &l;
        (l.folder ? folders : files)++;
        const std::string vp = "1:/" + rel;
        FILINFO fi;
        FRESULT r = f_stat(vp.c_str(), &fi);
        if(r == FR_NO_FILE || r == FR_NO_PATH) {
            std::printf("missing: /ext/%s%s\n", rel.c_str(), l.folder ? "/" : "");
            missing++;
            continue;
        }
        // Any error other than a missing file or folder stops the whole check.
        if(r != FR_OK) return fail("/ext/" + rel, r);
        const bool is_folder = fi.fattrib & AM_DIR;
        if(is_folder != l.folder) {
            std::printf("differs: /ext/%s is a %s, the Manifest lists a %s\n", rel.c_str(), is_folder ? "folder" : "file",
                        l.folder ? "folder" : "file");
            differing++;
            continue;
        }
        if(l.folder) continue;
        // Sizes are compared first, so files of the wrong size are never hashed.
        if(fi.fsize != l.size) {
            std::printf("differs: /ext/%s is %llu bytes, the Manifest says %llu\n", rel.c_str(),
                        static_cast<unsigned long long>(fi.fsize), static_cast<unsigned long long>(l.size));
            differing++;
            continue;
        }
        std::string md5;
        int m = md5_of(vp, &md5);
        // A positive value is an FRESULT; -1 means no hashing support.
        if(m != 0) return fail("/ext/" + rel, m > 0 ? reason(FRESULT(m)) : "cannot hash");
        if(md5 != l.md5) {
            std::printf("differs: /ext/%s has MD5 %s, the Manifest says %s\n", rel.c_str(), md5.c_str(), l.md5.c_str());
            differing++;
        }
    }
    std::vector<std::pair<std::string, FILINFO>> present;
    FRESULT r = walk_ext("", &present);
    if(r != FR_OK) return fail("/ext", r);
    for(const auto& [path, fi] : present) {
        // Every file or folder on /ext whose key no Manifest line has is extra, folders included.
        if(by_key.count(card_name_key(path))) continue;
        std::printf("extra: /ext/%s%s\n", path.c_str(), (fi.fattrib & AM_DIR) ? "/" : "");
        extra++;
    }
    auto count = [](size_t n, const char* noun) {
        return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
    };
    // "differ%s" adds an s only for one: "1 differs", "2 differ".
    std::printf("/ext/Manifest lists %s and %s: %zu missing, %zu extra, %zu differ%s\n", count(files, "file").c_str(),
                count(folders, "folder").c_str(), missing, extra, differing, differing == 1 ? "s" : "");
    return missing + extra + differing ? 1 : 0;
}

int cmd_fdisk(HostDisk& disk, const std::string& image, uint32_t first_mib) {
    // 2048 sectors of 512 bytes per MiB.
    uint64_t first = uint64_t(first_mib) * 2048;
    // The card must exceed the first partition plus 4096 sectors: for 256 MiB, more than 524288 +
    // 4096 = 528384 sectors.
    if(disk.sectors() <= 2048 + first + 2048) {
        return fail(image, "too small for a " + std::to_string(first_mib) + " MiB first partition and a second one");
    }
    // Partition table entries hold 32-bit sector numbers.
    if(disk.sectors() > 0xFFFFFFFFull) return fail(image, "larger than 2 TiB");
    // The first entry gets the /bkp size, the second the rest of the card's sector count; the last
    // two stay empty.
    LBA_t parts[4] = {LBA_t(first), LBA_t(disk.sectors() - first), 0, 0};
    BYTE work[FF_SS];
    FRESULT r = f_fdisk(0, parts, work);
    return r == FR_OK ? 0 : fail(image, r);
}

int cmd_format(const std::vector<std::string>& args) {
    // exFAT unless --any appears anywhere among the arguments.
    BYTE fmt = FM_EXFAT;
    std::vector<int> vols;
    for(const auto& a : args) {
        if(a == "--any") {
            fmt = FM_ANY;
        } else if(a == "/bkp" || a == "/bkp/") {
            vols.push_back(0);
        } else if(a == "/ext" || a == "/ext/") {
            vols.push_back(1);
        } else {
            return fail(a, "not a volume (/bkp or /ext)");
        }
    }
    // No volume named means both; a volume named twice is formatted twice.
    if(vols.empty()) vols = {0, 1};
    for(int v : vols) {
        const char* name = v ? "/ext" : "/bkp";
        std::string drive = std::string(1, char('0' + v)) + ":";
        BYTE work[FF_SS];
        MKFS_PARM opt = {fmt, 0, 0, 0, 0};
        FRESULT r = f_mkfs(drive.c_str(), &opt, work, sizeof work);
        // The label follows the drive prefix, as in "0:" followed by kLabel.
        if(r == FR_OK) r = f_setlabel((drive + kLabel).c_str());
        if(r != FR_OK) return fail(name, r);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if(argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        usage(stdout);
        return 0;
    }
    if(argc < 3) {
        usage(stderr);
        return 2;
    }
    std::string image = argv[1], cmd = argv[2];
    std::vector<std::string> args(argv + 3, argv + argc);
    auto need = [&](size_t n) { return args.size() == n; };
    // Decides whether the image is opened read-write; brightness with no argument only reads.
    bool writes = cmd == "put" || cmd == "mkdir" || cmd == "rm" || cmd == "fdisk" || cmd == "format" ||
                  (cmd == "brightness" && !args.empty());
    bool known = writes || cmd == "info" || cmd == "ls" || cmd == "cat" || cmd == "get" || cmd == "verify" ||
                 cmd == "brightness";
    if(!known) {
        std::fprintf(stderr, "%s: unknown command \"%s\"\n", kProgram, cmd.c_str());
        usage(stderr);
        return 2;
    }
    std::string err;
    // Read commands open the image read-only, so any attempted write fails as write-protected.
    auto disk = HostDisk::file(image, !writes, &err);
    if(!disk) return fail(image, err);
    // 0 makes new entries carry the host's local time.
    host_disk_set_clock(0);
    host_disk_attach(disk.get());
    // Static so the volume objects outlive every call that uses them until main unmounts them.
    static FATFS volumes[2];
    f_mount(&volumes[0], "0:", 0);
    f_mount(&volumes[1], "1:", 0);

    int st = 2;
    if(cmd == "info" && need(0)) {
        st = cmd_info(*disk, image);
    } else if(cmd == "ls" && !args.empty()) {
        bool longform = false, recursive = false, flags_ok = true;
        // Every argument but the last must be a flag group such as -l, -R or -lR; the last is the
        // path, and "-" alone or any other letter fails.
        for(size_t i = 0; i + 1 < args.size(); i++) {
            const std::string& a = args[i];
            if(a.size() < 2 || a[0] != '-') flags_ok = false;
            for(size_t k = 1; flags_ok && k < a.size(); k++) {
                if(a[k] == 'l') longform = true;
                else if(a[k] == 'R') recursive = true;
                else flags_ok = false;
            }
        }
        if(flags_ok) {
            st = cmd_ls(args.back(), longform, recursive);
        } else {
            usage(stderr);
        }
    } else if(cmd == "cat" && need(1)) {
        st = copy_out(args[0], stdout, "standard output");
    } else if(cmd == "get" && need(2)) {
        st = cmd_get(args[0], args[1]);
    } else if(cmd == "put" && need(2)) {
        st = cmd_put(args[0], args[1]);
    } else if(cmd == "mkdir" && need(1)) {
        st = cmd_mkdir(args[0]);
    } else if(cmd == "rm" && need(1)) {
        st = cmd_rm(args[0]);
    } else if(cmd == "verify" && need(0)) {
        st = cmd_verify();
    } else if(cmd == "fdisk" && args.size() <= 1) {
        unsigned long first = kDeviceFirstMiB;
        char* end = nullptr;
        if(need(1)) first = std::strtoul(args[0].c_str(), &end, 10);
        // Rejects trailing characters, 0 and anything above 1048576 MiB.
        if(need(1) && (!end || *end || first == 0 || first > 1024 * 1024)) {
            st = fail(args[0], "not a size in MiB");
        } else {
            st = cmd_fdisk(*disk, image, uint32_t(first));
        }
    } else if(cmd == "brightness" && args.size() <= 1) {
        st = cmd_brightness(args);
    } else if(cmd == "format") {
        st = cmd_format(args);
    } else {
        usage(stderr);
    }
    // The volumes are unregistered before the disk is detached.
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    host_disk_attach(nullptr);
    return st;
}
