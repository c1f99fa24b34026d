// Pictures of the panels as PNG files: see screens.h.

#include "targets/host/views/screens.h"

#include "targets/host/models/led_matrix_model.h"
#include "targets/host/models/ssd1320_model.h"

#include <spng.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string folder;

// Light output of one back-panel pixel, 0-1 of the brightest the panel can
// give: the level's pulse width over the longest (63 clocks) times the
// segment current the contrast sets (contrast + 1 over 256).
double back_light(const Ssd1320Picture& p, uint8_t level) {
    if(!p.lit || level == 0) return 0;
    return p.grey_table[level] / 63.0 * (p.contrast + 1) / 256.0;
}

void write_back_picture(const Ssd1320Picture& p, void* context) {
    (void)context;
    constexpr int w = Ssd1320Picture::kWidth, h = Ssd1320Picture::kHeight;
    std::vector<uint8_t> native((size_t)w * h);
    for(size_t i = 0; i < native.size(); i++) native[i] = p.lit ? (uint8_t)(p.levels[i] * 17) : 0;
    screens_write("back", p.time_ns, "", native.data(), w, h, 1);

    // What an eye sees: light output through the screen's transfer curve
    // (sRGB-like, gamma 2.2), each pixel a lit square with a 1-pixel gap.
    constexpr int s = SCREENS_BACK_SCALE;
    std::vector<uint8_t> seen((size_t)w * s * h * s, 0);
    for(int y = 0; y < h; y++) {
        for(int x = 0; x < w; x++) {
            const double light = back_light(p, p.levels[(size_t)y * w + x]);
            const uint8_t v = (uint8_t)std::lround(255.0 * std::pow(light, 1 / 2.2));
            for(int dy = 0; dy < s - 1; dy++) {
                for(int dx = 0; dx < s - 1; dx++) seen[(size_t)(y * s + dy) * w * s + x * s + dx] = v;
            }
        }
    }
    screens_write("back", p.time_ns, "-seen", seen.data(), w * s, h * s, 1);
}

// The front matrix: the picture's 8-bit values are already what an eye
// makes of each LED's light (the inverse of the driver's gamma).
void write_front_picture(const LedMatrixPicture& p, void* context) {
    (void)context;
    constexpr int w = LedMatrixPicture::kWidth, h = LedMatrixPicture::kHeight;
    std::vector<uint8_t> native((size_t)w * h * 3);
    for(int i = 0; i < w * h; i++) {
        // The frame's order is blue, green, red.
        native[3 * i + 0] = p.bgr[3 * i + 2];
        native[3 * i + 1] = p.bgr[3 * i + 1];
        native[3 * i + 2] = p.bgr[3 * i + 0];
    }
    screens_write("front", p.time_ns, "", native.data(), w, h, 3);

    // As seen: each LED a round dot on black, with a soft edge.
    constexpr int s = SCREENS_FRONT_SCALE;
    const double radius = s * 0.42;
    std::vector<uint8_t> seen((size_t)w * s * h * s * 3, 0);
    for(int y = 0; y < h; y++) {
        for(int x = 0; x < w; x++) {
            const uint8_t* rgb = &native[3 * ((size_t)y * w + x)];
            for(int dy = 0; dy < s; dy++) {
                for(int dx = 0; dx < s; dx++) {
                    const double cx = dx + 0.5 - s / 2.0, cy = dy + 0.5 - s / 2.0;
                    const double d = std::sqrt(cx * cx + cy * cy);
                    double cover = radius + 0.5 - d;
                    if(cover <= 0) continue;
                    if(cover > 1) cover = 1;
                    uint8_t* out = &seen[3 * ((size_t)(y * s + dy) * w * s + x * s + dx)];
                    for(int c = 0; c < 3; c++) out[c] = (uint8_t)std::lround(rgb[c] * cover);
                }
            }
        }
    }
    screens_write("front", p.time_ns, "-seen", seen.data(), w * s, h * s, 3);
}

} // namespace

bool screens_set_dir(const char* dir) {
    if(!dir || !*dir || access(dir, W_OK) != 0) return false;
    folder = dir;
    return true;
}

bool screens_enabled() {
    return !folder.empty();
}

bool screens_png_write(const char* path, const uint8_t* pixels, int width, int height, int channels) {
    FILE* file = std::fopen(path, "wb");
    if(!file) return false;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    bool ok = ctx != nullptr;
    if(ok) {
        spng_set_png_file(ctx, file);
        spng_ihdr ihdr = {};
        ihdr.width = (uint32_t)width;
        ihdr.height = (uint32_t)height;
        ihdr.bit_depth = 8;
        ihdr.color_type = channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_GRAYSCALE;
        spng_set_ihdr(ctx, &ihdr);
        const size_t size = (size_t)width * height * channels;
        ok = spng_encode_image(ctx, pixels, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
        spng_ctx_free(ctx);
    }
    if(std::fclose(file) != 0) ok = false;
    return ok;
}

bool screens_write(const char* display, uint64_t time_ns, const char* suffix, const uint8_t* pixels, int width,
                   int height, int channels) {
    if(folder.empty()) return false;
    char name[96];
    std::snprintf(name, sizeof(name), "%s-%06llu.%06llu%s.png", display, (unsigned long long)(time_ns / 1000000000u),
                  (unsigned long long)(time_ns % 1000000000u / 1000u), suffix);
    const std::string path = folder + "/" + name;
    if(!screens_png_write(path.c_str(), pixels, width, height, channels)) {
        std::fprintf(stderr, "vantree-sim: cannot write '%s'\n", path.c_str());
        return false;
    }
    return true;
}

void screens_back_panel_attach() {
    ssd1320_model::set_picture_listener(write_back_picture, nullptr);
}

void screens_front_panel_attach() {
    led_matrix_model::set_picture_listener(write_front_picture, nullptr);
}
