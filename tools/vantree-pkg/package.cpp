/**
 * @file package.cpp
 * Writing update packages.
 */
#include "tools/vantree-pkg/package.h"

#include "tools/vantree-pkg/dfuse.h"
#include "tools/vantree-pkg/pkg_util.h"
#include "tools/vantree-pkg/resources.h"

#include <cjson/cJSON.h>

#include <memory>

namespace fs = std::filesystem;

namespace pkg {
namespace {

// Written when no updater image is given: the simulator never loads the
// stage, it only checks its CRC. A device must be given the real image.
constexpr const char kPlaceholderStage[] =
    "Vantree updater stage placeholder, written by vantree-pkg without --stage.\n"
    "The simulator checks only its CRC-32; a package for a device needs the updater image.\n";

// Elements the device would skip are refused by the packager's own rule.
constexpr const char kSkippedPolicy[] =
    "vantree-pkg does not package elements that lie outside flash (its own rule: the device would skip them and "
    "report success)";

// Lets a std::unique_ptr own the cJSON tree, so the manifest is freed on every path out of
// package_build, including the Failure throws that follow its creation.
struct JsonDeleter {
    void operator()(cJSON* json) const {
        cJSON_Delete(json);
    }
};

// A non-empty regular file of at most `limit` bytes (what `holder` takes).
void check_image(const fs::path& path, const char* what, uint64_t limit, const char* holder) {
    // regular_file_size throws for a missing path or one that is not a regular file, so folders
    // and devices are refused before the size tests; the size comes from stat, before any byte is
    // read.
    const uint64_t size = regular_file_size(path, what);
    if(size == 0) throw Failure(std::string(what) + " " + path.string() + ": empty");
    if(size > limit) {
        throw Failure(strf("%s %s: %llu bytes, more than %s holds (%llu)", what, path.c_str(),
                           (unsigned long long)size, holder, (unsigned long long)limit));
    }
}

// The size was checked by stat, and read_file enforces the same limit again while reading, so a
// file that grew after the stat still fails instead of being read past `limit`.
std::vector<uint8_t> read_image(const fs::path& path, const char* what, uint64_t limit, const char* holder) {
    check_image(path, what, limit, holder);
    return read_file(path, limit);
}

// Streams the file through read_pieces in 1 MiB pieces, continuing the CRC from 0, so an image is
// never held whole in memory; the result equals crc32_update(0, …) over the whole file.
uint32_t file_crc32(const fs::path& path) {
    uint32_t crc = 0;
    read_pieces(path, [&](const uint8_t* data, size_t size) { crc = crc32_update(crc, data, size); });
    return crc;
}

// When `to` already exists and is the same file as `from` (e.g. --radio out/radio.bin with --out
// out), nothing is copied; otherwise an existing file is overwritten and any copy error becomes a
// Failure naming `to`.
void copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if(fs::exists(to, ec) && fs::equivalent(from, to, ec)) return; // the package already holds it
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if(ec) throw Failure(to.string() + ": " + ec.message());
}

} // namespace

// The empty string means no problem found. Example: size 1961985 with kRadioImageMax (1916 * 1024
// = 1961984) gives "1961985 bytes, more than the 1961984 (1916 KiB) …"; size 0 is reported before
// the limit.
std::string siwx917_image_problem(uint64_t size, uint64_t limit) {
    if(size == 0) return "empty: the bootloader would be sent nothing to install";
    if(size > limit) {
        return strf("%llu bytes, more than the %llu (%llu KiB) the SiWx917's flash holds for it",
                    (unsigned long long)size, (unsigned long long)limit, (unsigned long long)(limit / 1024));
    }
    return "";
}

void package_build(const BuildOptions& o, FILE* log) {
    // Option checks come first and throw UsageError; only the stage is always written, so at least
    // one other component must be asked for.
    if(o.dfu && !o.firmware.empty()) throw UsageError("--dfu and --firmware exclude each other");
    if(o.target > 255) throw UsageError("--target takes a hardware target number from 0 to 255");
    if(!o.dfu && o.firmware.empty() && !o.radio && !o.app && !o.resources) {
        throw UsageError("a package needs something to install: --dfu or --firmware, --radio, --app or --resources");
    }

    // Everything is read and checked before the first byte is written.
    std::vector<uint8_t> dfu;
    // A DfuSe file may be up to UINT32_MAX bytes; dfuse_inspect must find no error, and every
    // error it lists is put into the message.
    if(o.dfu) {
        dfu = read_image(*o.dfu, "DfuSe file", UINT32_MAX, "a DfuSe file");
        Report report = dfuse_inspect(dfu);
        if(!report.valid()) {
            std::string text = o.dfu->string() + ": the updater would not install this DfuSe file:";
            for(const std::string& e : report.errors) text += "\n  " + e;
            throw Failure(text);
        }
        // The device skips elements outside the flash and reports success;
        // a package that carries one is almost surely a mistake.
        std::vector<FlashRange> ranges;
        // Only range problems marked `skipped` refuse a given DfuSe file here; any other problem
        // dfuse_range_problems reports for it is not acted on in this branch.
        for(const DfuseElementRef& e : dfuse_elements(dfu)) ranges.push_back({e.address, e.size});
        std::string skipped;
        for(const RangeProblem& p : dfuse_range_problems(ranges)) {
            if(p.skipped) skipped += "\n  " + p.text;
        }
        if(!skipped.empty()) throw Failure(o.dfu->string() + ": " + kSkippedPolicy + ":" + skipped);
    } else if(!o.firmware.empty()) {
        // Each --firmware file becomes one element at its given address, limited to kFlashEnd -
        // kFlashBase (4 MiB); unlike the --dfu branch, any range problem at all refuses the build.
        std::vector<DfuseElement> elements;
        std::vector<FlashRange> ranges;
        for(const FirmwareImage& image : o.firmware) {
            DfuseElement e;
            e.address = image.address;
            e.data = read_image(image.file, "firmware image", kFlashEnd - kFlashBase, "the flash");
            ranges.push_back({e.address, e.data.size()});
            elements.push_back(std::move(e));
        }
        std::vector<RangeProblem> problems = dfuse_range_problems(ranges);
        if(!problems.empty()) {
            bool any_skipped = false;
            std::string text = "the firmware images do not fit the flash as given:";
            for(const RangeProblem& p : problems) {
                text += "\n  " + p.text;
                any_skipped = any_skipped || p.skipped;
            }
            if(any_skipped) text += std::string("\n  (") + kSkippedPolicy + ")";
            text += "\n  (elements are numbered in the order of the --firmware options, from 0)";
            throw Failure(text);
        }
        // The DfuSe file is built only after every range passed, so `dfu` stays empty when no
        // firmware is given, and that emptiness decides below whether firmware.dfu is written and
        // named.
        dfu = dfuse_build(elements);
    }
    if(o.radio) check_image(*o.radio, "radio image", kRadioImageMax, "the SiWx917's radio stack flash");
    if(o.app) check_image(*o.app, "application image", kAppImageMax, "the SiWx917's application flash");
    // The bootloader takes whatever it is sent: the updater checks the
    // images against these before it sends them.
    const uint32_t radio_crc = o.radio ? file_crc32(*o.radio) : 0;
    const uint32_t app_crc = o.app ? file_crc32(*o.app) : 0;

    // Without --stage the placeholder text is used, without its terminating NUL (sizeof - 1); it
    // still gets a real CRC-32 in the manifest.
    std::vector<uint8_t> stage;
    if(o.stage) {
        stage = read_image(*o.stage, "updater stage", UINT32_MAX, "a package");
    } else {
        stage.assign(kPlaceholderStage, kPlaceholderStage + sizeof kPlaceholderStage - 1);
    }

    std::optional<ResourceSet> resources;
    if(o.resources) {
        // path_inside is also true when the package folder and the resource folder are the same
        // folder, so that case is refused too.
        if(path_inside(o.out, *o.resources)) {
            throw Failure("the package folder " + o.out.string() + " lies inside the resource folder " +
                          o.resources->string());
        }
        resources = resource_scan(*o.resources);
    }

    // The manifest is made (and its size checked) before anything is
    // written, and written last.
    const uint32_t stage_crc = crc32_update(0, stage.data(), stage.size());
    // Keys for optional components are added only when that component is present, matching the
    // rule that a left-out component has no key.
    std::unique_ptr<cJSON, JsonDeleter> manifest(cJSON_CreateObject());
    cJSON* m = manifest.get();
    cJSON_AddNumberToObject(m, "version", kManifestVersion);
    cJSON_AddNumberToObject(m, "target", o.target);
    cJSON_AddStringToObject(m, "update_name", o.name.c_str());
    cJSON_AddStringToObject(m, "updater_stage", kPackageStage);
    cJSON_AddNumberToObject(m, "updater_stage_crc32", stage_crc);
    if(!dfu.empty()) cJSON_AddStringToObject(m, "updater_dfu", kPackageDfu);
    if(o.radio) {
        cJSON_AddStringToObject(m, "updater_sil_radio_fw", kPackageRadio);
        cJSON_AddNumberToObject(m, kManifestRadioCrcKey, radio_crc);
    }
    if(o.app) {
        cJSON_AddStringToObject(m, "updater_sil_fw", kPackageApp);
        cJSON_AddNumberToObject(m, kManifestAppCrcKey, app_crc);
    }
    if(resources) cJSON_AddStringToObject(m, "updater_resources", kPackageResources);
    // cJSON_Print allocates the text that cJSON_free releases; a null result is treated as an
    // allocation failure.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(m), cJSON_free);
    if(!text) throw Failure("out of memory");
    // The trailing newline is counted against kManifestMaxSize, because it is part of the file the
    // updater reads.
    const std::string json = std::string(text.get()) + "\n";
    if(json.size() > kManifestMaxSize) {
        throw Failure(strf("the manifest would be %zu bytes; the updater reads at most %zu (shorten --name)",
                           json.size(), kManifestMaxSize));
    }

    std::error_code ec;
    fs::create_directories(o.out, ec);
    // create_directories can succeed without error on an existing path that is a file, hence the
    // separate is_directory check.
    if(ec || !fs::is_directory(o.out)) throw Failure(o.out.string() + ": " + (ec ? ec.message() : "not a folder"));
    // Until the new manifest is written, the folder holds no package: a
    // build that fails half-way leaves no manifest naming mixed files.
    fs::remove(o.out / kPackageManifest, ec);
    // Removing a manifest that is absent is not an error; only a real failure to remove one stops
    // the build.
    if(ec) throw Failure((o.out / kPackageManifest).string() + ": " + ec.message());

    write_file(o.out / kPackageStage, stage);
    std::fprintf(log, "%s: updater stage, %zu bytes, CRC-32 %08X%s\n", kPackageStage, stage.size(), stage_crc,
                 o.stage ? "" : " (placeholder: no --stage given)");
    if(!dfu.empty()) {
        write_file(o.out / kPackageDfu, dfu);
        // The element count is shown only for a --firmware build; a given DfuSe file is written as
        // read.
        std::fprintf(log, "%s: firmware, %zu bytes%s\n", kPackageDfu, dfu.size(),
                     o.dfu ? "" : strf(", %zu element%s", o.firmware.size(), o.firmware.size() == 1 ? "" : "s").c_str());
    }
    if(o.radio) {
        copy_into(*o.radio, o.out / kPackageRadio);
        // Re-reading the copy catches a source that changed between the check phase and the copy;
        // the manifest would otherwise carry a CRC the file does not match.
        if(file_crc32(o.out / kPackageRadio) != radio_crc) throw Failure(o.radio->string() + ": changed while it was read");
        std::fprintf(log, "%s: radio stack image, %llu bytes, CRC-32 %08X\n", kPackageRadio,
                     (unsigned long long)fs::file_size(o.out / kPackageRadio), radio_crc);
    }
    if(o.app) {
        copy_into(*o.app, o.out / kPackageApp);
        if(file_crc32(o.out / kPackageApp) != app_crc) throw Failure(o.app->string() + ": changed while it was read");
        std::fprintf(log, "%s: application image, %llu bytes, CRC-32 %08X\n", kPackageApp,
                     (unsigned long long)fs::file_size(o.out / kPackageApp), app_crc);
    }
    if(resources) {
        // One timestamp is used both in the resource manifest text and for the tar, so the two
        // agree.
        const uint64_t stamp = resource_timestamp();
        resource_write_tar(*resources, resource_manifest_text(*resources, stamp), stamp, o.out / kPackageResources);
        std::fprintf(log, "%s: %s (%s) in %s, %s\n", kPackageResources, count_text(resources->files, "file").c_str(),
                     count_text(resources->file_bytes, "byte").c_str(), count_text(resources->folders, "folder").c_str(),
                     count_text(fs::file_size(o.out / kPackageResources), "byte").c_str());
    }

    // Files of an earlier package in the same folder are left alone (they
    // may be someone's input), but the manifest no longer names them.
    const std::pair<const char*, bool> ours[] = {{kPackageDfu, !dfu.empty()},
                                                 {kPackageRadio, bool(o.radio)},
                                                 {kPackageApp, bool(o.app)},
                                                 {kPackageResources, bool(resources)}};
    for(const auto& [name, written] : ours) {
        // The note goes to stderr, not `log`, and nothing is removed.
        if(!written && fs::exists(o.out / name, ec)) {
            std::fprintf(stderr, "note: %s is left from an earlier package; the manifest does not name it\n",
                         printable((o.out / name).string()).c_str());
        }
    }

    // Written only after every component succeeded; any earlier throw leaves the folder without a
    // manifest.
    write_file(o.out / kPackageManifest, json);
    std::fprintf(log, "%s: \"%s\" for hardware target %u\n", kPackageManifest, o.name.c_str(), o.target);
}

} // namespace pkg
