/**
 * @file package.h
 * Update packages: a folder holding the update manifest ("update.json") and
 * the files it names, by their fixed names in the package:
 *
 *   updater.bin    the updater stage; its CRC-32 is in the manifest
 *   firmware.dfu   microcontroller firmware (DfuSe)
 *   radio.bin      SiWx917 radio stack image; its CRC-32 is in the manifest
 *   app.bin        SiWx917 application image; its CRC-32 is in the manifest
 *   resources.tar  the resource set with its manifest (plain tar)
 *
 * The manifest names the files relative to its own folder; a component the
 * package leaves out has no key. The images' CRC-32 keys came after the
 * rest: updaters before them ignore them, and packages without them are
 * installed unchecked.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pkg {

constexpr const char* kPackageManifest = "update.json";
constexpr const char* kPackageStage = "updater.bin";
constexpr const char* kPackageDfu = "firmware.dfu";
constexpr const char* kPackageRadio = "radio.bin";
constexpr const char* kPackageApp = "app.bin";
constexpr const char* kPackageResources = "resources.tar";

// The manifest keys of the SiWx917 images' CRC-32.
constexpr const char* kManifestRadioCrcKey = "updater_sil_radio_fw_crc32";
constexpr const char* kManifestAppCrcKey = "updater_sil_fw_crc32";

// The largest SiWx917 images its bootloader takes: what the co-processor's
// flash holds for the radio stack (network processor, 1916 KiB) and for the
// application (M4, 2044 KiB) on the parts with the most flash. The images'
// content is the co-processor vendor's format, which only its bootloader
// checks.
constexpr uint64_t kRadioImageMax = 1916 * 1024;
constexpr uint64_t kAppImageMax = 2044 * 1024;

/**
 * What is wrong with a SiWx917 image of `size` bytes whose largest size is
 * `limit` (empty when nothing that can be checked without the vendor's
 * format is).
 */
std::string siwx917_image_problem(uint64_t size, uint64_t limit);

struct FirmwareImage {
    std::filesystem::path file;
    uint32_t address;
};

struct BuildOptions {
    std::filesystem::path out;
    std::optional<std::filesystem::path> dfu;
    std::vector<FirmwareImage> firmware;
    std::optional<std::filesystem::path> radio;
    std::optional<std::filesystem::path> app;
    std::optional<std::filesystem::path> resources;
    std::optional<std::filesystem::path> stage;
    unsigned target = 0;
    std::string name;
};

/**
 * Checks every input, then writes the package into `options.out` (made when
 * missing), the manifest last. Reports what it wrote on `log`.
 */
void package_build(const BuildOptions& options, FILE* log);

} // namespace pkg
