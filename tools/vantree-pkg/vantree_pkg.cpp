/**
 * @file vantree_pkg.cpp
 * vantree-pkg: builds update packages, puts them on SD card images the way
 * the device finds them, and looks into the files of an update.
 */
#include "tools/vantree-pkg/asset.h"
#include "tools/vantree-pkg/card_image.h"
#include "tools/vantree-pkg/file_report.h"
#include "tools/vantree-pkg/package.h"
#include "tools/vantree-pkg/pkg_util.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef VANTREE_PKG_HW_TARGET
#error "VANTREE_PKG_HW_TARGET: the build's hardware target number"
#endif

namespace {

// Prefix of every error line on standard error and the name shown in usage.
const char* kProgram = "vantree-pkg";

// The default --target printed twice is the build's hardware target, the same value target_option
// falls back to.
void usage(FILE* out) {
    std::fprintf(
        out,
        "usage: %s COMMAND [OPTIONS]\n"
        "\n"
        "  build --out DIR [--dfu FILE | --firmware BIN@ADDRESS ...] [--radio FILE] [--app FILE]\n"
        "        [--resources DIR] [--target N] [--name TEXT] [--stage FILE]\n"
        "      Writes an update package into DIR: update.json, the updater stage with its CRC-32,\n"
        "      the firmware as a DfuSe file (--dfu copies a checked one; each --firmware BIN@ADDRESS\n"
        "      adds an element at a flash address in hexadecimal, e.g. app.bin@0x08000000), the SiWx917\n"
        "      radio and application images, and the resources as a tar archive with their Manifest.\n"
        "      A package carries at least one of them; elements outside the flash are refused.\n"
        "      --target defaults to %u, --name to \"Vantree update\"; without --stage the updater\n"
        "      stage is a placeholder that only the simulator accepts.\n"
        "\n"
        "  sd-image --out IMAGE [--size SIZE] [--package DIR] [--old-resources DIR] [--session JSON]\n"
        "           [--target N] [--force]\n"
        "      Makes a card image partitioned and formatted as the device does (/bkp 256 MiB, /ext the\n"
        "      rest, both exFAT) with the package in /ext/update/NAME and the pointer file to it, a\n"
        "      previous resource set with its /ext/Manifest, and a session file (a file, or the JSON\n"
        "      text itself, with the switches do_update_u5_firmware, do_update_917_firmware,\n"
        "      do_update_917_radio_stack and do_update_resources set to true or false). SIZE in bytes\n"
        "      or with K, M, G; by default the card fits the contents. The package must pass the checks\n"
        "      of inspect (for hardware target N, default %u), and /ext must hold the resources the\n"
        "      update unpacks once the previous ones are removed; --force only warns about both.\n"
        "\n"
        "  inspect [--target N] [--flash FLASH] FILE...\n"
        "      Recognises an update manifest, DfuSe file, tar archive (plain, gzip, heatshrink),\n"
        "      resource manifest, .anim file or binary image, prints its structure and whether the device would\n"
        "      accept it, with the reasons when not; a package's SiWx917 images and updater stage\n"
        "      are named. Exit status 1 when a file is not valid. --flash compares each element of\n"
        "      a DfuSe file with FLASH, a copy of the flash from 0x08000000 (as vantree-sim --flash\n"
        "      keeps it), and lists the 8 KiB pages that differ.\n"
        "\n"
        "  image --out FILE.bin [--format argb8888|rgb888|l8|a8] IN.png\n"
        "      Turns a PNG picture into the graphics library's binary image (magic 0x19) as the device\n"
        "      reads it, e.g. the update screens' icons. argb8888 (default) keeps the transparency on\n"
        "      either display; rgb888 is the front display's format and l8 the back's 8-bit grey (both\n"
        "      over black); a8 keeps only the alpha, drawn in the image's recolour.\n"
        "\n"
        "  anim --out FILE.anim --fps N [--format rgb888|l8] (--strip N IN.png | FOLDER)\n"
        "      Turns a horizontal strip of N equal frames, or a folder of PNG frames of one size (in\n"
        "      the order of their names), into a .anim animation at N frames per second (1 to 100).\n"
        "      rgb888 (default, 3 bytes per pixel) suits the front display, l8 (1 byte) the back.\n"
        "\n"
        "Warnings and notes go to standard error.\n"
        "Exit status: 0 done, 1 failed (or invalid), 2 wrong command line.\n",
        kProgram, unsigned(VANTREE_PKG_HW_TARGET), unsigned(VANTREE_PKG_HW_TARGET));
}

// --key VALUE or --key=VALUE; repeatable keys collect every value.
struct Options {
    // Each option name without its dashes maps to its values in command-line order; a flag gets
    // one empty string per use.
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> positional;

    bool has(const std::string& key) const {
        return values.count(key) > 0;
    }
    // values.at throws when the key is absent, so callers check has first; for a repeatable key
    // this is its first value.
    const std::string& one(const std::string& key) const {
        return values.at(key).front();
    }
};

// `flags` take no value.
Options parse(int argc, char** argv, int first, const std::vector<std::string>& single,
              const std::vector<std::string>& repeatable, bool positional, const std::vector<std::string>& flags = {}) {
    Options o;
    // Every command passes 2 as first, skipping the program and the command name.
    for(int i = first; i < argc; i++) {
        std::string arg = argv[i];
        // Anything not starting with "--", a single-dash word or a lone "--" included, is
        // positional; commands that take none fail on it.
        if(arg.rfind("--", 0) != 0 || arg == "--") {
            if(!positional) throw pkg::UsageError("unexpected argument \"" + arg + "\"");
            o.positional.push_back(arg);
            continue;
        }
        // --key=VALUE is split at the first '=', so the value may itself hold '='; e.g.
        // "--name=a=b" gives key name and value "a=b".
        std::string key = arg.substr(2), value;
        size_t eq = key.find('=');
        bool inline_value = eq != std::string::npos;
        if(inline_value) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        }
        // Flags are matched before the value lists, take no value and may be repeated.
        if(std::find(flags.begin(), flags.end(), key) != flags.end()) {
            if(inline_value) throw pkg::UsageError("--" + key + " takes no value");
            o.values[key].push_back("");
            continue;
        }
        bool is_single = std::find(single.begin(), single.end(), key) != single.end();
        bool is_repeatable = std::find(repeatable.begin(), repeatable.end(), key) != repeatable.end();
        if(!is_single && !is_repeatable) throw pkg::UsageError("unknown option --" + key);
        // A separate value is the next argument taken as is, even one starting with "--"; e.g.
        // "--out --force" sets out to "--force".
        if(!inline_value) {
            if(i + 1 >= argc) throw pkg::UsageError("--" + key + " needs a value");
            value = argv[++i];
        }
        // Only single options refuse a second use; repeatable ones such as --firmware append.
        if(is_single && o.has(key)) throw pkg::UsageError("--" + key + " given twice");
        o.values[key].push_back(value);
    }
    return o;
}

unsigned target_option(const Options& o) {
    if(!o.has("target")) return VANTREE_PKG_HW_TARGET;
    uint64_t t;
    // A given target must parse and fit one byte, 0 to 255.
    if(!pkg::parse_uint(o.one("target"), &t) || t > 255) {
        throw pkg::UsageError("--target takes a hardware target number from 0 to 255");
    }
    return unsigned(t);
}

int cmd_build(int argc, char** argv) {
    // build takes no positional arguments; --firmware is its only repeatable option.
    Options o = parse(argc, argv, 2, {"out", "dfu", "radio", "app", "resources", "target", "name", "stage"},
                      {"firmware"}, false);
    if(!o.has("out")) throw pkg::UsageError("build needs --out DIR");
    pkg::BuildOptions b;
    b.out = o.one("out");
    if(o.has("dfu")) b.dfu = o.one("dfu");
    if(o.has("firmware")) {
        for(const std::string& f : o.values["firmware"]) {
            // The split is at the last '@', so a file name holding '@' still works; '@' at 0 means
            // an empty file name and is refused.
            size_t at = f.rfind('@');
            uint64_t address;
            if(at == std::string::npos || at == 0 || !pkg::parse_uint(f.substr(at + 1), &address) ||
               address > UINT32_MAX) {
                throw pkg::UsageError("--firmware takes BIN@ADDRESS, e.g. firmware.bin@0x08000000 (got \"" +
                                      pkg::printable(f) + "\")");
            }
            // Flash addresses are written in hexadecimal: "08000000" read
            // as a decimal number would land somewhere else entirely.
            const std::string number = f.substr(at + 1);
            // A single digit reads the same in every base, so it passes without 0x; e.g.
            // "app.bin@08000000" is refused. An address that does not parse at all fails the check
            // above first.
            if(number.size() > 1 && number.rfind("0x", 0) != 0 && number.rfind("0X", 0) != 0) {
                throw pkg::UsageError("--firmware " + pkg::printable(f) + ": the address \"" + number +
                                      "\" is ambiguous; write it in hexadecimal with 0x, e.g. 0x" + number);
            }
            // Elements keep their order on the command line.
            b.firmware.push_back({f.substr(0, at), uint32_t(address)});
        }
    }
    if(o.has("radio")) b.radio = o.one("radio");
    if(o.has("app")) b.app = o.one("app");
    if(o.has("resources")) b.resources = o.one("resources");
    if(o.has("stage")) b.stage = o.one("stage");
    b.target = target_option(o);
    b.name = o.has("name") ? o.one("name") : "Vantree update";
    // package_build does the checking and writing; its output goes to stdout.
    pkg::package_build(b, stdout);
    return 0;
}

int cmd_sd_image(int argc, char** argv) {
    // force is the one flag; only its presence counts.
    Options o = parse(argc, argv, 2, {"out", "size", "package", "old-resources", "session", "target"}, {},
                      false, {"force"});
    if(!o.has("out")) throw pkg::UsageError("sd-image needs --out IMAGE");
    pkg::CardOptions c;
    c.out = o.one("out");
    if(o.has("size")) {
        uint64_t size;
        if(!pkg::parse_size(o.one("size"), &size)) {
            throw pkg::UsageError("--size takes bytes or a number with K, M or G, e.g. 512M (got \"" + o.one("size") +
                                  "\")");
        }
        c.size = size;
    }
    if(o.has("package")) c.package = o.one("package");
    if(o.has("old-resources")) c.old_resources = o.one("old-resources");
    if(o.has("session")) c.session = o.one("session");
    c.target = target_option(o);
    c.force = o.has("force");
    pkg::card_image_make(c, stdout);
    return 0;
}

int cmd_inspect(int argc, char** argv) {
    // inspect takes several files, and options may come before, between or after them.
    Options o = parse(argc, argv, 2, {"target", "flash"}, {}, true);
    if(o.positional.empty()) throw pkg::UsageError("inspect needs a FILE");
    const unsigned target = target_option(o);
    std::optional<std::filesystem::path> flash;
    if(o.has("flash")) flash = o.one("flash");
    int status = 0;
    // Each file is inspected on its own: a Failure on one is reported and the rest are still read,
    // and any invalid or failing file sets the exit status to 1.
    for(size_t i = 0; i < o.positional.size(); i++) {
        if(i > 0) std::printf("\n");
        try {
            // The flash copy is passed as a pointer, null when --flash was not given.
            if(pkg::inspect_print(o.positional[i], target, stdout, flash ? &*flash : nullptr) != 0) status = 1;
        } catch(const pkg::Failure& f) {
            // stdout is flushed before the message goes to stderr, so a report cut short stays
            // above its error when both share a terminal.
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s\n", kProgram, f.what());
            status = 1;
        }
    }
    return status;
}

// Shared by image and anim, each with its own default; asset_format_parse decides which names are
// accepted.
pkg::AssetFormat format_option(const Options& o, pkg::AssetFormat fallback) {
    if(!o.has("format")) return fallback;
    pkg::AssetFormat f;
    if(!pkg::asset_format_parse(o.one("format"), &f)) {
        throw pkg::UsageError("--format takes argb8888, rgb888, l8 or a8 (got \"" + pkg::printable(o.one("format")) +
                              "\")");
    }
    return f;
}

int cmd_image(int argc, char** argv) {
    Options o = parse(argc, argv, 2, {"out", "format"}, {}, true);
    if(!o.has("out")) throw pkg::UsageError("image needs --out FILE.bin");
    if(o.positional.size() != 1) throw pkg::UsageError("image takes one PNG picture");
    pkg::image_make(o.positional[0], o.one("out"), format_option(o, pkg::AssetFormat::ARGB8888), stdout);
    return 0;
}

int cmd_anim(int argc, char** argv) {
    Options o = parse(argc, argv, 2, {"out", "fps", "format", "strip"}, {}, true);
    if(!o.has("out")) throw pkg::UsageError("anim needs --out FILE.anim");
    if(!o.has("fps")) throw pkg::UsageError("anim needs --fps N");
    if(o.positional.size() != 1) {
        throw pkg::UsageError("anim takes one input: a PNG strip with --strip N, or a folder of PNG frames");
    }
    pkg::AnimOptions a;
    a.out = o.one("out");
    a.input = o.positional[0];
    uint64_t n;
    // n is reused for --strip below.
    if(!pkg::parse_uint(o.one("fps"), &n) || n == 0 || n > pkg::kAnimFpsMax) {
        throw pkg::UsageError(pkg::strf("--fps takes 1 to %u frames per second (got \"%s\")", pkg::kAnimFpsMax,
                                        pkg::printable(o.one("fps")).c_str()));
    }
    a.fps = uint32_t(n);
    if(o.has("strip")) {
        // Without --strip, a.strip keeps its default.
        if(!pkg::parse_uint(o.one("strip"), &n) || n == 0 || n > 65535) {
            throw pkg::UsageError("--strip takes the number of frames in the picture, 1 to 65535 (got \"" +
                                  pkg::printable(o.one("strip")) + "\")");
        }
        a.strip = uint32_t(n);
    }
    a.format = format_option(o, pkg::AssetFormat::RGB888);
    // format_option also accepts argb8888 and a8, so anim narrows it here.
    if(a.format != pkg::AssetFormat::RGB888 && a.format != pkg::AssetFormat::L8) {
        throw pkg::UsageError("anim --format takes rgb888 or l8: the device plays 3 or 1 bytes per pixel");
    }
    pkg::anim_make(a, stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // With no command, usage goes to stderr with exit status 2, the same as any command-line
    // error.
    if(argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    if(cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return 0;
    }
    // Each command returns its own exit status; inspect is the only one that can return 1 without
    // throwing.
    try {
        if(cmd == "build") return cmd_build(argc, argv);
        if(cmd == "sd-image") return cmd_sd_image(argc, argv);
        if(cmd == "inspect") return cmd_inspect(argc, argv);
        if(cmd == "image") return cmd_image(argc, argv);
        if(cmd == "anim") return cmd_anim(argc, argv);
        throw pkg::UsageError("unknown command \"" + cmd + "\"");
    } catch(const pkg::UsageError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n(%s --help shows the commands)\n", kProgram, e.what(), kProgram);
        return 2;
    } catch(const pkg::Failure& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    } catch(const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
}
