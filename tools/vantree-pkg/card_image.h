/**
 * @file card_image.h
 * SD card images as the device makes and uses them: an MBR with a 256 MiB
 * first partition ("/bkp") and the rest as the second ("/ext"), both exFAT
 * with the label "Vantree SD", written through our own FAT library. On /ext
 * they carry what an update needs:
 *
 *   /ext/update/NAME/...       the package (NAME: the package folder's name)
 *   /ext/.sys_update.txt       the pointer file: the manifest's path, no line end
 *   /ext/Manifest and its set  an installed previous resource set
 *   /ext/.update_session.json  the session file
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace pkg {

struct CardOptions {
    std::filesystem::path out;
    std::optional<uint64_t> size; // bytes; made to fit the contents when absent
    std::optional<std::filesystem::path> package;
    std::optional<std::filesystem::path> old_resources;
    std::optional<std::string> session; // a file, or the JSON text itself
    unsigned target = 0; // the device's hardware target, for the package's checks
    bool force = false;  // a package the device would not install, or too little room: warn only
};

/** Size of the first partition (sectors), as the device partitions a card. */
constexpr uint32_t kCardBackupSectors = 0x80000;
constexpr const char* kCardLabel = "Vantree SD";
constexpr const char* kCardPointerFile = ".sys_update.txt";
constexpr const char* kCardSessionFile = ".update_session.json";

/**
 * Makes the image; a failed image is removed again. Reports what it wrote on
 * `log`, notes and warnings on standard error. The package must pass the
 * checks of `inspect`, and /ext must hold the resources the update unpacks
 * once the previous ones are removed; `force` turns both into warnings.
 */
void card_image_make(const CardOptions& options, FILE* log);

} // namespace pkg
