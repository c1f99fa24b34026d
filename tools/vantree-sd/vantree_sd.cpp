/**
 * @file vantree_sd.cpp
 * vantree-sd: looks into and changes SD card images the way the device sees
 * them, through our own FAT library. /bkp is the card's first partition and
 * /ext its second, as on the device.
 */
#include "lib/fat/fat.h"
#include "tools/vantree-sd/host_disk.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kProgram = "vantree-sd";
const char* kLabel = "Vantree SD";
constexpr uint32_t kDeviceFirstMiB = 256;
// The back display service's settings ("/data/config.json" of its app id).
constexpr const char* kBrightnessFile = "/ext/apps_data/back_display/config.json";
constexpr const char* kBrightnessKey = "brightness";
// The setting's value for "automatic".
constexpr int kBrightnessAuto = 255;

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: %s IMAGE COMMAND [ARGS]\n"
                 "\n"
                 "  info                  the card's partitions and each volume's type, label, size, free space\n"
                 "  ls [-l] PATH          list a folder (or name a file)\n"
                 "  cat PATH              write a file to standard output\n"
                 "  get PATH HOSTFILE     copy a file from the card\n"
                 "  put HOSTFILE PATH     copy a file onto the card (replacing it; into a folder keeps its name)\n"
                 "  mkdir PATH            make a folder\n"
                 "  rm PATH               remove a file or an empty folder\n"
                 "  brightness [PERCENT|auto]\n"
                 "                        the displays' stored brightness setting (0-100, or auto: from the\n"
                 "                        light level): show it, or set it (%s, other settings kept)\n"
                 "  fdisk [MIB]           partition the card as the device does: MIB (default %u) for /bkp,\n"
                 "                        the rest for /ext (the volumes then need formatting)\n"
                 "  format [--any] [VOL]  format /bkp, /ext or both (default) as exFAT, or with --any as the\n"
                 "                        FAT type that suits the size; the label is \"%s\"\n"
                 "\n"
                 "Paths are the device's: /bkp/... on partition 1, /ext/... on partition 2.\n"
                 "IMAGE is an existing file (make one with e.g. \"truncate -s 1G card.img\").\n",
                 kProgram, kBrightnessFile, unsigned(kDeviceFirstMiB), kLabel);
}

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

int fail(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
    return 1;
}

int fail(const std::string& what, FRESULT r) {
    return fail(what, reason(r));
}

/** "/bkp/a/b" -> "0:/a/b", "/ext" -> "1:/"; false for anything else. */
bool volume_path(const std::string& path, std::string* out) {
    static const char* prefixes[2] = {"/bkp", "/ext"};
    for(int v = 0; v < 2; v++) {
        size_t n = std::strlen(prefixes[v]);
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

int cmd_info(HostDisk& disk, const std::string& image) {
    std::printf("card %s: %s (%llu sectors)\n", image.c_str(), mib(disk.sectors() * 512).c_str(),
                static_cast<unsigned long long>(disk.sectors()));
    BYTE mbr[FF_SS];
    if(disk.sectors() == 0 || disk.read(mbr, 0, 1) != RES_OK) return fail(image, "cannot read the partition table");
    if(mbr[510] != 0x55 || mbr[511] != 0xAA) {
        std::printf("no partition table\n");
        return 0;
    }
    for(int i = 0; i < 4; i++) {
        const BYTE* e = mbr + 446 + i * 16;
        if(!e[4]) continue;
        uint32_t start, size;
        std::memcpy(&start, e + 8, 4);
        std::memcpy(&size, e + 12, 4);
        std::printf("partition %d: type 0x%02X, sectors %u-%u (%s)\n", i + 1, e[4], start, start + size - 1,
                    mib(uint64_t(size) * 512).c_str());
    }
    int status = 0;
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
        uint64_t cluster = uint64_t(fs->csize) * 512;
        std::printf("%s: %s, label \"%s\", serial %04X-%04X, cluster %llu bytes, %s total, %s free\n", name,
                    type_name(fs->fs_type), label, unsigned(serial >> 16), unsigned(serial & 0xFFFF),
                    static_cast<unsigned long long>(cluster), mib(uint64_t(fs->n_fatent - 2) * cluster).c_str(),
                    mib(uint64_t(nfree) * cluster).c_str());
    }
    return status;
}

void print_entry(const FILINFO& fi, bool longform) {
    if(!longform) {
        std::printf("%s%s\n", fi.fname, (fi.fattrib & AM_DIR) ? "/" : "");
        return;
    }
    std::printf("%c %12llu %04u-%02u-%02u %02u:%02u %s%s\n", (fi.fattrib & AM_DIR) ? 'd' : '-',
                static_cast<unsigned long long>(fi.fsize), 1980u + (fi.fdate >> 9), (fi.fdate >> 5) & 15u,
                fi.fdate & 31u, fi.ftime >> 11, (fi.ftime >> 5) & 63u, fi.fname, (fi.fattrib & AM_DIR) ? "/" : "");
}

int cmd_ls(const std::string& path, bool longform) {
    std::string p = path;
    while(p.size() > 1 && p.back() == '/') p.pop_back();
    if(p == "/") {
        FILINFO fi;
        std::memset(&fi, 0, sizeof fi);
        fi.fattrib = AM_DIR;
        for(const char* n : {"bkp", "ext"}) {
            std::strcpy(fi.fname, n);
            print_entry(fi, longform);
        }
        return 0;
    }
    std::string vp;
    if(!volume_path(p, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    DIR d;
    FRESULT r = f_opendir(&d, vp.c_str());
    if(r == FR_NO_PATH) { // perhaps a file
        FILINFO fi;
        if(f_stat(vp.c_str(), &fi) == FR_OK && !(fi.fattrib & AM_DIR)) {
            print_entry(fi, longform);
            return 0;
        }
    }
    if(r != FR_OK) return fail(path, r);
    FILINFO fi;
    while((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) print_entry(fi, longform);
    f_closedir(&d);
    return r == FR_OK ? 0 : fail(path, r);
}

/** Copies a card file to an open host stream. */
int copy_out(const std::string& path, FILE* out, const std::string& out_name) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    FIL f;
    FRESULT r = f_open(&f, vp.c_str(), FA_READ);
    if(r != FR_OK) return fail(path, r);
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

int cmd_get(const std::string& path, const std::string& host) {
    FILE* out = std::fopen(host.c_str(), "wb");
    if(!out) return fail(host, std::strerror(errno));
    int st = copy_out(path, out, host);
    if(std::fclose(out) != 0 && !st) st = fail(host, std::strerror(errno));
    if(st) std::remove(host.c_str());
    return st;
}

int cmd_put(const std::string& host, const std::string& path) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    FILE* in = std::fopen(host.c_str(), "rb");
    if(!in) return fail(host, std::strerror(errno));
    // Into a folder: keep the host file's name.
    FILINFO fi;
    bool into_dir = vp.back() == '/' || (f_stat(vp.c_str(), &fi) == FR_OK && (fi.fattrib & AM_DIR));
    std::string target = path;
    if(into_dir) {
        std::string base = host.substr(host.find_last_of('/') == std::string::npos ? 0 : host.find_last_of('/') + 1);
        if(vp.back() != '/') vp += '/';
        vp += base;
        target = path + (path.back() == '/' ? "" : "/") + base;
    }
    FIL f;
    FRESULT r = f_open(&f, vp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if(r != FR_OK) {
        std::fclose(in);
        return fail(target, r);
    }
    std::vector<uint8_t> buf(256 * 1024);
    size_t got;
    while((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
        UINT n;
        r = f_write(&f, buf.data(), UINT(got), &n);
        if(r == FR_OK && n < got) r = FR_DENIED;
        if(r != FR_OK) break;
    }
    bool read_error = std::ferror(in);
    std::fclose(in);
    FRESULT rc = f_close(&f);
    if(r == FR_DENIED) return fail(target, "the volume is full");
    if(r != FR_OK) return fail(target, r);
    if(rc != FR_OK) return fail(target, rc);
    if(read_error) return fail(host, "read error");
    return 0;
}

// Shows or sets the stored brightness in the back display's settings file.
int cmd_brightness(const std::vector<std::string>& args) {
    std::string vp;
    volume_path(kBrightnessFile, &vp);
    std::string text;
    FIL f;
    FRESULT r = f_open(&f, vp.c_str(), FA_READ);
    if(r == FR_OK) {
        char buf[1024];
        UINT n = 0;
        while((r = f_read(&f, buf, sizeof buf, &n)) == FR_OK && n > 0) text.append(buf, n);
        f_close(&f);
        if(r != FR_OK) return fail(kBrightnessFile, r);
    } else if(r != FR_NO_FILE && r != FR_NO_PATH) {
        return fail(kBrightnessFile, r);
    }
    cJSON* root = cJSON_Parse(text.c_str());
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        root = cJSON_CreateObject();
    }
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, kBrightnessKey);
    if(args.empty()) {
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
        if(args[0].empty() || *end || v < 0 || v > 100) {
            cJSON_Delete(root);
            return fail(args[0], "not a brightness (0 to 100, or auto)");
        }
        value = int(v);
    }
    cJSON_DeleteItemFromObjectCaseSensitive(root, kBrightnessKey);
    cJSON_AddNumberToObject(root, kBrightnessKey, value);
    char* out = cJSON_Print(root);
    cJSON_Delete(root);
    std::string folder;
    for(const char* dir : {"/ext/apps_data", "/ext/apps_data/back_display"}) {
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
        if(r == FR_OK && n < size) r = FR_DENIED;
        if(r == FR_OK) r = rc;
    }
    cJSON_free(out);
    return r == FR_OK ? 0 : fail(kBrightnessFile, r);
}

int cmd_simple(const std::string& path, FRESULT (*op)(const TCHAR*)) {
    std::string vp;
    if(!volume_path(path, &vp)) return fail(path, "not on the card (paths start with /bkp or /ext)");
    FRESULT r = op(vp.c_str());
    return r == FR_OK ? 0 : fail(path, r);
}

int cmd_fdisk(HostDisk& disk, const std::string& image, uint32_t first_mib) {
    uint64_t first = uint64_t(first_mib) * 2048;
    if(disk.sectors() <= 2048 + first + 2048) {
        return fail(image, "too small for a " + std::to_string(first_mib) + " MiB first partition and a second one");
    }
    if(disk.sectors() > 0xFFFFFFFFull) return fail(image, "larger than 2 TiB");
    LBA_t parts[4] = {LBA_t(first), LBA_t(disk.sectors() - first), 0, 0};
    BYTE work[FF_SS];
    FRESULT r = f_fdisk(0, parts, work);
    return r == FR_OK ? 0 : fail(image, r);
}

int cmd_format(const std::vector<std::string>& args) {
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
    if(vols.empty()) vols = {0, 1};
    for(int v : vols) {
        const char* name = v ? "/ext" : "/bkp";
        std::string drive = std::string(1, char('0' + v)) + ":";
        BYTE work[FF_SS];
        MKFS_PARM opt = {fmt, 0, 0, 0, 0};
        FRESULT r = f_mkfs(drive.c_str(), &opt, work, sizeof work);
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
    bool writes = cmd == "put" || cmd == "mkdir" || cmd == "rm" || cmd == "fdisk" || cmd == "format" ||
                  (cmd == "brightness" && !args.empty());
    bool known = writes || cmd == "info" || cmd == "ls" || cmd == "cat" || cmd == "get" || cmd == "brightness";
    if(!known) {
        std::fprintf(stderr, "%s: unknown command \"%s\"\n", kProgram, cmd.c_str());
        usage(stderr);
        return 2;
    }
    std::string err;
    auto disk = HostDisk::file(image, !writes, &err);
    if(!disk) return fail(image, err);
    host_disk_set_clock(0);
    host_disk_attach(disk.get());
    static FATFS volumes[2];
    f_mount(&volumes[0], "0:", 0);
    f_mount(&volumes[1], "1:", 0);

    int st = 2;
    if(cmd == "info" && need(0)) {
        st = cmd_info(*disk, image);
    } else if(cmd == "ls" && (need(1) || (need(2) && args[0] == "-l"))) {
        st = cmd_ls(args.back(), args.size() == 2);
    } else if(cmd == "cat" && need(1)) {
        st = copy_out(args[0], stdout, "standard output");
    } else if(cmd == "get" && need(2)) {
        st = cmd_get(args[0], args[1]);
    } else if(cmd == "put" && need(2)) {
        st = cmd_put(args[0], args[1]);
    } else if(cmd == "mkdir" && need(1)) {
        st = cmd_simple(args[0], f_mkdir);
    } else if(cmd == "rm" && need(1)) {
        st = cmd_simple(args[0], f_unlink);
    } else if(cmd == "fdisk" && args.size() <= 1) {
        unsigned long first = kDeviceFirstMiB;
        char* end = nullptr;
        if(need(1)) first = std::strtoul(args[0].c_str(), &end, 10);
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
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    host_disk_attach(nullptr);
    return st;
}
