/**
 * @file asset.cpp
 * PNG pictures (libspng) to the graphics library's binary images and to
 * `.anim` animations, with the limits of the device's readers: the image
 * decoder takes at most 256 Ki pixels and 1 MiB of data with 16-bit sizes;
 * the animated image plays at most 100 frames per second and counts the
 * file's size in 32 bits.
 */
#include "tools/vantree-pkg/asset.h"

#include <spng.h>

#include <algorithm>
#include <cstring>

namespace fs = std::filesystem;

namespace pkg {

namespace {

// Largest PNG read whole, and its largest side: far beyond any display asset.
constexpr uint64_t kPngReadLimit = 16ull << 20;
constexpr uint32_t kPngMaxSide = 4096;

// Bytes a pixel takes in the formats this tool writes; 0 for any other value.
uint32_t bytes_per_pixel(AssetFormat f) {
    switch(f) {
    case AssetFormat::L8:
    case AssetFormat::A8:
        return 1;
    case AssetFormat::RGB888:
        return 3;
    case AssetFormat::ARGB8888:
        return 4;
    }
    return 0;
}

// Colour formats the device's image decoder takes, with bits per pixel and
// palette bytes (indexed formats carry 4 bytes a colour before the rows).
struct CfInfo {
    uint32_t cf;
    const char* name;
    uint32_t bpp;
    uint32_t palette;
};
constexpr CfInfo kDecoderFormats[] = {
    {0x06, "L8", 8, 0},         {0x07, "I1", 1, 8},         {0x08, "I2", 2, 16},      {0x09, "I4", 4, 64},
    {0x0A, "I8", 8, 1024},      {0x0B, "A1", 1, 0},         {0x0C, "A2", 2, 0},       {0x0D, "A4", 4, 0},
    {0x0E, "A8", 8, 0},         {0x0F, "RGB888", 24, 0},    {0x10, "ARGB8888", 32, 0}, {0x11, "XRGB8888", 32, 0},
    {0x12, "RGB565", 16, 0},
};

// Linear search of the decoder's formats; nullptr for a colour format the device does not decode.
const CfInfo* cf_info(uint32_t cf) {
    for(const CfInfo& i : kDecoderFormats) {
        if(i.cf == cf) return &i;
    }
    return nullptr;
}

// Writes through a temporary file next to `out`, so that a failure leaves
// nothing behind and an existing file stays whole until the new one is done.
void write_whole(const fs::path& out, const std::vector<uint8_t>& bytes) {
    std::error_code ec;
    if(fs::is_directory(out, ec)) throw Failure(out.string() + ": is a folder");
    fs::path tmp = out;
    // The temporary file is out with ".tmp" appended, in the same folder, so the rename stays on
    // one file system.
    tmp += ".tmp";
    try {
        write_file(tmp, bytes);
        fs::rename(tmp, out);
    } catch(const std::exception& e) {
        fs::remove(tmp, ec);
        throw Failure(out.string() + ": cannot be written (" + e.what() + ")");
    }
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
    // Least significant byte first; 0x01020304 becomes 04 03 02 01.
    for(int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

} // namespace

bool asset_format_parse(const std::string& name, AssetFormat* format) {
    // Case does not matter; on an unknown name *format is left untouched and false is returned.
    const std::string n = ascii_lower(name);
    if(n == "l8") *format = AssetFormat::L8;
    else if(n == "a8") *format = AssetFormat::A8;
    else if(n == "rgb888") *format = AssetFormat::RGB888;
    else if(n == "argb8888") *format = AssetFormat::ARGB8888;
    else return false;
    return true;
}

const char* asset_format_name(uint32_t cf) {
    const CfInfo* i = cf_info(cf);
    return i ? i->name : "unknown";
}

Picture picture_read(const fs::path& path) {
    std::error_code ec;
    if(!fs::is_regular_file(path, ec)) {
        throw Failure(path.string() + ": " + (fs::exists(path, ec) ? "not a regular file" : "no such file"));
    }
    std::vector<uint8_t> data = read_file(path, kPngReadLimit);
    spng_ctx* ctx = spng_ctx_new(0);
    if(ctx == nullptr) throw Failure("out of memory");
    Picture p;
    struct spng_ihdr ihdr;
    size_t size = 0;
    int err = spng_set_png_buffer(ctx, data.data(), data.size());
    // Pictures wider or taller than 4096 pixels are refused by the decoder before any pixel data
    // is allocated.
    if(err == 0) spng_set_image_limits(ctx, kPngMaxSide, kPngMaxSide);
    if(err == 0) err = spng_get_ihdr(ctx, &ihdr);
    // Every picture is decoded to 8-bit RGBA, 4 bytes a pixel, with a tRNS chunk turned into
    // alpha, so picture_pixels sees a single layout whatever the PNG's own type.
    if(err == 0) err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if(err == 0) {
        p.width = ihdr.width;
        p.height = ihdr.height;
        p.rgba.resize(size);
        err = spng_decode_image(ctx, p.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    }
    // The context is freed before any throw, so a failed decode leaks nothing.
    spng_ctx_free(ctx);
    if(err != 0) throw Failure(path.string() + ": not a PNG picture that can be read (" + spng_strerror(err) + ")");
    if(p.width == 0 || p.height == 0) throw Failure(path.string() + ": a picture of no pixels");
    return p;
}

// Converts columns x0 to x0 + w - 1 of every row; the caller must keep x0 + w within the picture's
// width.
std::vector<uint8_t> picture_pixels(const Picture& p, AssetFormat format, uint32_t x0, uint32_t w) {
    std::vector<uint8_t> out;
    out.reserve(size_t(w) * p.height * bytes_per_pixel(format));
    for(uint32_t y = 0; y < p.height; y++) {
        for(uint32_t x = x0; x < x0 + w; x++) {
            const uint8_t* s = &p.rgba[(size_t(y) * p.width + x) * 4];
            const uint32_t a = s[3];
            // Formats without alpha: the picture over black, the displays' background.
            const uint8_t r = uint8_t((s[0] * a + 127) / 255), g = uint8_t((s[1] * a + 127) / 255),
                          b = uint8_t((s[2] * a + 127) / 255);
            switch(format) {
            case AssetFormat::L8:
                // The library's own luma (BT.601), so grey matches what it renders.
                out.push_back(uint8_t((77 * r + 150 * g + 29 * b) >> 8));
                break;
            case AssetFormat::A8:
                out.push_back(uint8_t(a));
                break;
            case AssetFormat::RGB888:
                // Colour bytes are written blue first.
                out.insert(out.end(), {b, g, r});
                break;
            case AssetFormat::ARGB8888:
                // ARGB8888 keeps the colour unpremultiplied and writes blue, green, red, then
                // alpha.
                out.insert(out.end(), {s[2], s[1], s[0], uint8_t(a)});
                break;
            }
        }
    }
    return out;
}

std::vector<uint8_t> image_encode(const Picture& p, AssetFormat format) {
    const uint64_t stride = uint64_t(p.width) * bytes_per_pixel(format);
    // The header stores sides and stride in 16 bits; a 300-pixel-wide RGB888 picture has a stride
    // of 900.
    if(p.width > 0xFFFF || p.height > 0xFFFF || stride > 0xFFFF) {
        throw Failure(strf("%u x %u pixels: the image format holds sides and rows of at most 65535", p.width, p.height));
    }
    if(uint64_t(p.width) * p.height > kImageMaxPixels || stride * p.height > kImageMaxData) {
        throw Failure(strf("%u x %u pixels: the device decodes images of at most %u pixels and %u bytes", p.width,
                           p.height, kImageMaxPixels, kImageMaxData));
    }
    std::vector<uint8_t> out;
    out.push_back(uint8_t(kImageMagic));
    // The enum's value is written as the colour-format byte, the same code cf_info and
    // asset_format_name look up.
    out.push_back(uint8_t(format));
    put16(out, 0); // flags: plain, not premultiplied
    put16(out, uint16_t(p.width));
    put16(out, uint16_t(p.height));
    put16(out, uint16_t(stride));
    // Header fields, in order: magic and format bytes, then 16-bit flags, width, height, stride
    // and a zero, twelve bytes in all.
    put16(out, 0);
    std::vector<uint8_t> px = picture_pixels(p, format, 0, p.width);
    out.insert(out.end(), px.begin(), px.end());
    return out;
}

void image_make(const fs::path& in, const fs::path& out, AssetFormat format, FILE* log) {
    Picture p = picture_read(in);
    std::vector<uint8_t> bytes = image_encode(p, format);
    write_whole(out, bytes);
    std::fprintf(log, "%s: %u x %u image, %s, %zu bytes\n", out.string().c_str(), p.width, p.height,
                 asset_format_name(uint32_t(format)), bytes.size());
}

void anim_make(const AnimOptions& o, FILE* log) {
    // Only 3- or 1-byte formats are accepted here; the formats' names and values are checked
    // before any picture is read.
    if(o.format != AssetFormat::RGB888 && o.format != AssetFormat::L8) {
        throw UsageError("anim --format takes rgb888 or l8 (the device plays 3 or 1 bytes per pixel)");
    }
    if(o.fps == 0 || o.fps > kAnimFpsMax) {
        throw UsageError(strf("--fps takes 1 to %u frames per second", kAnimFpsMax));
    }
    // The frames: pixel bytes of each, all of one size.
    std::vector<std::vector<uint8_t>> frames;
    uint32_t width = 0, height = 0;
    std::error_code ec;
    if(o.strip > 0) {
        Picture p = picture_read(o.input);
        if(p.width % o.strip != 0) {
            throw Failure(strf("%s: %u pixels wide do not split into %u equal frames", o.input.string().c_str(),
                               p.width, o.strip));
        }
        width = p.width / o.strip;
        height = p.height;
        // Frame i is the column band starting at i * width; a 400-pixel strip split into 4 gives
        // frames of 100 pixels starting at 0, 100, 200 and 300.
        for(uint32_t i = 0; i < o.strip; i++) frames.push_back(picture_pixels(p, o.format, i * width, width));
    } else {
        if(!fs::is_directory(o.input, ec)) {
            throw Failure(o.input.string() + ": " +
                          (fs::exists(o.input, ec) ? "not a folder (--strip N takes one PNG of N frames)"
                                                   : "no such folder"));
        }
        std::vector<fs::path> names;
        for(const fs::directory_entry& e : fs::directory_iterator(o.input)) {
            if(e.is_regular_file() && ascii_lower(e.path().extension().string()) == ".png") names.push_back(e.path());
        }
        // Frames play in path order, which compares text, so "frame10.png" sorts before
        // "frame2.png".
        std::sort(names.begin(), names.end());
        if(names.empty()) throw Failure(o.input.string() + ": no PNG frames in the folder");
        for(const fs::path& n : names) {
            Picture p = picture_read(n);
            if(frames.empty()) {
                width = p.width;
                height = p.height;
            } else if(p.width != width || p.height != height) {
                throw Failure(strf("%s: %u x %u pixels; the first frame is %u x %u and all must be of its size",
                                   n.string().c_str(), p.width, p.height, width, height));
            }
            frames.push_back(picture_pixels(p, o.format, 0, width));
        }
    }
    const uint32_t bpp = bytes_per_pixel(o.format);
    // The device counts the size in 32 bits: keep it well inside.
    const uint64_t total = kAnimHeaderSize + uint64_t(width) * height * bpp * frames.size();
    // For example, 100 frames of 240 x 240 in RGB888 take 17,280,000 bytes plus the header, far
    // below the UINT32_MAX / 2 limit.
    if(total > UINT32_MAX / 2) {
        throw Failure(strf("%zu frames of %u x %u take %llu bytes; too large for an animation", frames.size(), width,
                           height, (unsigned long long)total));
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    // Seven little-endian 32-bit words: magic, a zero, frames per second, bytes per pixel, width,
    // height and frame count, followed by the frames back to back.
    for(uint32_t v : {kAnimMagicNumber, 0u, o.fps, bpp, width, height, uint32_t(frames.size())}) put_le32(out, v);
    for(const std::vector<uint8_t>& f : frames) out.insert(out.end(), f.begin(), f.end());
    write_whole(o.out, out);
    std::fprintf(log, "%s: %zu frames of %u x %u at %u fps, %s, %zu bytes\n", o.out.string().c_str(), frames.size(),
                 width, height, o.fps, asset_format_name(uint32_t(o.format)), out.size());
}

Report image_inspect(const fs::path& path) {
    Report r;
    const uint64_t size = fs::file_size(path);
    r.line(strf("image, %llu bytes", (unsigned long long)size));
    std::vector<uint8_t> h(kImageHeaderSize);
    FILE* f = std::fopen(path.string().c_str(), "rb");
    if(f == nullptr) throw Failure(path.string() + ": cannot be read");
    // The vector is shrunk to what was actually read, so a file shorter than the header is caught
    // just below.
    h.resize(std::fread(h.data(), 1, h.size(), f));
    std::fclose(f);
    if(h.size() < kImageHeaderSize) {
        r.error("too short for the 12-byte image header");
        return r;
    }
    const uint32_t magic = h[0], cf = h[1], flags = le16(&h[2]), w = le16(&h[4]), ht = le16(&h[6]),
                   stride = le16(&h[8]);
    const CfInfo* info = cf_info(cf);
    r.line(strf("  magic 0x%02x, colour format 0x%02x (%s), flags 0x%04x", magic, cf, asset_format_name(cf), flags));
    r.line(strf("  %u x %u pixels, stride %u bytes%s", w, ht, stride, stride == 0 ? " (0: rows packed)" : ""));
    // Only a wrong magic, an unknown colour format or a too-short stride stops the check early;
    // the other problems are all reported together.
    if(magic != kImageMagic) {
        r.error(strf("magic 0x%02x, not 0x%02x", magic, kImageMagic));
        return r;
    }
    if(info == nullptr) {
        r.error(strf("colour format 0x%02x; the device decodes L8, I1-I8, A1-A8, RGB565, RGB888, ARGB8888 and XRGB8888",
                     cf));
        return r;
    }
    if(flags & 0x0008) r.error("compressed; the device decodes only plain images");
    if(w == 0 || ht == 0) r.error("an image of no pixels");
    if(uint64_t(w) * ht > kImageMaxPixels) r.error(strf("more than %u pixels; the device refuses it", kImageMaxPixels));
    // Minimum row length in bytes, rounded up; 10 pixels of I1 need (10 + 1 * ... ) that is (10 *
    // 1 + 7) / 8 = 2 bytes.
    const uint32_t min_stride = (w * info->bpp + 7) / 8;
    if(stride != 0 && stride < min_stride) {
        r.error(strf("rows of %u bytes; %u pixels of %s need %u", stride, w, info->name, min_stride));
        return r;
    }
    // A stride of 0 means packed rows, so the minimum stride is used; indexed formats add their
    // palette ahead of the rows.
    const uint64_t need = info->palette + uint64_t(stride ? stride : min_stride) * ht;
    // The header check above guarantees the file holds at least the header, so this subtraction
    // does not wrap.
    const uint64_t data = size - kImageHeaderSize;
    if(need > kImageMaxData) r.error(strf("%llu bytes of data; the device decodes at most %u", (unsigned long long)need,
                                          kImageMaxData));
    if(data < need) {
        r.error(strf("%llu bytes of data after the header; the header announces %llu", (unsigned long long)data,
                     (unsigned long long)need));
    } else if(data > need) {
        r.warn(strf("%llu bytes after the image's data; the device ignores them", (unsigned long long)(data - need)));
    }
    return r;
}

} // namespace pkg
