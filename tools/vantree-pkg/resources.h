/**
 * @file resources.h
 * Resource sets: a folder tree on the host that the device keeps under /ext,
 * its resource manifest and the tar archive the updater unpacks.
 *
 * The resource manifest lists the set, one entry a line: "V:" the manifest
 * version, "T:" the time it was made (seconds since 1970), then every folder
 * ("D:path") and file ("F:md5:size:path", 32 hex digits and the decimal
 * size) with paths relative to /ext, each folder before its contents. The
 * updater removes the files of the previous set going forward through its
 * manifest and the folders going backward, so inner folders go before the
 * folders that hold them.
 *
 * The archive is a POSIX (ustar) tar that starts with the manifest, as
 * "Manifest", and then holds the set in the manifest's order: the updater
 * makes no parent folders for files. With the manifest unpacked first, an
 * unpacking that stops half-way leaves a manifest that names everything the
 * next attempt has to clean up.
 */
#pragma once

#include "tools/vantree-pkg/pkg_util.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pkg {

struct ResourceEntry {
    std::string path; // relative, '/' between components, no trailing '/'
    bool directory = false;
    uint64_t size = 0; // files
    Md5 md5{};         // files
    std::filesystem::path host;
};

struct ResourceSet {
    std::filesystem::path root;
    std::vector<ResourceEntry> entries; // each folder before its contents, names in byte order
    uint64_t file_bytes = 0;
    size_t files = 0;
    size_t folders = 0;
};

/** The manifest's name inside the archive and on the card ("/ext/Manifest"). */
constexpr const char* kResourceManifestName = "Manifest";

/**
 * Reads the tree below `root` and hashes every file. Refuses, with every
 * problem and its reason, what the device could not hold or would mishandle:
 * names the card cannot store, two names the card treats as one (its exFAT
 * up-case table, card_name_key), entries other than
 * files and folders (symbolic links, devices), files of 4 GiB or more, paths
 * too long for the device's tar reader, and top-level names the device uses
 * for itself ("Manifest", "update", ".sys_update.txt", ".update_session.json").
 */
ResourceSet resource_scan(const std::filesystem::path& root);

/** The time stamp of a manifest made now (SOURCE_DATE_EPOCH when set, for reproducible packages). */
uint64_t resource_timestamp();

/** The set's resource manifest. */
std::string resource_manifest_text(const ResourceSet& set, uint64_t timestamp);

/**
 * Writes the archive: the manifest, then the set, every entry stamped with
 * `timestamp`. Fails when a file changed since it was scanned.
 */
void resource_write_tar(const ResourceSet& set, const std::string& manifest, uint64_t timestamp,
                        const std::filesystem::path& out);

/** One entry of a resource manifest as the updater reads it. */
struct ResourceManifestLine {
    size_t line = 0; // from 1
    char type = 0;   // 'V', 'T', 'D' or 'F'
    std::string name;
    uint64_t size = 0;
    Md5 md5{};
};

/**
 * Reads a resource manifest the way the updater does: lines trimmed of
 * blanks and line ends, empty lines and lines of other letters passed over,
 * File lines with their hash before the first colon (32 hex digits) or
 * passed over, and a size that is not a number ending the reading. What
 * the updater passes over or stops at, and names its cleanup would refuse
 * or that would remove folders in the wrong order, go into `report`.
 */
std::vector<ResourceManifestLine> resource_manifest_parse(const std::string& text, Report& report);

/**
 * A tar entry name as the device's tar reader makes it a path below the
 * destination: leading "./" and slashes dropped, empty components
 * collapsed. False when the reader refuses it ("." or ".." components, a
 * backslash).
 */
bool tar_entry_path(const std::string& name, std::string* path);

/**
 * Splits a tar entry name into the ustar name (up to 100 bytes) and prefix
 * (up to 155 bytes) fields; false when it cannot be split.
 */
bool tar_split_name(const std::string& name, std::string* prefix, std::string* rest);

} // namespace pkg
