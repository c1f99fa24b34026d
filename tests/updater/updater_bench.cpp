// The demo update's figures: the simulator installs the demo package (the
// inputs of tools/demo, built by vantree-pkg) and the benchmark weighs the
// device time it took against the physical lower bound of the work:
//   - the flash's erase and program time (what the flash model was busy),
//   - the line time of both SiWx917 images at the negotiated speed (ten
//     bits per byte of image, no protocol overhead),
//   - the card's data transfer time (the time the data took on the card's
//     data lines at the clock and bus width the firmware chose, without
//     commands, access and programming times),
//   - the bootloader's own installation time of both images (the model's,
//     from the end of each transfer to its result line), which no client
//     can shorten.
// Then where the rest goes, phase by phase from the log: the start, the
// flash stage against the flash's busy time, the check of the flash, for
// each SiWx917 image its CRC check, the reset and menu dialogue with the
// rate change, the transfer against the line time of the image as Kermit
// quotes it (the rest is turnarounds) and the installation; the cleanup
// of the previous resources, the unpack against the card's time, the
// check of the resources and the end.
// Also the heap's high-water mark, the simulator's speed (wall time per
// device second, device seconds per wall second), and the device time the
// integrity checks take: each SiWx917 image read against its CRC-32 before
// it is sent, and the unpacked resources read against the Manifest's sizes
// and MD5 sums. Figures only: nothing here passes or fails on speed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The speed the bootloader client asks for first.
constexpr double kLineBaud = 921600;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool sh(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

double number(const std::string& text, const std::string& pattern, int group = 1) {
    std::smatch m;
    if(!std::regex_search(text, m, std::regex(pattern))) return -1;
    return std::stod(m[group]);
}

// Device seconds from the log line matching `from` to the next one matching
// `to` (log lines start with the tick count in ms).
double span(const std::string& log, const std::string& from, const std::string& to);

// Line seconds of `path` at `baud` as the Kermit sender puts it on the
// line: control characters, DEL and the prefix itself quoted (two bytes).
double quoted_line_s(const fs::path& path, double baud) {
    const std::string data = slurp(path);
    double frames = 0;
    for(unsigned char b : data) frames += ((b & 0x60) == 0 || b == 127 || b == '#') ? 2 : 1;
    return frames * 10 / baud;
}

// Device seconds from the start of the log to the first line matching `to`.
double at(const std::string& log, const std::string& to) {
    std::smatch m;
    if(!std::regex_search(log, m, std::regex("\\n([0-9]+) [^\\n]*" + to))) return -1;
    return std::stod(m[1]) / 1000.0;
}

double span(const std::string& log, const std::string& from, const std::string& to) {
    std::smatch start, end;
    if(!std::regex_search(log, start, std::regex("\\n([0-9]+) [^\\n]*" + from))) return -1;
    const std::string rest = log.substr(size_t(start.position(0)));
    if(!std::regex_search(rest, end, std::regex("\\n([0-9]+) [^\\n]*" + to))) return -1;
    return (std::stod(end[1]) - std::stod(start[1])) / 1000.0;
}

void DemoUpdate(benchmark::State& state) {
    fs::path work = fs::temp_directory_path() / "updater_bench";
    fs::remove_all(work);
    fs::create_directories(work / "received");
    std::string w = work.string();
    if(!sh("python3 '" VANTREE_SOURCE_DIR "/tools/demo/make_demo_inputs.py' '" + w + "/in' > /dev/null") ||
       !sh("'" VANTREE_PKG_PATH "' build --out '" + w + "/pkg' --firmware '" + w +
           "/in/firmware_bank1.bin@0x08000000' --firmware '" + w + "/in/firmware_bank2.bin@0x08200000' --radio '" +
           w + "/in/radio.rps' --app '" + w + "/in/app.rps' --resources '" + w + "/in/resources' > /dev/null") ||
       !sh("'" VANTREE_PKG_PATH "' sd-image --out '" + w + "/card.img' --package '" + w + "/pkg' --old-resources '" +
           w + "/in/old_resources' > /dev/null")) {
        state.SkipWithError("the demo package could not be made");
        return;
    }

    for(auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int status = std::system(("'" VANTREE_SIM_PATH "' --sd '" + w + "/card.img' --flash '" + w +
                                  "/flash.bin' --siwx917-save '" + w + "/received' > '" + w + "/log.txt' 2> '" + w +
                                  "/sim.txt'")
                                     .c_str());
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        std::string sim = slurp(work / "sim.txt");
        if(status != 0 || sim.find("device reset") == std::string::npos) {
            state.SkipWithError(("the demo update did not complete: " + sim).c_str());
            break;
        }

        double device = number(sim, "after ([0-9.]+) s of device time");
        double heap_used = number(sim, "heap used at most ([0-9]+) of");
        double heap_total = number(sim, "heap used at most [0-9]+ of ([0-9]+) bytes");
        double flash_busy = number(sim, "flash busy ([0-9.]+) s");
        double image_bytes =
            (double)fs::file_size(work / "in" / "radio.rps") + (double)fs::file_size(work / "in" / "app.rps");
        double line = image_bytes * 10 / kLineBaud;
        double card = number(sim, "bytes of data in ([0-9.]+) s on the lines");
        double card_busy = number(sim, "card bus busy ([0-9.]+) s");
        std::string log = "\n" + slurp(work / "log.txt");
        const double nwp_install = span(log, "Stage 6, progress 0", "Install success");
        const double mcu_install = span(log, "Stage 8, progress 0", "Install success");
        const double install = nwp_install + mcu_install;
        double bound = flash_busy + line + card + install;
        double radio_check = span(log, "Starting 917 NWP update", "917 NWP image CRC-32 [0-9A-F]+ checked");
        double app_check = span(log, "Starting 917 FW update", "917 FW image CRC-32 [0-9A-F]+ checked");
        double resource_check = span(log, "Checking resources against", "Resources checked: ");
        double checks = radio_check + app_check + resource_check;

        state.counters["device_s"] = device;
        state.counters["lower_bound_s"] = bound;
        state.counters["flash_s"] = flash_busy;
        state.counters["line_s"] = line;
        state.counters["card_s"] = card;
        state.counters["card_bus_busy_s"] = card_busy;
        state.counters["device_per_bound"] = bound > 0 ? device / bound : 0;
        state.counters["heap_peak_KiB"] = heap_used / 1024;
        state.counters["heap_KiB"] = heap_total / 1024;
        state.counters["wall_s_per_device_s"] = device > 0 ? wall / device : 0;
        state.counters["device_s_per_wall_s"] = wall > 0 ? device / wall : 0;
        state.counters["image_checks_s"] = radio_check + app_check;
        state.counters["resource_check_s"] = resource_check;
        std::printf("demo update: %.2f s of device time against a lower bound of %.2f s (flash %.2f s, line %.2f s "
                    "at %.0f baud, card %.2f s, card bus busy %.2f s); heap peak %.0f of %.0f KiB; %.3f s of wall "
                    "time per device second (%.0f device seconds per wall second)\n",
                    device, bound, flash_busy, line, kLineBaud, card, card_busy, heap_used / 1024, heap_total / 1024,
                    wall / device, wall > 0 ? device / wall : 0);
        std::printf("the bound counts the bootloader's installations: %.2f s (radio stack %.2f s, application "
                    "%.2f s); the bound without them %.2f s\n",
                    install, nwp_install, mcu_install, bound - install);
        // Where the time goes.
        const double started = at(log, "Stage 3, progress 0");
        const double flash_stage = span(log, "Stage 3, progress 0", "Stage 4, progress 0");
        const double flash_check = span(log, "Stage 4, progress 0", "Stage 5, progress 0");
        struct Image {
            const char* name;
            const char* tag;
            const char* file;
            const char* install_stage;
        };
        const Image images[] = {{"radio stack", "917 NWP", "radio.rps", "Stage 6, progress 0"},
                                {"application", "917 FW", "app.rps", "Stage 8, progress 0"}};
        double dialogue_total = 0, turnaround_total = 0, quoting_total = 0;
        for(const Image& image : images) {
            const std::string from = std::string("Attempt 1/3 for ") + image.tag + " update";
            const size_t found = log.find(from);
            if(found == std::string::npos) continue;
            const std::string after = log.substr(log.rfind('\n', found));
            const double dialogue = span(after, from, "Kermit init");
            const double transfer = span(after, "Kermit init", "Kermit upload complete");
            const double plain = (double)fs::file_size(work / "in" / image.file) * 10 / kLineBaud;
            const double quoted = quoted_line_s(work / "in" / image.file, kLineBaud);
            dialogue_total += dialogue;
            turnaround_total += transfer - quoted;
            quoting_total += quoted - plain;
            std::printf("%s: reset, menu dialogue and rate change %.3f s; transfer %.3f s against %.3f s of "
                        "line time as quoted (%.3f s unquoted): quoting %.3f s, turnarounds %.3f s\n",
                        image.name, dialogue, transfer, quoted, plain, quoted - plain, transfer - quoted);
        }
        const double cleanup = span(log, "Stage 9, progress 0", "Stage 11, progress 0");
        const double unpack = span(log, "Stage 11, progress 0", "Checking resources against");
        const double end = device - at(log, "Stage 12, progress 100");
        std::printf("where the time goes: start %.3f s; flash stage %.3f s against %.3f s busy (%.3f s more); "
                    "flash check %.3f s; image CRC checks %.3f s; dialogues %.3f s; Kermit quoting %.3f s and "
                    "turnarounds %.3f s; cleanup %.3f s; unpack %.3f s against %.3f s of card data time in the "
                    "whole run (card bus busy %.3f s); resource check %.3f s; end %.3f s\n",
                    started, flash_stage, flash_busy, flash_stage - flash_busy, flash_check, radio_check + app_check,
                    dialogue_total, quoting_total, turnaround_total, cleanup, unpack, card, card_busy,
                    resource_check, end);
        state.counters["install_s"] = install;
        state.counters["unpack_s"] = unpack;
        state.counters["kermit_quoting_s"] = quoting_total;
        state.counters["goal_1_15_bound_s"] = 1.15 * bound;
        std::printf("integrity checks: %.3f s of the device time (SiWx917 images against their CRC-32 %.3f s + "
                    "%.3f s, resources against the Manifest %.3f s), %.1f %% of the update\n",
                    checks, radio_check, app_check, resource_check, device > 0 ? 100 * checks / device : 0);
    }
    fs::remove_all(work);
}

} // namespace

BENCHMARK(DemoUpdate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
