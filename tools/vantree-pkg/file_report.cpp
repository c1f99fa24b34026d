/**
 * @file file_report.cpp
 * Looking into the files of an update.
 */
#include "tools/vantree-pkg/file_report.h"

#include "tools/vantree-pkg/archive.h"
#include "tools/vantree-pkg/asset.h"
#include "tools/vantree-pkg/dfuse.h"
#include "tools/vantree-pkg/package.h"
#include "tools/vantree-pkg/resources.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cstring>
#include <ctime>

namespace fs = std::filesystem;

namespace pkg {
namespace {

// The header is seven little-endian 32-bit fields: magic, format version, fps, bytes per pixel,
// width, height and frame count.
constexpr size_t kAnimHeader = 28;
constexpr uint32_t kAnimMagic = 105;
constexpr uint32_t kAnimMaxFps = 100;
// Passed as the limit to read_file for every file this code reads whole.
constexpr uint64_t kReadLimit = 256ull << 20; // files read whole: manifests, DfuSe files, animations

// Reads up to size bytes from the start. A shorter file yields a shorter vector, which callers
// check before indexing. Failing to open throws with the system's error text.
std::vector<uint8_t> head_of(const fs::path& path, size_t size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if(!f) throw Failure(path.string() + ": " + std::strerror(errno));
    std::vector<uint8_t> head(size);
    head.resize(std::fread(head.data(), 1, size, f));
    std::fclose(f);
    return head;
}

// Strips any of chars from both ends, and a string made only of them becomes empty. For example,
// trim(" /a/b/ ", " ") gives "/a/b/", and a second trim with "/" gives "a/b".
std::string trim(const std::string& s, const char* chars) {
    const size_t a = s.find_first_not_of(chars);
    if(a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(chars) - a + 1);
}

/* ---- Update manifest ---- */

// A JSON number as the updater takes it: truncated toward zero into
// [0, 4294967295].
uint32_t number_to_uint32(double v) {
    // NaN fails this comparison too, so it yields 0 along with zero and negatives. For example,
    // 3.9 gives 3 and 5e9 gives 4294967295.
    if(!(v > 0.0)) return 0;
    if(v >= 4294967295.0) return UINT32_MAX;
    return uint32_t(v);
}

// One file key of the update manifest. A null crc_key means no CRC key exists for the file, and an
// image_max of 0 means no size limit is checked.
struct PathKey {
    const char* key;
    const char* what;
    const char* crc_key; // the key of the file's CRC-32, for the files that may have one
    uint64_t image_max;  // SiWx917 images: the largest the bootloader takes
};

// Report lines for the referenced files follow this order.
constexpr PathKey kPathKeys[] = {
    {"updater_stage", "updater stage", nullptr, 0},
    {"updater_resources", "resource archive", nullptr, 0},
    {"updater_sil_fw", "SiWx917 application image", kManifestAppCrcKey, kAppImageMax},
    {"updater_sil_radio_fw", "SiWx917 radio stack image", kManifestRadioCrcKey, kRadioImageMax},
    {"updater_dfu", "firmware (DfuSe)", nullptr, 0},
};

// An image's CRC-32 key as the updater takes it: absent (the image goes
// unchecked), a whole number up to 4294967295, or anything else, which no
// image matches.
void check_image_crc(Report& r, const cJSON* root, const PathKey& k, const fs::path& file, const std::string& rel) {
    // An absent key is only a line, not an error.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, k.crc_key);
    if(!item) {
        r.line(strf("    no CRC-32 (\"%s\"): the updater sends the image unchecked", k.crc_key));
        return;
    }
    // A non-number maps to -1 so it fails the range test. A fraction fails the round trip: 12.5
    // becomes 12, which no longer equals the original value.
    const double value = cJSON_IsNumber(item) ? item->valuedouble : -1.0;
    if(!(value >= 0.0 && value <= 4294967295.0 && value == double(uint32_t(value)))) {
        r.error(strf("\"%s\" is not a whole number from 0 to 4294967295; the updater refuses to send %s", k.crc_key,
                     rel.c_str()));
        return;
    }
    uint32_t crc = 0;
    // The whole file's crc32_update from 0, compared directly with the manifest value; unlike
    // dfuse_build's stored CRC, no complement is taken.
    read_pieces(file, [&](const uint8_t* data, size_t n) { crc = crc32_update(crc, data, n); });
    r.line(strf("    CRC-32 %08X (\"%s\")", uint32_t(value), k.crc_key));
    if(crc != uint32_t(value)) {
        r.error(strf("%s: CRC-32 is %08X, the manifest says %08X; the updater refuses to send it", rel.c_str(), crc,
                     uint32_t(value)));
    }
}

// The component's own check; its problems count as the manifest's.
Report check_component(const char* key, const fs::path& file) {
    // Only the DfuSe file and the resource archive get a sub-report. The empty Report returned for
    // other keys has no lines, which inspect_manifest takes as unchecked.
    if(std::strcmp(key, "updater_dfu") == 0) return dfuse_inspect(read_file(file, kReadLimit));
    if(std::strcmp(key, "updater_resources") == 0) {
        // Eight bytes suffice for archive_probe to name the compression. A compressed archive is
        // still inspected, with the extra error added afterwards.
        std::vector<uint8_t> head = head_of(file, 8);
        ArchiveCompression c = archive_probe(head.data(), head.size());
        Report sub = archive_inspect(file, c);
        if(c != ArchiveCompression::None) {
            sub.error("the updater opens the resource archive as a plain tar; this one is compressed");
        }
        return sub;
    }
    return Report{}; // SiWx917 images: the co-processor's bootloader checks them
}

// Checks size and JSON parse first, then the top-level keys, the version, and the hardware target
// against device_target. Last it checks each referenced file, resolved against the manifest's
// folder and judged by its own rules. The early returns all happen before any referenced file is
// opened.
Report inspect_manifest(const fs::path& path, unsigned device_target) {
    Report r;
    const uint64_t file_size = fs::file_size(path);
    r.line(strf("update manifest, %llu bytes", (unsigned long long)file_size));
    if(file_size == 0) {
        r.error("empty");
        return r;
    }
    // The size is checked before reading, so an oversized manifest is refused outright rather than
    // parsed as a cut-off prefix.
    if(file_size > kManifestMaxSize) {
        r.error(strf("%llu bytes; the updater reads manifests of at most %zu bytes", (unsigned long long)file_size,
                     kManifestMaxSize));
        return r;
    }
    const std::vector<uint8_t> bytes = read_file(path, kManifestMaxSize);
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if(!root) {
        const char* at = cJSON_GetErrorPtr();
        // The error pointer lies inside the parsed buffer. The offset is clamped to the buffer
        // size for the message, and 0 is used when no pointer is given.
        size_t offset = at ? size_t(at - reinterpret_cast<const char*>(bytes.data())) : 0;
        r.error(strf("not JSON (the parser stops at byte %zu)", offset <= bytes.size() ? offset : bytes.size()));
        return r;
    }
    // From here on, every return frees the parsed tree through the guard.
    std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
    if(!cJSON_IsObject(root)) {
        r.error("not a JSON object");
        return r;
    }

    static const char* const known[] = {"version",        "target",          "updater_stage_crc32",
                                        "updater_stage",  "updater_resources", "updater_sil_fw",
                                        "updater_sil_radio_fw", "updater_dfu", "update_name",
                                        kManifestAppCrcKey, kManifestRadioCrcKey};
    // Only top-level keys are checked; each unknown occurrence gets its own warning.
    for(cJSON* item = root->child; item; item = item->next) {
        bool is_known = false;
        for(const char* k : known) is_known = is_known || std::strcmp(item->string, k) == 0;
        if(!is_known) r.warn(strf("key \"%s\" is not one the updater reads (ignored)", item->string));
    }

    // A key that is present but not a number is warned about and then treated as absent, which the
    // callers turn into 0, the value the updater reads.
    auto number = [&](const char* key) -> cJSON* {
        cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
        if(item && !cJSON_IsNumber(item)) r.warn(strf("\"%s\" is not a number; the updater reads 0", key));
        return cJSON_IsNumber(item) ? item : nullptr;
    };
    cJSON* version_item = number("version");
    const uint32_t version = version_item ? number_to_uint32(version_item->valuedouble) : 0;
    cJSON* target_item = number("target");
    // Only the low 8 bits of the integer count, so 257 reads as target 1 and -1 as 255.
    const unsigned target = target_item ? unsigned(uint32_t(target_item->valueint) & 0xFF) : 0;
    cJSON* crc_item = number("updater_stage_crc32");
    const uint32_t stage_crc = crc_item ? number_to_uint32(crc_item->valuedouble) : 0;
    cJSON* name_item = cJSON_GetObjectItemCaseSensitive(root, "update_name");
    if(name_item && !cJSON_IsString(name_item)) r.warn("\"update_name\" is not a string; the updater shows no name");

    r.line(strf("  name: \"%s\"", cJSON_IsString(name_item) ? name_item->valuestring : ""));
    r.line(strf("  version %u, hardware target %u, updater stage CRC-32 %08X", version, target, stage_crc));
    if(version != kManifestVersion) {
        r.error(strf("manifest version %u; the updater reads version %u only", version, kManifestVersion));
    }
    if(target != device_target) {
        r.error(strf("built for hardware target %u; a device of target %u refuses it", target, device_target));
    }

    const fs::path folder = path.parent_path();
    for(const PathKey& k : kPathKeys) {
        cJSON* item = cJSON_GetObjectItemCaseSensitive(root, k.key);
        const bool stage = std::strcmp(k.key, "updater_stage") == 0;
        if(item && !cJSON_IsString(item)) {
            r.warn(strf("\"%s\" is not a string; the updater reads it as empty (no %s)", k.key, k.what));
        }
        const std::string value = cJSON_IsString(item) ? item->valuestring : "";
        // An empty or absent value means the component is not in the update. Only a missing
        // updater stage is an error.
        if(value.empty()) {
            r.line(strf("  %s: none", k.what));
            if(stage) r.error("no updater stage; the updater refuses the package");
            continue;
        }
        // The updater joins the value to the manifest's folder after
        // dropping blanks and slashes at both of its ends.
        const std::string rel = trim(trim(value, " \n\r\t"), "/");
        std::string normal;
        // The trimmed value must be accepted by tar_entry_path and left unchanged by its
        // normalisation; any value it rewrites or refuses is an error.
        if(!tar_entry_path(rel, &normal) || normal != rel) {
            r.error(strf("\"%s\": \"%s\" is not a plain path below the manifest's folder (the card's storage refuses "
                         "\".\" and \"..\")",
                         k.key, value.c_str()));
            continue;
        }
        const fs::path file = folder / rel;
        std::error_code ec;
        if(!fs::is_regular_file(file, ec)) {
            r.line(strf("  %s: %s, missing", k.what, rel.c_str()));
            r.error(strf("\"%s\" names %s, which is not in the package", k.key, rel.c_str()));
            continue;
        }
        const uint64_t size = fs::file_size(file, ec);
        // The stage itself is not inspected. Its whole-file CRC-32 must equal updater_stage_crc32,
        // which reads as 0 when absent or not a number.
        if(stage) {
            r.line(strf("  %s: %s, %llu bytes", k.what, rel.c_str(), (unsigned long long)size));
            uint32_t crc = 0;
            read_pieces(file, [&](const uint8_t* data, size_t n) { crc = crc32_update(crc, data, n); });
            if(crc != stage_crc) {
                r.error(strf("the updater stage's CRC-32 is %08X, the manifest says %08X", crc, stage_crc));
            }
        } else if(size == 0) {
            r.line(strf("  %s: %s, empty", k.what, rel.c_str()));
            r.error(strf("\"%s\": %s is empty", k.key, rel.c_str()));
        } else {
            Report sub = check_component(k.key, file);
            // checked is false for components check_component does not inspect, so no verdict is
            // appended for them. Sub-report errors and warnings are copied with the file's path in
            // front.
            const bool checked = !sub.lines.empty();
            r.line(strf("  %s: %s, %llu bytes%s", k.what, rel.c_str(), (unsigned long long)size,
                        !checked ? "" : sub.valid() ? ", valid" : ", invalid"));
            for(const std::string& e : sub.errors) r.error(rel + ": " + e);
            for(const std::string& w : sub.warnings) r.warn(rel + ": " + w);
            // SiWx917 images are also held to their kPathKeys size limit, and to the manifest's
            // CRC when a CRC key is defined for them.
            if(k.image_max) {
                const std::string problem = siwx917_image_problem(size, k.image_max);
                if(!problem.empty()) r.error(rel + ": " + problem);
            }
            if(k.crc_key) check_image_crc(r, root, k, file, rel);
        }
    }
    return r;
}

/* ---- A package's own files that carry no format of ours ---- */

Report inspect_opaque(const fs::path& path, FileKind kind) {
    Report r;
    const uint64_t size = fs::file_size(path);
    if(kind == FileKind::Stage) {
        r.line(strf("updater stage, %llu bytes", (unsigned long long)size));
        r.line("  not checked further: the updater checks its CRC-32 against the update manifest (inspect "
               "update.json for that)");
        return r;
    }
    // Only RadioImage uses kRadioImageMax; AppImage and RpsImage are held to kAppImageMax.
    const bool radio = kind == FileKind::RadioImage;
    const char* what = radio ? "radio stack image" : kind == FileKind::AppImage ? "application image" : "firmware image";
    r.line(strf("SiWx917 %s, %llu bytes", what, (unsigned long long)size));
    r.line("  not checked further: its content is the co-processor vendor's format, which the SiWx917's bootloader "
           "checks");
    // An .rps file larger than a radio image may be, but within the application limit, can only be
    // the application image. This is therefore a warning rather than an error.
    if(kind == FileKind::RpsImage && size > kRadioImageMax && size <= kAppImageMax) {
        r.warn(strf("fits the application's flash only: a radio stack image takes at most %llu KiB",
                    (unsigned long long)(kRadioImageMax / 1024)));
    }
    const std::string problem = siwx917_image_problem(size, radio ? kRadioImageMax : kAppImageMax);
    if(!problem.empty()) r.error(problem);
    return r;
}

/* ---- Resource manifest ---- */

Report inspect_resource_manifest(const std::vector<uint8_t>& bytes) {
    // resource_manifest_parse writes its own problems into r. This loop only lists what it
    // returned and totals files, folders and listed file sizes.
    Report r;
    r.line(strf("resource manifest, %zu bytes", bytes.size()));
    const std::string text(bytes.begin(), bytes.end());
    std::vector<ResourceManifestLine> lines = resource_manifest_parse(text, r);
    size_t files = 0, folders = 0;
    uint64_t bytes_listed = 0;
    for(const ResourceManifestLine& l : lines) {
        switch(l.type) {
        case 'V':
            r.line("  version: " + l.name);
            break;
        case 'T': {
            uint64_t t;
            std::string when;
            // The time shows as a UTC date only when it parses and stays below 2^40 seconds.
            // Otherwise the raw text is shown alone, as it also is when gmtime_r or strftime
            // fails.
            if(parse_uint(l.name, &t) && t < (1ull << 40)) {
                time_t tt = time_t(t);
                char buf[64];
                struct tm tm;
                if(gmtime_r(&tt, &tm) && std::strftime(buf, sizeof buf, " (%Y-%m-%d %H:%M:%S UTC)", &tm)) when = buf;
            }
            r.line("  made: " + l.name + when);
            break;
        }
        case 'D':
            folders++;
            r.line("  d " + printable(l.name) + "/");
            break;
        case 'F':
            files++;
            bytes_listed += l.size;
            r.line(strf("  - %10llu %s %s", (unsigned long long)l.size, hex(l.md5.data(), 16).c_str(), printable(l.name).c_str()));
            break;
        }
    }
    r.line(strf("%s (%s) and %s", count_text(files, "file").c_str(), count_text(bytes_listed, "byte").c_str(),
                count_text(folders, "folder").c_str()));
    // An empty listing is a warning only.
    if(files + folders == 0) r.warn("lists no files or folders: the next update removes nothing");
    return r;
}

/* ---- Animation ---- */

Report inspect_animation(const fs::path& path) {
    // Reads just the 28-byte header and judges the frame data by the file size alone.
    Report r;
    const uint64_t size = fs::file_size(path);
    r.line(strf("animation, %llu bytes", (unsigned long long)size));
    std::vector<uint8_t> h = head_of(path, kAnimHeader);
    if(h.size() < kAnimHeader) {
        r.error("too short for the 28-byte header");
        return r;
    }
    const uint32_t magic = le32(&h[0]), version = le32(&h[4]), fps = le32(&h[8]), bpp = le32(&h[12]),
                   width = le32(&h[16]), height = le32(&h[20]), frames = le32(&h[24]);
    r.line(strf("  magic %u, format version %u", magic, version));
    r.line(strf("  %u x %u pixels, %u byte%s per pixel (%s), %u frames at %u fps", width, height, bpp,
                bpp == 1 ? "" : "s", bpp == 3 ? "RGB888" : bpp == 1 ? "L8" : "unknown format", frames, fps));
    // The device checks these in this order and stops at the first.
    if(magic != kAnimMagic) {
        r.error(strf("magic %u, not %u", magic, kAnimMagic));
        return r;
    }
    if(version != 0) {
        r.error(strf("format version %u; the device reads version 0", version));
        return r;
    }
    if(fps > kAnimMaxFps) {
        r.error(strf("%u frames per second; the device plays at most %u", fps, kAnimMaxFps));
        return r;
    }
    if(bpp != 3 && bpp != 1) {
        r.error(strf("%u bytes per pixel; the device takes 3 (RGB888) or 1 (L8)", bpp));
        return r;
    }
    // exact is the file size the header implies, computed in 128 bits so no product overflows;
    // expected32 is the same sum wrapped to 32 bits. For example, frames totalling exactly 2^32
    // bytes give expected32 = 28, so a 28-byte file matches in 32 bits while exact is 2^32 + 28.
    const uint64_t frame_bytes = uint64_t(width) * height * bpp;
    const __uint128_t exact = __uint128_t(kAnimHeader) + __uint128_t(frame_bytes) * frames;
    const uint32_t expected32 = uint32_t(kAnimHeader + uint32_t(bpp * frames * width * height));
    if(exact != size) {
        if(expected32 == size) {
            r.error(strf("the frames take more than 4 GiB; their size only matches the file's %llu bytes when it "
                         "is counted in 32 bits, so the device would accept a file that cannot hold them",
                         (unsigned long long)size));
        } else {
            r.error(strf("%llu bytes; %u frames of %u x %u at %u bytes per pixel need %s bytes",
                         (unsigned long long)size, frames, width, height, bpp,
                         exact >> 64 ? "more than 2^64" : std::to_string(uint64_t(exact)).c_str()));
        }
        return r;
    }
    // Reached only when the size matches, so no frames means the file is the bare header.
    if(frames == 0) r.error("no frames: the device would play past the end of the file");
    if(width == 0 || height == 0) r.error("frames of no pixels");
    if(fps == 0) r.warn("0 frames per second: the device shows a new frame at every pass of its graphics timer");
    // Guarded so the pass time never divides by zero.
    if(frames > 0 && fps > 0) {
        r.line(strf("  %llu bytes per frame, %.2f s per pass", (unsigned long long)frame_bytes, double(frames) / fps));
    }
    return r;
}

// Only the first non-blank line decides: it must start with V, T, D or F followed by a colon, such
// as "V:1". A head holding only blank lines, or nothing, is not a resource manifest.
bool starts_resource_manifest(const std::vector<uint8_t>& head) {
    std::string text(head.begin(), head.end());
    size_t start = 0;
    while(start < text.size()) {
        size_t end = text.find('\n', start);
        if(end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(start, end - start), " \t\r");
        start = end + 1;
        if(line.empty()) continue;
        return line.size() >= 2 && std::strchr("VTDF", line[0]) && line[1] == ':';
    }
    return false;
}

} // namespace

// Detection order matters: fixed package names win over content, binary magic is tried before text
// shapes, and extensions count only when the first 512 bytes say nothing. So a file starting with
// '{' is taken as an update manifest whatever its extension.
FileKind inspect_detect(const fs::path& path) {
    // A package's own files by their fixed names: their content may look
    // like anything.
    const std::string name = path.filename().string();
    if(name == kPackageRadio) return FileKind::RadioImage;
    if(name == kPackageApp) return FileKind::AppImage;
    if(name == kPackageStage) return FileKind::Stage;
    std::vector<uint8_t> head = head_of(path, 512);
    if(head.size() >= 5 && std::memcmp(head.data(), "DfuSe", 5) == 0) return FileKind::Dfuse;
    if(archive_probe(head.data(), head.size()) != ArchiveCompression::None) return FileKind::Archive;
    // A plain tar has no compression magic but carries "ustar" at offset 257 of its first header
    // block.
    if(head.size() >= 262 && std::memcmp(head.data() + 257, "ustar", 5) == 0) return FileKind::Archive;
    if(head.size() >= 4 && le32(head.data()) == kAnimMagic) return FileKind::Animation;
    // A binary image: its magic byte and a colour format the library knows.
    if(head.size() >= 2 && head[0] == kImageMagic && std::strcmp(asset_format_name(head[1]), "unknown") != 0) {
        return FileKind::Image;
    }
    const std::string text(head.begin(), head.end());
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Any file whose first non-blank byte is a brace or bracket goes to the manifest inspector,
    // which then reports whether it is a JSON object.
    if(first != std::string::npos && (text[first] == '{' || text[first] == '[')) return FileKind::UpdateManifest;
    if(starts_resource_manifest(head)) return FileKind::ResourceManifest;

    // Content that says nothing: go by the name.
    const std::string ext = ascii_lower(path.extension().string());
    if(ext == ".dfu") return FileKind::Dfuse;
    if(ext == ".tar" || ext == ".gz" || ext == ".tgz" || ext == ".hs") return FileKind::Archive;
    if(ext == ".anim") return FileKind::Animation;
    if(ext == ".rps") return FileKind::RpsImage;
    if(ext == ".json") return FileKind::UpdateManifest;
    if(path.filename() == kResourceManifestName) return FileKind::ResourceManifest;
    return FileKind::Unknown;
}

// Throws for paths that are not regular files; every other outcome, an unrecognised file included,
// comes back as a Report.
Report inspect_file(const fs::path& path, unsigned target) {
    std::error_code ec;
    if(!fs::is_regular_file(path, ec)) {
        throw Failure(path.string() + ": " + (fs::exists(path, ec) ? "not a regular file" : "no such file"));
    }
    const FileKind detected = inspect_detect(path);
    switch(detected) {
    case FileKind::UpdateManifest:
        return inspect_manifest(path, target);
    case FileKind::Dfuse:
        return dfuse_inspect(read_file(path, kReadLimit));
    case FileKind::Archive: {
        std::vector<uint8_t> head = head_of(path, 8);
        return archive_inspect(path, archive_probe(head.data(), head.size()));
    }
    case FileKind::ResourceManifest:
        return inspect_resource_manifest(read_file(path, kReadLimit));
    case FileKind::Animation:
        return inspect_animation(path);
    case FileKind::Image:
        return image_inspect(path);
    case FileKind::RadioImage:
    case FileKind::AppImage:
    case FileKind::RpsImage:
    case FileKind::Stage:
        return inspect_opaque(path, detected);
    case FileKind::Unknown:
        break;
    }
    // An unknown file still reports its size, plus one error listing the recognised kinds.
    Report r;
    r.line(strf("%llu bytes", (unsigned long long)fs::file_size(path)));
    r.error("not a file of an update: no update manifest, DfuSe file, tar archive, resource manifest, animation or image");
    return r;
}

// Returns 0 when the report is valid and 1 otherwise, so the result can serve as an exit status.
// The flash comparison, when requested, appends to the same report, so its errors count toward the
// verdict.
int inspect_print(const fs::path& path, unsigned target, FILE* out, const fs::path* flash) {
    Report r = inspect_file(path, target);
    if(flash) {
        // inspect_detect runs again here because inspect_file does not return the kind it
        // detected.
        if(inspect_detect(path) != FileKind::Dfuse) {
            r.error("--flash compares DfuSe files with the flash; this is none");
        } else {
            // The flash copy's read limit covers the whole range from kFlashBase to kFlashEnd. A
            // shorter copy makes elements beyond its end report missing pages.
            dfuse_compare_flash(read_file(path, kReadLimit), read_file(*flash, kFlashEnd - kFlashBase + 1), r);
        }
    }
    for(size_t i = 0; i < r.lines.size(); i++) {
        // Only the first line carries the path. %.0s consumes the path argument without printing
        // it, so one format call serves every line.
        std::fprintf(out, i == 0 ? "%s: %s\n" : "%.0s%s\n", printable(path.string()).c_str(), r.lines[i].c_str());
    }
    for(const std::string& w : r.warnings) std::fprintf(out, "warning: %s\n", w.c_str());
    for(const std::string& e : r.errors) std::fprintf(out, "error: %s\n", e.c_str());
    if(r.valid()) {
        std::fprintf(out, "valid\n");
        return 0;
    }
    // The closing line repeats the first error and counts the others through count_text. With
    // three errors, for example, it names the first and counts 2 more.
    if(r.errors.size() == 1) {
        std::fprintf(out, "invalid: %s\n", r.errors.front().c_str());
    } else {
        std::fprintf(out, "invalid: %s (and %s, above)\n", r.errors.front().c_str(),
                     count_text(r.errors.size() - 1, "more problem").c_str());
    }
    return 1;
}

} // namespace pkg
