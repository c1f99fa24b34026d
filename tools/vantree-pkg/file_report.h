/**
 * @file file_report.h
 * Looking into the files of an update: an update manifest (with the files it
 * names), a DfuSe file, a tar archive (plain, gzip or heatshrink), a
 * resource manifest or a .anim animation. Each is recognised by its content
 * (by its name only when the content says nothing), described, and checked
 * the way the device reads it. A package's own SiWx917 images and updater
 * stage are recognised by their fixed names and described, their content
 * not checked further.
 */
#pragma once

#include "tools/vantree-pkg/pkg_util.h"

#include <cstdio>
#include <filesystem>

namespace pkg {

enum class FileKind {
    Unknown,
    UpdateManifest,
    Dfuse,
    Archive,
    ResourceManifest,
    Animation,
    Image,      // the graphics library's binary image (.bin, magic 0x19)
    RadioImage, // a package's radio.bin
    AppImage,   // a package's app.bin
    RpsImage,   // a SiWx917 image of either kind (.rps)
    Stage,      // a package's updater.bin
};

FileKind inspect_detect(const std::filesystem::path& path);

/** The report for one file; `target` is the device's hardware target. */
Report inspect_file(const std::filesystem::path& path, unsigned target);

/**
 * Prints the report of `path` on `out`: the structure, every warning and
 * error, and a last line "valid" or "invalid: REASON". With `flash` (a copy
 * of the flash, as the simulator's --flash file), a DfuSe file's elements are
 * also compared with it, and differing pages make it invalid. Returns 0 when
 * valid.
 */
int inspect_print(const std::filesystem::path& path, unsigned target, FILE* out,
                  const std::filesystem::path* flash);


} // namespace pkg
