/**
 * @file card_image.cpp
 * SD card images with an update on them.
 */
#include "tools/vantree-pkg/card_image.h"

#include "lib/fat/fat.h"
#include "tools/vantree-pkg/archive.h"
#include "tools/vantree-pkg/file_report.h"
#include "tools/vantree-pkg/package.h"
#include "tools/vantree-pkg/pkg_util.h"
#include "tools/vantree-pkg/resources.h"
#include "tools/vantree-sd/host_disk.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace pkg {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Room for the first partition's alignment and a small second volume.
constexpr uint64_t kMinimumSize = uint64_t(kCardBackupSectors) * 512 + 16 * kMiB;
constexpr const char* kExt = "1:";
constexpr const char* kUpdateFolder = "update";
constexpr size_t kPointerMax = 255;

// Maps each file-system result to the text shown after a path in errors; any code not listed here
// reads as "failed".
const char* reason(FRESULT r) {
    switch(r) {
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
        return "refused (the volume is full)";
    case FR_EXIST:
        return "already exists";
    case FR_MKFS_ABORTED:
        return "the partition is too small to format";
    case FR_NOT_ENOUGH_CORE:
        return "out of memory";
    default:
        return "failed";
    }
}

// Every FAT call goes through here, so one failure stops the whole image with a message such as
// "/ext/update: no such folder".
void check(FRESULT r, const std::string& what) {
    if(r != FR_OK) throw Failure(what + ": " + reason(r));
}

// "/ext/a/b" as the FAT library's path on the second volume.
std::string vol(const std::string& ext_path) {
    // For example, vol("/update/pkg") gives "1:/update/pkg", which addresses the second volume,
    // the one mounted as /ext.
    return std::string(kExt) + ext_path;
}

// An existing folder counts as success, so /update can be created again for each package and
// resource folders can be re-created without error.
void card_mkdir(const std::string& path) {
    FRESULT r = f_mkdir(vol(path).c_str());
    if(r != FR_EXIST) check(r, "/ext" + path);
}

// Writes one new file on /ext, replacing any file of that name; the constructor throws when the
// file cannot be opened, and close() must be called to see flush errors, since the destructor
// ignores its result.
class CardFile {
public:
    explicit CardFile(const std::string& path) : path_(path) {
        check(f_open(&f_, vol(path).c_str(), FA_WRITE | FA_CREATE_ALWAYS), "/ext" + path);
    }
    ~CardFile() {
        if(open_) f_close(&f_);
    }
    void write(const void* data, size_t size) {
        UINT n = 0;
        FRESULT r = f_write(&f_, data, UINT(size), &n);
        // A short write with no error code means the volume filled up, so it is reported as
        // FR_DENIED, "refused (the volume is full)".
        if(r == FR_OK && n < size) r = FR_DENIED;
        check(r, "/ext" + path_);
    }
    void close() {
        // Cleared before f_close so that a failing close is not repeated by the destructor during
        // unwinding.
        open_ = false;
        check(f_close(&f_), "/ext" + path_);
    }

private:
    std::string path_;
    FIL f_{};
    bool open_ = true;
};

void card_put_bytes(const std::string& path, const std::string& bytes) {
    CardFile f(path);
    // An empty string still yields an empty file, because the constructor has already created it.
    if(!bytes.empty()) f.write(bytes.data(), bytes.size());
    f.close();
}

void card_put_file(const std::string& path, const fs::path& host) {
    CardFile f(path);
    // The host file is streamed piece by piece into the card file rather than loaded whole.
    read_pieces(host, [&](const uint8_t* data, size_t size) { f.write(data, size); });
    f.close();
}

// The package folder's own name, its regular files sorted by path, and their total size, used for
// the card layout, the log and the default image size.
struct PackageFiles {
    std::string name;
    std::vector<fs::path> files;
    uint64_t bytes = 0;
};

PackageFiles collect_package(const fs::path& dir) {
    std::error_code ec;
    if(!fs::is_directory(dir, ec)) throw Failure(dir.string() + ": not a folder");
    PackageFiles p;
    // weakly_canonical lets a path such as "." or "../pkg" yield the folder's real name, which
    // becomes /ext/update/NAME.
    p.name = fs::weakly_canonical(dir).filename().string();
    std::string problem = card_name_problem(p.name);
    if(!problem.empty()) throw Failure(dir.string() + ": the package folder's name " + problem);
    std::vector<fs::directory_entry> entries;
    // Iteration stops at the first error; that error is then thrown below rather than leaving a
    // partial list.
    for(fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if(ec) throw Failure(dir.string() + ": " + ec.message());
    // Sorting gives a fixed order in which the files are written to the card and listed.
    std::sort(entries.begin(), entries.end());
    for(const fs::directory_entry& e : entries) {
        const std::string name = e.path().filename().string();
        // is_regular_file follows symlinks, so links are tested separately; links, subfolders and
        // special files are left out with a note instead of failing.
        if(!e.is_regular_file(ec) || e.is_symlink(ec)) {
            std::fprintf(stderr, "note: %s is not a regular file, left out\n", printable(e.path().string()).c_str());
            continue;
        }
        problem = card_name_problem(name);
        if(!problem.empty()) throw Failure(e.path().string() + ": the name " + problem);
        p.bytes += e.file_size();
        p.files.push_back(e.path());
    }
    return p;
}

// The checks of inspect on the package's manifest and everything it names;
// the entries of its resource archive, for the room they need.
std::vector<ArchiveEntry> check_package(const fs::path& dir, unsigned target, bool force) {
    const fs::path manifest = dir / kPackageManifest;
    std::vector<std::string> problems;
    std::error_code ec;
    // A missing manifest is counted as a problem, like inspect's errors, so --force can still put
    // the folder on the card.
    if(!fs::is_regular_file(manifest, ec)) {
        problems.push_back(std::string("no ") + kPackageManifest + ": the device finds no update");
    } else {
        Report r = inspect_file(manifest, target);
        for(const std::string& w : r.warnings) {
            std::fprintf(stderr, "warning: %s: %s\n", printable(manifest.string()).c_str(), w.c_str());
        }
        problems = r.errors;
    }
    if(!problems.empty()) {
        std::string text = printable(dir.string()) + ": the device would not install this package (" +
                           count_text(problems.size(), "problem") + "):";
        for(const std::string& p : problems) text += "\n  " + p;
        if(!force) throw Failure(text + "\n  (--force puts it on the card all the same)");
        std::fprintf(stderr, "warning: %s\n", text.c_str());
    }

    // The resource archive as the manifest names it.
    std::vector<ArchiveEntry> entries;
    std::vector<uint8_t> json_bytes;
    try {
        // An unreadable manifest has already been reported above, so here it only means there are
        // no archive entries and no space check.
        json_bytes = read_file(manifest, kManifestMaxSize);
    } catch(const Failure&) {
        return entries;
    }
    std::unique_ptr<cJSON, void (*)(cJSON*)> json(
        cJSON_ParseWithLength(reinterpret_cast<const char*>(json_bytes.data()), json_bytes.size()), cJSON_Delete);
    // A manifest that does not parse, or lacks a string "updater_resources", yields a null name
    // and therefore no entries.
    const char* name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(json.get(), "updater_resources"));
    if(!name) return entries;
    // Leading and trailing slashes and blanks are trimmed, so " /res.tar/ " becomes "res.tar",
    // which is looked up inside the package folder.
    std::string rel = name;
    while(!rel.empty() && (rel.front() == '/' || std::isspace(static_cast<unsigned char>(rel.front())))) rel.erase(0, 1);
    while(!rel.empty() && (rel.back() == '/' || std::isspace(static_cast<unsigned char>(rel.back())))) rel.pop_back();
    const fs::path archive = dir / rel;
    if(rel.empty() || !fs::is_regular_file(archive, ec)) return entries;
    // The first eight bytes pick the archive kind; a file that cannot be opened gives zero bytes
    // for the probe.
    uint8_t head[8] = {};
    FILE* f = std::fopen(archive.c_str(), "rb");
    size_t n = f ? std::fread(head, 1, sizeof head, f) : 0;
    if(f) std::fclose(f);
    archive_inspect(archive, archive_probe(head, n), &entries);
    return entries;
}

// The room the update needs on /ext for the resources it unpacks, against
// what /ext has free once the update has removed the previous set (its
// files, folders and manifest): every file and folder takes whole clusters.
void check_space(const std::vector<ArchiveEntry>& incoming, const std::optional<ResourceSet>& old,
                 uint64_t old_manifest_size, bool force) {
    // With nothing to unpack there is no need to query free space.
    if(incoming.empty()) return;
    DWORD free_clusters = 0;
    FATFS* volume = nullptr;
    check(f_getfree(kExt, &free_clusters, &volume), "/ext");
    // The cluster size is the volume's sectors per cluster times the sector size, for example 64 ×
    // 512 = 32768 bytes.
    const uint64_t cluster = uint64_t(volume->csize) * FF_SS;
    // Rounds a size up to whole clusters: with 32768-byte clusters, 40000 bytes take 65536 and 0
    // bytes take 0.
    auto clusters = [&](uint64_t bytes) { return (bytes + cluster - 1) / cluster * cluster; };
    uint64_t freed = 0;
    if(old) {
        // Each folder is counted as one cluster and each file as its rounded size; the same rule
        // is applied to the incoming entries below.
        for(const ResourceEntry& e : old->entries) freed += e.directory ? cluster : clusters(e.size);
        freed += clusters(old_manifest_size);
    }
    uint64_t need = 0;
    for(const ArchiveEntry& e : incoming) need += e.directory ? cluster : clusters(e.size);
    // Free space is measured after the previous set has been written, so the space that set frees
    // is added back here.
    const uint64_t room = uint64_t(free_clusters) * cluster + freed;
    if(need <= room) return;
    const std::string text = strf(
        "/ext cannot hold the resources the update unpacks: they take %llu bytes in %llu-byte clusters, and /ext has "
        "%llu bytes free%s (%llu bytes short); the update would %sfail half-way",
        (unsigned long long)need, (unsigned long long)cluster, (unsigned long long)room,
        old ? " once the previous resources are removed" : "", (unsigned long long)(need - room),
        old ? "remove the previous resources and then " : "");
    // With --force the shortfall is only printed and the image is kept.
    if(!force) throw Failure(text + " (give a larger --size, or --force)");
    std::fprintf(stderr, "warning: %s\n", text.c_str());
}

// The switches a session file holds; the device reads no others.
constexpr const char* kSessionKeys[] = {"do_update_u5_firmware", "do_update_917_firmware",
                                        "do_update_917_radio_stack", "do_update_resources"};

// The tests run in this order, and anything that matches none of them is named "an object".
const char* json_type_name(const cJSON* item) {
    if(cJSON_IsArray(item)) return "an array";
    if(cJSON_IsString(item)) return "a string";
    if(cJSON_IsNumber(item)) return "a number";
    if(cJSON_IsBool(item)) return "true or false";
    if(cJSON_IsNull(item)) return "null";
    return "an object";
}

// The session file's text, refused unless the device would read exactly
// the choices it spells: a typo must not turn into "install everything".
std::string load_session(const std::string& arg) {
    std::error_code ec;
    std::string text;
    // The first non-blank character decides whether an argument that is not an existing path is
    // treated as JSON text.
    const size_t first = arg.find_first_not_of(" \t\r\n");
    // An existing path always wins, so a file whose name starts with "{" is read as a file.
    if(fs::exists(arg, ec)) {
        regular_file_size(arg, "session file");
        // Session files are read up to 1 MiB (1 << 20 bytes).
        std::vector<uint8_t> bytes = read_file(arg, 1 << 20);
        text.assign(bytes.begin(), bytes.end());
    } else if(first != std::string::npos && (arg[first] == '{' || arg[first] == '[')) {
        text = arg;
    } else {
        throw Failure("--session " + arg + ": neither a file nor JSON text");
    }
    std::unique_ptr<cJSON, void (*)(cJSON*)> json(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if(!json) {
        const char* at = cJSON_GetErrorPtr();
        // The parser's error position is used only when it lies inside the text; otherwise 0 is
        // used, and up to 20 bytes from that offset are quoted.
        size_t offset = at && at >= text.data() && at <= text.data() + text.size() ? size_t(at - text.data()) : 0;
        throw Failure(strf("--session: not valid JSON (the parser stops at byte %zu: \"%s\")", offset,
                           printable(text.substr(offset, 20)).c_str()));
    }
    std::string keys_text;
    // Builds the list "do_update_u5_firmware, do_update_917_firmware, …" for the messages.
    for(const char* k : kSessionKeys) keys_text += std::string(keys_text.empty() ? "" : ", ") + k;
    if(!cJSON_IsObject(json.get())) {
        throw Failure(std::string("--session: the session is a JSON object of switches set to true or false (") +
                      keys_text + "), not " + json_type_name(json.get()));
    }
    std::vector<std::string> problems;
    // Every member is checked, and all problems are gathered before throwing, so one run reports
    // each unknown key or non-boolean value.
    for(cJSON* item = json->child; item; item = item->next) {
        bool known = false;
        for(const char* k : kSessionKeys) known = known || std::strcmp(item->string, k) == 0;
        if(!known) {
            problems.push_back(strf("\"%s\" is not a switch the device reads", printable(item->string).c_str()));
        } else if(!cJSON_IsBool(item)) {
            problems.push_back(strf("\"%s\" is %s, not true or false (the device would take it as true)",
                                    item->string, json_type_name(item)));
        }
    }
    if(!problems.empty()) {
        std::string message = "--session: the device would not read this session as written:";
        for(const std::string& p : problems) message += "\n  " + p;
        message += "\n  (the switches are " + keys_text + ")";
        throw Failure(message);
    }
    // The text is returned exactly as given and written to the card unchanged.
    return text;
}

// Unmounts /ext when it goes out of scope, including when an exception leaves fill_card.
struct Mounted {
    FATFS fs{};
    ~Mounted() {
        f_mount(nullptr, kExt, 0);
    }
};

// Connects the host disk to the FAT library's disk layer for as long as it lives. Declared after
// the disk in card_image_make, so it detaches before the disk is destroyed.
struct Attached {
    explicit Attached(HostDisk* disk) {
        host_disk_attach(disk);
    }
    ~Attached() {
        host_disk_attach(nullptr);
    }
};

void format_card(HostDisk& disk, FILE* log) {
    const uint64_t total = disk.sectors();
    // The first partition takes 0x80000 sectors (256 MiB) and the second takes all the remaining
    // sectors.
    LBA_t parts[4] = {kCardBackupSectors, LBA_t(total - kCardBackupSectors), 0, 0};
    // The device's work areas are one sector; the result is the same.
    BYTE work[FF_SS];
    check(f_fdisk(0, parts, work), "partitioning");
    for(const char* drive : {"0:", "1:"}) {
        MKFS_PARM opt = {FM_EXFAT, 0, 0, 0, 0};
        const char* name = drive[0] == '0' ? "/bkp" : "/ext";
        // Both drives are formatted as exFAT with default parameters, using the same one-sector
        // work area.
        check(f_mkfs(drive, &opt, work, sizeof work), std::string("formatting ") + name);
        FATFS fs{};
        // A volume must be mounted to be labelled; it is unmounted again before the next drive is
        // formatted.
        check(f_mount(&fs, drive, 1), std::string("mounting ") + name);
        check(f_setlabel((std::string(drive) + kCardLabel).c_str()), std::string("labelling ") + name);
        f_mount(nullptr, drive, 0);
    }
    std::fprintf(log, "card: %llu MiB, /bkp %u MiB and /ext, both exFAT, label \"%s\"\n",
                 (unsigned long long)(total * 512 / kMiB), unsigned(kCardBackupSectors / 2048), kCardLabel);
}

// Writes the package and pointer file, then the previous resource set with its manifest, then the
// session, and only then checks space, so the measured free space already reflects everything
// written.
void fill_card(const std::optional<PackageFiles>& package, const std::vector<ArchiveEntry>& incoming,
               const std::optional<ResourceSet>& old, const std::optional<std::string>& session, bool force,
               FILE* log) {
    Mounted ext;
    check(f_mount(&ext.fs, kExt, 1), "mounting /ext");
    if(package) {
        const std::string folder = std::string("/") + kUpdateFolder + "/" + package->name;
        // The parent /update is created first, because each call creates one folder only.
        card_mkdir(std::string("/") + kUpdateFolder);
        card_mkdir(folder);
        for(const fs::path& file : package->files) card_put_file(folder + "/" + file.filename().string(), file);
        // The pointer holds "/ext/update/NAME/" plus the manifest name, with no line end.
        const std::string pointer = "/ext" + folder + "/" + kPackageManifest;
        card_put_bytes(std::string("/") + kCardPointerFile, pointer);
        std::fprintf(log, "/ext%s: %s, %s; /ext/%s -> %s\n", printable(folder).c_str(),
                     count_text(package->files.size(), "file").c_str(), count_text(package->bytes, "byte").c_str(),
                     kCardPointerFile, printable(pointer).c_str());
    }
    uint64_t old_manifest_size = 0;
    if(old) {
        // One timestamp is taken for the previous set's manifest.
        const uint64_t stamp = resource_timestamp();
        for(const ResourceEntry& e : old->entries) {
            if(e.directory) {
                card_mkdir("/" + e.path);
            } else {
                card_put_file("/" + e.path, e.host);
            }
        }
        const std::string old_manifest = resource_manifest_text(*old, stamp);
        // The manifest's size is kept so check_space can count the space it frees once the update
        // removes it.
        old_manifest_size = old_manifest.size();
        card_put_bytes(std::string("/") + kResourceManifestName, old_manifest);
        std::fprintf(log, "/ext: previous resource set, %s (%s) in %s, with /ext/%s\n",
                     count_text(old->files, "file").c_str(), count_text(old->file_bytes, "byte").c_str(),
                     count_text(old->folders, "folder").c_str(), kResourceManifestName);
    }
    if(session) {
        card_put_bytes(std::string("/") + kCardSessionFile, *session);
        std::fprintf(log, "/ext/%s: %zu bytes\n", kCardSessionFile, session->size());
    }
    // A session that leaves the resources out unpacks nothing.
    bool resources_installed = true;
    if(session) {
        std::unique_ptr<cJSON, void (*)(cJSON*)> json(cJSON_ParseWithLength(session->data(), session->size()),
                                                      cJSON_Delete);
        // Only an explicit false skips the space check; a missing key or true keeps it.
        resources_installed = !cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(json.get(), "do_update_resources"));
    }
    if(resources_installed) check_space(incoming, old, old_manifest_size, force);
}

} // namespace

void card_image_make(const CardOptions& o, FILE* log) {
    // The image is made from scratch (and removed again on failure): never
    // anything but a plain file, and never one of the inputs.
    std::error_code ec;
    // An existing regular file is overwritten; anything else at that path is refused.
    if(fs::exists(o.out, ec) && !fs::is_regular_file(o.out, ec)) {
        throw Failure(o.out.string() + ": exists and is not a regular file; sd-image writes image files only");
    }
    for(const std::optional<fs::path>* input : {&o.package, &o.old_resources}) {
        // An image inside the package or the resource folder would be copied onto itself.
        if(*input && path_inside(o.out, **input)) {
            throw Failure(o.out.string() + ": the image would lie inside " + (*input)->string() +
                          ", which goes onto the card");
        }
    }

    // Inputs first: nothing is created when one of them is wrong.
    std::optional<PackageFiles> package;
    std::vector<ArchiveEntry> incoming;
    if(o.package) {
        package = collect_package(*o.package);
        incoming = check_package(*o.package, o.target, o.force);
        // The pointer length is 5 + 6 + 1 + the name's length + 1 + the manifest name's length; a
        // 200-byte name gives 213 plus the manifest name.
        const size_t pointer = std::strlen("/ext/") + std::strlen(kUpdateFolder) + 1 + package->name.size() + 1 +
                               std::strlen(kPackageManifest);
        if(pointer > kPointerMax) {
            throw Failure(strf("the package folder's name is too long: the pointer file holds at most %zu bytes",
                               kPointerMax));
        }
    }
    std::optional<ResourceSet> old;
    if(o.old_resources) old = resource_scan(*o.old_resources);
    std::optional<std::string> session;
    if(o.session) session = load_session(*o.session);

    uint64_t size;
    if(o.size) {
        size = *o.size;
        // Image sizes must be whole 512-byte sectors.
        if(size % 512 != 0) throw UsageError("--size must be a whole number of 512-byte sectors");
        // The minimum is 256 MiB for /bkp plus 16 MiB, that is 272 MiB.
        if(size < kMinimumSize) {
            throw Failure(strf("a card of %llu bytes is too small: the device's first partition alone takes %u MiB; "
                               "give at least %llu MiB",
                               (unsigned long long)size, unsigned(kCardBackupSectors / 2048),
                               (unsigned long long)(kMinimumSize / kMiB)));
        }
        // The partition table takes 32-bit sector counts, and 2^32 sectors of 512 bytes make 2
        // TiB.
        if(size / 512 > UINT32_MAX) throw Failure("a card of 2 TiB or more cannot be partitioned as the device does");
    } else {
        // Room for everything twice over (the device unpacks the resources
        // next to the package) plus a cluster's slack per file.
        uint64_t content = (package ? package->bytes : 0) + (old ? old->file_bytes : 0);
        // Resource entries count twice, because they are present both as the previous set and as
        // what the update unpacks.
        uint64_t entries = (package ? package->files.size() : 0) + (old ? old->entries.size() * 2 : 0);
        // For example, 10 MiB of content in 20 entries gives 20 + 2.5 + 32 = 54.5 MiB, which is
        // raised to the 64 MiB floor.
        uint64_t second = std::max<uint64_t>(64 * kMiB, 2 * content + entries * 128 * 1024 + 32 * kMiB);
        // Continuing that example: 256 MiB for /bkp, plus 1 MiB, plus 64 MiB rounded up to whole
        // MiB, gives 321 MiB.
        size = uint64_t(kCardBackupSectors) * 512 + kMiB + (second + kMiB - 1) / kMiB * kMiB;
    }

    if(o.out.has_parent_path()) {
        fs::create_directories(o.out.parent_path(), ec);
        if(ec) throw Failure(o.out.parent_path().string() + ": " + ec.message());
    }
    int fd = ::open(o.out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if(fd < 0) throw Failure(o.out.string() + ": " + std::strerror(errno));
    // errno is saved before close, which may change it, so the ftruncate error is reported.
    bool sized = ftruncate(fd, off_t(size)) == 0;
    int err = errno;
    ::close(fd);
    // Any failure from here on, including the sizing error, removes the half-made image and
    // rethrows.
    try {
        if(!sized) throw Failure(o.out.string() + ": " + std::strerror(err));
        std::string error;
        std::unique_ptr<HostDisk> disk = HostDisk::file(o.out.string(), false, &error);
        if(!disk) throw Failure(o.out.string() + ": " + error);
        host_disk_set_clock(0);
        Attached attached(disk.get());
        format_card(*disk, log);
        // Filling needs the partitions that format_card has just made, so it must come second.
        fill_card(package, incoming, old, session, o.force, log);
    } catch(...) {
        std::error_code ec;
        fs::remove(o.out, ec);
        throw;
    }
}

} // namespace pkg
