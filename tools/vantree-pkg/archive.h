/**
 * @file archive.h
 * Reading tar archives, plain or compressed (gzip, or heatshrink behind its
 * 7-byte "HSDS" header), the way the device's tar reader walks them, and
 * checking a resource archive against the resource manifest it carries.
 */
#pragma once

#include "tools/vantree-pkg/pkg_util.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pkg {

enum class ArchiveCompression {
    None,
    Gzip,
    Heatshrink,
};

/** Compression told by the first bytes, as the device's reader probes it. */
ArchiveCompression archive_probe(const uint8_t* head, size_t size);

/** An entry the updater would unpack: its path below the destination. */
struct ArchiveEntry {
    std::string path;
    bool directory = false;
    uint64_t size = 0;
};

/**
 * Lists the archive and reports what the updater would skip, refuse or fail
 * on; the entries it would unpack go to `entries` when given.
 */
Report archive_inspect(const std::filesystem::path& path, ArchiveCompression compression,
                       std::vector<ArchiveEntry>* entries = nullptr);

} // namespace pkg
