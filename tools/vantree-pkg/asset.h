/**
 * @file asset.h
 * Display assets of the update screens: PNG pictures turned into the
 * graphics library's binary images (12-byte header, magic 0x19) and into
 * `.anim` animations of raw frames, and the report of a binary image.
 */
#pragma once

#include "tools/vantree-pkg/pkg_util.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace pkg {

/** Colour formats an asset can be written in (the graphics library's numbers). */
enum class AssetFormat : uint8_t {
    L8 = 0x06,       // 8-bit grey, as the back display
    A8 = 0x0E,       // alpha only, drawn in the image's recolour
    RGB888 = 0x0F,   // blue, green, red, as the front display
    ARGB8888 = 0x10, // blue, green, red, alpha
};

/** "l8", "a8", "rgb888", "argb8888" (any case); false for other names. */
bool asset_format_parse(const std::string& name, AssetFormat* format);
const char* asset_format_name(uint32_t cf);

/** A decoded PNG: red, green, blue, alpha per pixel, rows top first. */
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

/** Reads a PNG file; Failure when it cannot be read or decoded. */
Picture picture_read(const std::filesystem::path& path);

/** Pixel bytes of `p` (or of its area x0..x0+w, all rows) in `format`, in the library's layout. */
std::vector<uint8_t> picture_pixels(const Picture& p, AssetFormat format, uint32_t x0, uint32_t w);

/** The binary image of `p` in `format`: header and rows. Failure when the device would refuse it. */
std::vector<uint8_t> image_encode(const Picture& p, AssetFormat format);

// The `.anim` file: a 28-byte header of seven 32-bit little-endian fields.
constexpr uint32_t kAnimHeaderSize = 28;
constexpr uint32_t kAnimMagicNumber = 105;
constexpr uint32_t kAnimFpsMax = 100;
// Binary images: what the device's decoder takes at most.
constexpr uint32_t kImageHeaderSize = 12;
constexpr uint32_t kImageMagic = 0x19;
constexpr uint32_t kImageMaxPixels = 256 * 1024;
constexpr uint32_t kImageMaxData = 1024 * 1024;

struct AnimOptions {
    std::filesystem::path out;
    uint32_t fps = 0;
    AssetFormat format = AssetFormat::RGB888;
    uint32_t strip = 0; // frames side by side in one PNG; 0: a folder of frames
    std::filesystem::path input;
};

/** Writes an image file; nothing is written on failure. */
void image_make(const std::filesystem::path& in, const std::filesystem::path& out, AssetFormat format, FILE* log);
/** Writes an animation; nothing is written on failure. */
void anim_make(const AnimOptions& options, FILE* log);

/** Report of a binary image file (header fields, colour format, size against the data). */
Report image_inspect(const std::filesystem::path& path);

} // namespace pkg
