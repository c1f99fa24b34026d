// vantree-pkg image and anim: PNG pictures made here go through the program,
// and what it writes is read back by the device's own code: the graphics
// library's image decoder, and the animated image's header check and
// loader on the card, in the GUI's runtime. The pixels must come back as
// the library lays them out.

#include "applications/services/gui/modules/anim_image.h"
#include "lib/lvgl/lvgl.h"
#include "tests/gui/support/gui_harness.h"
#include "tests/vantree_pkg/pkg_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace {

using namespace pkg_test;

// One pixel as four 8-bit channels in PNG order (red, green, blue, alpha); the pixel callbacks
// handed to rgba_png return it.
struct Rgba {
    uint8_t r, g, b, a;
};

// An 8-bit RGBA PNG of `pixel(x, y)`.
template <typename F> std::string rgba_png(uint32_t w, uint32_t h, F pixel) {
    // Builds the uncompressed PNG scanlines: each row is a filter-type byte of 0 (no filtering)
    // followed by w pixels of R, G, B, A, so a 13 x 7 picture gives 7 * (1 + 13 * 4) = 371 bytes
    // before compression.
    std::string raw;
    for(uint32_t y = 0; y < h; y++) {
        raw.push_back('\0');
        for(uint32_t x = 0; x < w; x++) {
            Rgba p = pixel(x, y);
            raw += {char(p.r), char(p.g), char(p.b), char(p.a)};
        }
    }
    // compressBound is the most zlib's compress can need for this input; the buffer is cut down to
    // the size compress reports once it has written the stream.
    uLongf size = compressBound(uLong(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    z.resize(size);
    // PNG stores lengths and header fields big-endian: be32(13) gives the bytes 0, 0, 0, 13.
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // A PNG chunk: the 4-byte length of the data alone, the 4-byte type, the data, then zlib's
    // CRC-32 over type and data but not the length.
    auto chunk = [&](const char* type, const std::string& data) {
        std::string body = std::string(type, 4) + data;
        return be32(uint32_t(data.size())) + body +
               be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    // IHDR's 13 bytes: width, height, bit depth 8, colour type 6 (RGBA), then compression, filter
    // and interlace methods all 0.
    std::string ihdr = be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
    // The 8-byte PNG signature, then IHDR, a single IDAT with every compressed row, and an IEND
    // with no data.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// Colours, transparency and positions all differ from pixel to pixel.
Rgba test_pixel(uint32_t x, uint32_t y) {
    // The uint8_t casts wrap each channel at 256: for x = 12, y = 6 this gives r = 450 - 256 =
    // 194, g = 325 - 256 = 69, b = 162 and a = 414 - 256 = 158. Alpha varies as well, so a format
    // that keeps it and one that blends it produce different bytes.
    return {uint8_t(x * 37 + y), uint8_t(y * 53 + 7), uint8_t(x * y + 90), uint8_t(x * 29 + y * 11)};
}

// The channel blended onto black, rounded to nearest: c * a / 255 with 127 added before the
// division. For c = 200 and a = 128: (25600 + 127) / 255 = 100.
uint8_t over_black(uint8_t c, uint8_t a) {
    return uint8_t((c * a + 127) / 255);
}

// The pixel bytes the library keeps for `p` in colour format `cf`.
std::string expected_bytes(uint32_t cf, Rgba p) {
    // Only the formats without alpha use the blended channels; ARGB8888 and A8 take the PNG's
    // values as they are.
    const uint8_t r = over_black(p.r, p.a), g = over_black(p.g, p.a), b = over_black(p.b, p.a);
    switch(cf) {
    // ARGB8888 is kept blue first, four bytes a pixel; RGB888 is blue first too, three bytes of
    // the blended colour; L8 is one byte, the library's own luminance of the blended colour, so
    // the test follows the library's formula; A8 keeps the alpha alone.
    case LV_COLOR_FORMAT_ARGB8888: return {char(p.b), char(p.g), char(p.r), char(p.a)};
    case LV_COLOR_FORMAT_RGB888: return {char(b), char(g), char(r)};
    case LV_COLOR_FORMAT_L8: return {char(lv_color_luminance(lv_color_make(r, g, b)))};
    case LV_COLOR_FORMAT_A8: return {char(p.a)};
    }
    // Reached only for a colour format the switch does not list; every format the tests use is
    // listed.
    return "?";
}

TEST(PkgAsset, ImagesComeBackThroughTheDevicesDecoder) {
    TempDir dir;
    // With RGB888 a 13-pixel row is 39 bytes, which no power of two divides.
    const uint32_t w = 13, h = 7; // odd sizes: no padding hides a wrong stride
    write(dir / "in.png", rgba_png(w, h, test_pixel));
    // Each --format spelling paired with the colour format the decoded header must show. The empty
    // option leaves --format out, so the default has to be ARGB8888; "RGB888" is given in upper
    // case while the others are lower case.
    const struct {
        const char* option;
        uint32_t cf;
    } formats[] = {{"", LV_COLOR_FORMAT_ARGB8888},
                   {"argb8888", LV_COLOR_FORMAT_ARGB8888},
                   {"RGB888", LV_COLOR_FORMAT_RGB888},
                   {"l8", LV_COLOR_FORMAT_L8},
                   {"a8", LV_COLOR_FORMAT_A8}};
    for(const auto& f : formats) {
        SCOPED_TRACE(f.option);
        // out.bin is the same path in every round and is read back right after each run.
        std::vector<std::string> args = {"image", "--out", (dir / "out.bin").string(), (dir / "in.png").string()};
        // --format goes straight after the command word, ahead of --out, so the option order
        // differs from the other rounds.
        if(*f.option) args.insert(args.begin() + 1, {"--format", f.option});
        // pkg runs the program and returns its exit status and output; a failed ASSERT here ends
        // the whole test with the program's stderr shown.
        Result r = pkg(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = read(dir / "out.bin");
        // inspect must also accept the file that the image command just wrote.
        EXPECT_EQ(pkg({"inspect", (dir / "out.bin").string()}).status, 0);
        // The decoder runs inside the GUI harness; an ASSERT inside this lambda returns only from
        // the lambda.
        gui_harness::run([&](Gui*) {
            // The whole file goes to the library's decoder from memory, header included.
            lv_image_dsc_t* img =
                lv_image_decode_memory(reinterpret_cast<const uint8_t*>(file.data()), uint32_t(file.size()));
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->header.cf, f.cf);
            EXPECT_EQ(img->header.w, w);
            EXPECT_EQ(img->header.h, h);
            std::string want;
            // The expected pixel data: rows top to bottom, pixels left to right, with nothing
            // between rows.
            for(uint32_t y = 0; y < h; y++) {
                for(uint32_t x = 0; x < w; x++) want += expected_bytes(f.cf, test_pixel(x, y));
            }
            // The data size pins the row length: 13 x 7 pixels are 364 bytes in ARGB8888, 273 in
            // RGB888 and 91 in L8 and A8, so any padding at the row ends changes the size before
            // the bytes are compared.
            ASSERT_EQ(img->data_size, want.size());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(img->data), img->data_size), want);
            // The decoded image is released before the next format's round.
            lv_image_free_decoded(img);
        });
    }
}

// A frame's pixel: which frame it is in the red channel, its position in the others.
Rgba frame_pixel(uint32_t frame, uint32_t x, uint32_t y) {
    // Alpha is 255, so blending onto black leaves the channels as they are; red is 10, 50, 90 and
    // 130 for frames 0 to 3, and in a 6 x 5 frame green and blue stay at or below 150 and 120.
    return {uint8_t(40 * frame + 10), uint8_t(x * 30), uint8_t(y * 30), 255};
}

TEST(PkgAsset, AnimationsFromAStripOrAFolderPlayOnTheDevice) {
    TempDir dir;
    const uint32_t w = 6, h = 5, frames = 4;
    // One strip 24 pixels wide with the four frames side by side: x / w picks the frame and x % w
    // the column, so x = 13 is column 1 of frame 2.
    write(dir / "strip.png", rgba_png(w * frames, h, [&](uint32_t x, uint32_t y) {
              return frame_pixel(x / w, x % w, y);
          }));
    // Folder frames in name order, written out of order.
    for(uint32_t i : {2u, 0u, 3u, 1u}) {
        // Each frame also as its own file, f0.png to f3.png; the first call to write makes the
        // frames folder.
        write(dir / "frames" / ("f" + std::to_string(i) + ".png"), rgba_png(w, h, [&](uint32_t x, uint32_t y) {
                  return frame_pixel(i, x, y);
              }));
    }
    // A file in the frames folder that is not a PNG: the run must still succeed with four frames,
    // so the folder reader has to pass it over.
    write(dir / "frames" / "notes.txt", "not a frame");
    // Both ways in, a strip cut with --strip 4 and a folder of frames, each with one of the two
    // formats the anim command takes; the bad-input test shows argb8888 is refused there.
    const struct {
        const char* name;
        std::vector<std::string> input;
        const char* format;
        uint32_t cf;
    } cases[] = {
        {"strip rgb888", {"--strip", "4", (dir / "strip.png").string()}, "rgb888", LV_COLOR_FORMAT_RGB888},
        {"folder l8", {(dir / "frames").string()}, "l8", LV_COLOR_FORMAT_L8},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 100 frames a second is the highest value --fps takes, and the header must carry it back.
        std::vector<std::string> args = {"anim", "--out", (dir / "out.anim").string(), "--fps", "100", "--format",
                                         c.format};
        args.insert(args.end(), c.input.begin(), c.input.end());
        Result r = pkg(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = read(dir / "out.anim");
        std::string want;
        // The frames' expected bytes one after another, frame 0 first: for RGB888 each frame is 6
        // * 5 * 3 = 90 bytes, 360 in all; for L8 30 and 120.
        for(uint32_t i = 0; i < frames; i++) {
            for(uint32_t y = 0; y < h; y++) {
                for(uint32_t x = 0; x < w; x++) want += expected_bytes(c.cf, frame_pixel(i, x, y));
            }
        }
        // The file must be the fixed-size header followed by the frames, with nothing between them
        // or after the last.
        ASSERT_EQ(file.size(), ANIM_IMAGE_HEADER_SIZE + want.size());
        EXPECT_EQ(file.substr(ANIM_IMAGE_HEADER_SIZE), want);
        gui_harness::run([&](Gui* gui) {
            AnimImageFileHeader header;
            // The header is copied out of the string so the struct is read from its own aligned
            // storage.
            memcpy(&header, file.data(), sizeof(header));
            // The device's header check is given the whole file's size; when it refuses, the
            // harness's log is printed with the failure.
            EXPECT_TRUE(anim_image_validate_header(&header, file.size())) << gui_harness::log_text();
            EXPECT_EQ(header.fps, 100u);
            EXPECT_EQ(header.width, w);
            EXPECT_EQ(header.height, h);
            EXPECT_EQ(header.frame_count, frames);
            // Loaded from the card, the first frame is on the canvas at once.
            ASSERT_TRUE(gui_harness::write_file("/ext/asset.anim", file));
            // The widget is made, checked and freed with the GUI lock held, and the lock is
            // released only after anim_image_free.
            gui_lock(gui);
            Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdBack);
            AnimImage* anim = anim_image_alloc(root);
            // Setting the source loads the file from /ext; it must report success and count all
            // four frames.
            EXPECT_TRUE(anim_image_set_source(anim, "/ext/asset.anim"));
            EXPECT_EQ(anim_image_get_frame_count(anim), frames);
            // The frame is drawn on a canvas, the first child of the widget's base object, and its
            // image descriptor holds the pixels shown.
            const lv_image_dsc_t* shown = lv_canvas_get_image(lv_obj_get_child(&anim_image_get_base(anim)->base, 0));
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->header.cf, c.cf);
            // Only the first frame is compared: want.size() / frames is 90 bytes for RGB888 and 30
            // for L8.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(shown->data), want.size() / frames),
                      want.substr(0, want.size() / frames));
            anim_image_free(anim);
            gui_unlock(gui);
        });
    }
}

TEST(PkgAsset, RefusesBadInputAndWritesNothing) {
    TempDir dir;
    // 12 pixels wide: --strip 2 splits it into two 6-pixel frames, --strip 5 does not divide it.
    write(dir / "a.png", rgba_png(12, 4, test_pixel));
    write(dir / "b.png", rgba_png(6, 4, test_pixel));
    // The first 40 bytes of a valid PNG: the signature and the IHDR chunk take 33, so the file
    // stops inside the IDAT chunk's length and type.
    write(dir / "broken.png", rgba_png(6, 4, test_pixel).substr(0, 40));
    write(dir / "text.png", "not a picture");
    // Two frames of different heights, 6 x 4 then 6 x 5, in one folder; the message names the
    // first frame's size as the one to match.
    write(dir / "uneven" / "1.png", rgba_png(6, 4, test_pixel));
    write(dir / "uneven" / "2.png", rgba_png(6, 5, test_pixel));
    // An empty folder: as a folder of frames it holds no PNG, and as a --strip input it is not a
    // regular file.
    fs::create_directories(dir / "empty");
    const std::string a = (dir / "a.png").string(), out_bin = (dir / "out.bin").string(),
                      out_anim = (dir / "out.anim").string();
    // Each case gives the arguments, the exit status and a piece of the message stderr must hold.
    // Status 2 marks a bad command line, 1 an input the program cannot use.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        // The command line.
        {{"image", a}, 2, "image needs --out"},
        {{"image", "--out", out_bin}, 2, "image takes one PNG"},
        {{"image", "--out", out_bin, "--format", "rgb565", a}, 2, "--format takes"},
        {{"anim", "--out", out_anim, "--strip", "2", a}, 2, "anim needs --fps"},
        {{"anim", "--out", out_anim, "--fps", "0", "--strip", "2", a}, 2, "--fps takes 1 to 100"},
        {{"anim", "--out", out_anim, "--fps", "101", "--strip", "2", a}, 2, "--fps takes 1 to 100"},
        {{"anim", "--out", out_anim, "--fps", "ten", "--strip", "2", a}, 2, "--fps takes 1 to 100"},
        {{"anim", "--out", out_anim, "--fps", "10", "--strip", "0", a}, 2, "--strip takes"},
        {{"anim", "--out", out_anim, "--fps", "10", "--format", "argb8888", "--strip", "2", a}, 2, "rgb888 or l8"},
        // The pictures.
        {{"image", "--out", out_bin, (dir / "missing.png").string()}, 1, "no such file"},
        {{"image", "--out", out_bin, (dir / "text.png").string()}, 1, "not a PNG picture"},
        {{"image", "--out", out_bin, (dir / "broken.png").string()}, 1, "not a PNG picture"},
        {{"anim", "--out", out_anim, "--fps", "10", "--strip", "5", a}, 1, "12 pixels wide do not split into 5"},
        {{"anim", "--out", out_anim, "--fps", "10", (dir / "uneven").string()}, 1, "6 x 5 pixels; the first frame is 6 x 4"},
        {{"anim", "--out", out_anim, "--fps", "10", (dir / "empty").string()}, 1, "no PNG frames"},
        {{"anim", "--out", out_anim, "--fps", "10", a}, 1, "not a folder"},
        {{"anim", "--out", out_anim, "--fps", "10", "--strip", "2", (dir / "empty").string()}, 1, "not a regular file"},
    };
    // Each case is traced with its command line, the arguments joined by spaces.
    for(const auto& c : cases) {
        std::string line;
        for(const std::string& s : c.args) line += s + " ";
        SCOPED_TRACE(line);
        Result r = pkg(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No refused run may leave an output behind, nor a .tmp file beside out.anim.
        EXPECT_FALSE(fs::exists(out_bin));
        EXPECT_FALSE(fs::exists(out_anim));
        EXPECT_FALSE(fs::exists(out_anim + ".tmp"));
    }
    // A failed run keeps the file that was there.
    write(dir / "out.bin", "before");
    EXPECT_EQ(pkg({"image", "--out", out_bin, (dir / "text.png").string()}).status, 1);
    EXPECT_EQ(read(dir / "out.bin"), "before");
}

TEST(PkgAsset, InspectReportsImages) {
    TempDir dir;
    write(dir / "in.png", rgba_png(8, 8, test_pixel));
    // An 8 x 8 picture in RGB888: rows of 8 * 3 = 24 bytes and 192 bytes of pixels in all, which
    // the inspect messages below repeat.
    ASSERT_EQ(pkg({"image", "--out", (dir / "ok.bin").string(), "--format", "rgb888", (dir / "in.png").string()}).status, 0);
    const std::string ok = read(dir / "ok.bin");
    Result r = pkg({"inspect", (dir / "ok.bin").string()});
    EXPECT_EQ(r.status, 0);
    // inspect names the colour format by its value and its name, then the size and the row stride.
    EXPECT_NE(r.out.find("colour format 0x0f (RGB888)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("8 x 8 pixels, stride 24 bytes"), std::string::npos) << r.out;
    const struct {
        const char* name;
        std::string content;
        const char* message;
    } bad[] = {
        {"short.bin", ok.substr(0, ok.size() - 1), "191 bytes of data after the header; the header announces 192"},
        {"stride.bin", ok.substr(0, 8) + std::string("\x17\x00", 2) + ok.substr(10), "rows of 23 bytes"},
        {"empty.bin", ok.substr(0, 4) + std::string(2, '\0') + ok.substr(6), "an image of no pixels"},
    };
    for(const auto& b : bad) {
        SCOPED_TRACE(b.name);
        write(dir / b.name, b.content);
        Result bad_r = pkg({"inspect", (dir / b.name).string()});
        // inspect prints the problem on stdout and exits with 1.
        EXPECT_EQ(bad_r.status, 1);
        EXPECT_NE(bad_r.out.find(b.message), std::string::npos) << bad_r.out;
        // The device's decoder agrees.
        gui_harness::run([&](Gui*) {
            // The library's decoder must refuse the same bytes by returning nullptr.
            EXPECT_EQ(lv_image_decode_memory(reinterpret_cast<const uint8_t*>(b.content.data()),
                                             uint32_t(b.content.size())),
                      nullptr);
        });
    }
}

} // namespace
