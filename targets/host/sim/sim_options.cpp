#include "targets/host/sim/sim_options.h"

#include "lib/kernel/port/host/kernel_host.h"
#include "targets/host/tarn_hal/tarn_hal_flash_host.h"
#include "targets/host/tarn_hal/tarn_hal_host_config.h"
#include "targets/host/tarn_hal/tarn_hal_power_host.h"
#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"
#include "targets/host/models/siwx917_model.h"
#include "targets/host/models/tarn_hal_serial_host.h"
#include "targets/host/models/bq25798_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/i2c_model.h"
#include "targets/host/models/ucpd_model.h"
#include "targets/host/models/led_matrix_model.h"
#include "targets/host/models/ssd1320_model.h"
#include "applications/services/back_display/back_display_i.h"
#include "applications/services/front_display/front_display_i.h"
#include "core/record.h"
#include "core/thread.h"
#include "core/mutex.h"
#include "targets/host/views/screens.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* USAGE =
    "usage: vantree-sim [options]\n"
    "  --time virtual|real   device time: virtual (default, deterministic) or the host's clock\n"
    "  --idle-exit SECONDS   end with status 1 once only the idle and timer tasks (and the\n"
    "                        power service's periodic work) have run for SECONDS of\n"
    "                        device time (default 60)\n"
    "  --boot-mode 0|1       boot mode in the backup registers (0 normal, 1 update)\n"
    "  --hw-target N         hardware target provisioned in the OTP data (0-255)\n"
    "  --debug               set the persistent Debug flag (log level Debug)\n"
    "  --sd IMAGE            card in the SD slot: a disk-image file of 512-byte blocks\n"
    "                        (without it the slot is empty)\n"
    "  --card KIND           what the --sd image is: sd (SD high capacity, the default),\n"
    "                        sd-uhs (the same with a UHS speed grade), sdsc (SD standard\n"
    "                        capacity), sdv1 (SD version 1.x), mmc (eMMC with high speed and\n"
    "                        DDR; byte-addressed up to 2 GiB), mmc-hs (eMMC, high speed only),\n"
    "                        mmc-legacy (eMMC at 26 MHz)\n"
    "  --sd-fault FAULT[@SECONDS]\n"
    "                        a fault of the card, once, armed from the start or after SECONDS\n"
    "                        of device time (up to 8 of them): no-card (pulled out),\n"
    "                        no-response:CMDn or no-response:ACMDn (that command goes\n"
    "                        unanswered), cmd-crc:CMDn (its response fails the CRC check),\n"
    "                        data-crc, read-crc, write-crc (the next block read or write fails\n"
    "                        its CRC), data-timeout (the next read's data never comes), busy\n"
    "                        (the next write keeps the card busy for ever; busy:CMDn after\n"
    "                        that command), locked (the card is password-locked)\n"
    "  --flash FILE          internal flash contents: FILE is created erased (4 MiB) when\n"
    "                        missing (without it the flash lives in memory for the run)\n"
    "  --siwx917 model|pty:PATH\n"
    "                        the SiWx917 co-processor on USART2: the built-in model of its\n"
    "                        bootloader (default) or an outside peer on the pseudo-terminal\n"
    "                        PATH (device time then never runs ahead of the host's)\n"
    "  --siwx917-failed-installs N\n"
    "                        the bootloader model reports the first N installations failed\n"
"  --siwx917-misbehave LIST\n"
    "                        the bootloader model misbehaves as the comma-separated LIST says:\n"
    "                        coalesced (each answer in one piece), no-gaps (no pause between its\n"
    "                        lines), echo (every menu key echoed), chatter (a progress line every\n"
    "                        40 ms without end), line-noise[=N] (one byte in N, default 50,\n"
    "                        arrives with a flipped bit or a framing error), silent-after=N (it\n"
    "                        gives N answers, then none)\n"
    "  --siwx917-save DIR    when the run ends, write every image the bootloader model received\n"
    "                        to DIR (made when missing) as <n>-<nwp|mcu>-<baud>-<installed|failed>.rps,\n"
    "                        numbered on after an earlier run's files there, which stay as they are\n"
    "  --raw-log             the log exactly as the device's UART sends it: colours and CRLF line\n"
    "                        ends (for tools that want the device's bytes); otherwise lines end in\n"
    "                        LF, and colours are kept only on a terminal without NO_COLOR set\n"
    "  --power-cut SECONDS   the power fails after SECONDS of device time: the run ends at\n"
    "                        once with status 4, the card and flash files as they are\n"
    "  --sd-fail-write-at SECONDS\n"
    "                        the card's first block write after SECONDS of device time fails\n"
    "  --usb none|typec:500|typec:1500|typec:3000|pd:SUPPLIES[,rev2]\n"
    "                        the USB-C source on the cable (default none): a plain Type-C\n"
    "                        source advertising 500, 1500 or 3000 mA, or a USB PD source\n"
    "                        (3 A Type-C advertisement) with the listed supplies, fixed\n"
    "                        as 5V3A, 9V2.25A..., programmable as pps:3.3-11V3A, the first\n"
    "                        one at 5 V; rev2 makes it a PD 2.0 source (default 3.0)\n"
    "  --usb-toggle-at SECONDS[,SECONDS...]\n"
    "                        the cable is pulled out at the first time (device seconds),\n"
    "                        plugged back at the second, and so on\n"
    "  --usb-fault discard|ignore-requests\n"
    "                        discard: every message the device sends finds the line busy\n"
    "                        and is discarded; ignore-requests: the PD source never\n"
    "                        answers a Request (and resets the device after 27 ms)\n"
    "  --battery PERCENT|absent\n"
    "                        the battery's charge, 0-100 (default 80), or no battery\n"
    "  --screens DIR         write every picture the panels show into DIR as PNG files, named\n"
    "                        by display and device time: native size and an \"as seen\" rendering\n"
    "                        (<display>-<seconds>.<microseconds>[-seen].png)\n"
    "  --light LEVEL         the light-sensor level both displays get once they run (0-10 and\n"
    "                        above; it counts while their brightness setting is automatic)\n"
    "  --brightness PERCENT|auto\n"
    "                        stores this brightness setting through both display services once\n"
    "                        they run (0-100, or auto: from the light level)\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 the firmware reset the device, 1 it sat idle (--idle-exit), 2 bad\n"
    "command line, 3 it crashed (crash report on the log), 4 power cut (--power-cut).\n";

// The displays' light level and brightness setting from the command line,
// handed to the services by a thread of the simulator's own once they are
// up, the way a light sensor and a settings screen would.
int panel_light_level = -1;
int panel_brightness = -1;

int32_t panel_settings_thread(void* context) {
    (void)context;
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(tarn_record_open(RECORD_FRONT_DISPLAY));
    BackDisplaySrv* back = static_cast<BackDisplaySrv*>(tarn_record_open(RECORD_BACK_DISPLAY));
    if(panel_brightness >= 0) {
        front_display_set_brightness(front, (uint8_t)panel_brightness);
        back_display_set_brightness(back, (uint8_t)panel_brightness);
    }
    if(panel_light_level >= 0) {
        FrontDisplayMessage msg = {};
        msg.type = FrontDisplayMessageTypeLightSensor;
        msg.sensor_level = (uint32_t)panel_light_level;
        tarn_message_queue_put(front->message_queue, &msg, TarnWaitForever);
        tarn_mutex_acquire(back->property_mutex, TarnWaitForever);
        back->sensor_contrast = back_display_contrast_from_level((uint32_t)panel_light_level);
        tarn_mutex_release(back->property_mutex);
        tarn_event_loop_set_custom_event(back->event_loop, BackDisplayEventLightLevelUpdate);
    }
    tarn_record_close(RECORD_BACK_DISPLAY);
    tarn_record_close(RECORD_FRONT_DISPLAY);
    return 0;
}

// Exit status of a run that stayed idle too long.
constexpr int SIM_IDLE_EXIT_STATUS = 1;
// Exit status of a run whose power was cut.
constexpr int SIM_POWER_CUT_EXIT_STATUS = 4;

uint64_t idle_exit_ns = 0;
const char* siwx917_save_dir = nullptr;
size_t siwx917_save_first = 1; // the number of this run's first saved image

// The log's far end: standard output, as the device's UART bytes or made
// for reading (ANSI colours dropped off a terminal or under NO_COLOR, CRLF
// line ends as LF). The state carries over between calls, so an escape
// sequence or line end split across writes is handled the same.
class LogOutput : public TarnHalSerialHostPeer {
public:
    void configure(bool colour, bool crlf) {
        colour_ = colour;
        crlf_ = crlf;
    }
    void serial_receive(const uint8_t* data, size_t size, uint32_t baud) override {
        (void)baud;
        std::string out;
        out.reserve(size);
        for(size_t i = 0; i < size; i++) put(data[i], &out);
        write_all(out);
    }
    bool serial_immediate() const override {
        return true;
    }

private:
    void put(uint8_t c, std::string* out) {
        if(in_escape_) {
            // CSI: ESC '[' parameters, then one final byte from '@' to '~'.
            if(c >= 0x40 && c <= 0x7E && !(escape_length_ == 0 && c == '[')) in_escape_ = false;
            escape_length_++;
            return;
        }
        if(held_cr_) {
            held_cr_ = false;
            if(c != '\n') out->push_back('\r');
        }
        if(c == 0x1B && !colour_) {
            in_escape_ = true;
            escape_length_ = 0;
            return;
        }
        if(c == '\r' && !crlf_) {
            held_cr_ = true;
            return;
        }
        out->push_back(char(c));
    }
    static void write_all(const std::string& text) {
        const char* data = text.data();
        size_t size = text.size();
        while(size > 0) {
            ssize_t written = write(STDOUT_FILENO, data, size);
            if(written < 0) {
                if(errno == EINTR) continue;
                return; // nobody reads the log any more: drop it
            }
            data += written;
            size -= (size_t)written;
        }
    }

    bool colour_ = true;
    bool crlf_ = true;
    bool in_escape_ = false;
    size_t escape_length_ = 0;
    bool held_cr_ = false;
};

LogOutput log_output;

// The highest <n> of the "<n>-....rps" files already in `dir`.
size_t highest_saved(const char* dir) {
    size_t highest = 0;
    DIR* d = opendir(dir);
    if(!d) return 0;
    while(struct dirent* e = readdir(d)) {
        char* end = nullptr;
        unsigned long n = std::strtoul(e->d_name, &end, 10);
        const size_t length = std::strlen(e->d_name);
        if(end != e->d_name && *end == '-' && length > 4 && std::strcmp(e->d_name + length - 4, ".rps") == 0 &&
           n > highest) {
            highest = n;
        }
    }
    closedir(d);
    return highest;
}

// Makes `dir` and the folders above it.
bool make_folders(const std::string& dir) {
    for(size_t at = 1; at <= dir.size(); at++) {
        if(at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if(mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the images the bootloader model received, for whoever checks the
// run afterwards. Runs as the process ends; failures are only reported.
void save_siwx917_images() {
    if(!siwx917_save_dir) return;
    Siwx917ModelStats stats = siwx917_model::stats();
    for(size_t i = 0; i < stats.images.size(); i++) {
        const Siwx917ModelImage& image = stats.images[i];
        std::string path = std::string(siwx917_save_dir) + "/" + std::to_string(siwx917_save_first + i) + "-" +
                           (image.stack ? "nwp" : "mcu") + "-" + std::to_string(image.baud) + "-" +
                           (image.installed ? "installed" : "failed") + ".rps";
        // Never over a file that is already there.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if(!file || std::fwrite(image.data.data(), 1, image.data.size(), file) != image.data.size()) {
            std::fprintf(stderr, "vantree-sim: cannot write '%s'%s\n", path.c_str(),
                         fd < 0 && errno == EEXIST ? " (it exists, left as it is)" : "");
        }
        if(file) {
            std::fclose(file);
        } else if(fd >= 0) {
            close(fd);
        }
    }
}

// The charger and the battery on the board, and the USB source on the
// cable (constructed here, where the simulator uses them).
Bq25798Model& charger() {
    static Bq25798Model* model = new Bq25798Model();
    return *model;
}

UsbPdSourceModel& usb_source() {
    static UsbPdSourceModel* model = new UsbPdSourceModel();
    return *model;
}

UsbPdSourceConfig usb_config;
std::vector<double> usb_toggle_seconds;
size_t usb_toggle_next = 0;

void usb_toggle(void* context) {
    (void)context;
    if(usb_toggle_next % 2 == 0) {
        usb_source().unplug();
    } else {
        usb_source().plug(usb_config);
    }
    usb_toggle_next++;
}

// What the flash and the card did in the run, for whoever weighs its
// device time against the work done.
void print_model_figures() {
    TarnHalFlashHostStats flash;
    tarn_hal_flash_host_get_stats(&flash);
    TarnHalSdmmcHostStats card;
    tarn_hal_sdmmc_host_get_stats(&card);
    std::fprintf(stderr,
                 "vantree-sim: flash busy %.3f s (%llu page erases, %llu bursts, %llu quad-words); card %llu blocks "
                 "read in %llu transfers, %llu blocks written in %llu transfers\n",
                 (double)flash.busy_ns / 1e9, (unsigned long long)flash.erases, (unsigned long long)flash.bursts,
                 (unsigned long long)flash.quad_words, (unsigned long long)card.read_blocks,
                 (unsigned long long)card.read_operations, (unsigned long long)card.write_blocks,
                 (unsigned long long)card.write_operations);
    std::fprintf(stderr,
                 "vantree-sim: card bus busy %.3f s (%llu commands; %llu bytes of data in %.3f s on the lines); "
                 "card clock %.3f MHz, %u-bit bus%s\n",
                 (double)card.bus_busy_ns / 1e9, (unsigned long long)card.commands,
                 (unsigned long long)card.data_bytes, (double)card.data_ns / 1e9, card.card_clock_hz / 1e6,
                 (unsigned)card.bus_width, card.ddr ? " DDR" : "");
    std::fprintf(stderr, "vantree-sim: charger input limit %u mA, battery %.1f %%, VBUS %u mV\n",
                 (unsigned)charger().input_current_limit_ma(), charger().battery.percent(),
                 (unsigned)usb_source().vbus_mv);
    uint32_t requests = 0, rejects = 0, not_supported = 0;
    for(const UsbPdSourceMessage& m : usb_source().received) {
        if(m.data() && m.type() == 2) requests++;
        if(!m.data() && m.type() == 4) rejects++;
        if(!m.data() && m.type() == 16) not_supported++;
    }
    std::fprintf(stderr,
                 "vantree-sim: USB source received %u Request, %u Reject, %u Not_Supported; Hard Resets %u sent, "
                 "%u received\n",
                 (unsigned)requests, (unsigned)rejects, (unsigned)not_supported,
                 (unsigned)usb_source().hard_resets_sent, (unsigned)usb_source().hard_resets_received);
}

// Last look at the models as the device resets.
void on_device_reset() {
    print_model_figures();
    save_siwx917_images();
}

// The simulator ends in one of these ways; each leaves the files as they
// are and keeps destructors from running under the parked firmware threads.
[[noreturn]] void end_run(int status) {
    print_model_figures();
    save_siwx917_images();
    std::fflush(stderr);
    _exit(status);
}

void power_cut(void* context) {
    (void)context;
    std::fflush(stdout);
    std::fprintf(stderr, "vantree-sim: power cut after %.3f s of device time\n", (double)kernel_host_now_ns() / 1e9);
    end_run(SIM_POWER_CUT_EXIT_STATUS);
}

void sd_fail_write(void* context) {
    (void)context;
    tarn_hal_sdmmc_host_fail_write(1);
}

// A card fault of the command line, armed now or at its time.
struct TimedFault {
    bool pull = false;
    bool locked = false;
    TarnHalSdmmcHostFault fault = {};
};
TimedFault timed_faults[SimOptions::kMaxSdFaults];

void arm_fault(void* context) {
    const TimedFault* f = static_cast<const TimedFault*>(context);
    if(f->pull) {
        tarn_hal_sdmmc_host_remove();
    } else if(f->locked) {
        tarn_hal_sdmmc_host_set_locked(true);
    } else {
        tarn_hal_sdmmc_host_add_fault(&f->fault);
    }
}

bool parse_seconds(const char* text, double* value);

// FAULT[@SECONDS]; `seconds` 0 when armed from the start.
bool parse_sd_fault(const char* text, TimedFault* fault, double* seconds) {
    if(!text || !*text) return false;
    std::string spec = text;
    *seconds = 0;
    const size_t at = spec.find('@');
    if(at != std::string::npos) {
        if(!parse_seconds(spec.c_str() + at + 1, seconds)) return false;
        spec.resize(at);
    }
    *fault = TimedFault{};
    if(spec == "no-card") {
        fault->pull = true;
        return true;
    }
    return tarn_hal_sdmmc_host_parse_fault(spec.c_str(), &fault->fault, &fault->locked);
}

bool parse_long(const char* text, long min, long max, long* value) {
    if(!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if(errno || *end || v < min || v > max) return false;
    *value = v;
    return true;
}

// "5V3A", "9V2.25A": a fixed supply.
bool parse_fixed(const std::string& item, UsbPdSourceSupply* supply) {
    double volts = 0, amps = 0;
    char v = 0, a = 0;
    int used = 0;
    if(std::sscanf(item.c_str(), "%lf%c%lf%c%n", &volts, &v, &amps, &a, &used) != 4 || used != (int)item.size() ||
       v != 'V' || a != 'A') {
        return false;
    }
    if(volts < 5 || volts > 20 || amps <= 0 || amps > 5) return false;
    supply->programmable = false;
    supply->min_mv = supply->max_mv = (uint32_t)std::lround(volts * 1000);
    supply->max_ma = (uint32_t)std::lround(amps * 1000);
    return true;
}

// "pps:3.3-11V3A": a programmable supply.
bool parse_pps(const std::string& item, UsbPdSourceSupply* supply) {
    double min_v = 0, max_v = 0, amps = 0;
    char v = 0, a = 0;
    int used = 0;
    if(std::sscanf(item.c_str(), "pps:%lf-%lf%c%lf%c%n", &min_v, &max_v, &v, &amps, &a, &used) != 5 ||
       used != (int)item.size() || v != 'V' || a != 'A') {
        return false;
    }
    if(min_v < 3 || max_v > 21 || min_v > max_v || amps <= 0 || amps > 5) return false;
    supply->programmable = true;
    supply->min_mv = (uint32_t)std::lround(min_v * 1000);
    supply->max_mv = (uint32_t)std::lround(max_v * 1000);
    supply->max_ma = (uint32_t)std::lround(amps * 1000);
    return true;
}

bool parse_usb(const char* text, SimOptions* options) {
    if(!text) return false;
    const std::string value = text;
    UsbPdSourceConfig config;
    if(value == "none") {
        options->usb = false;
        return true;
    }
    if(value == "typec:500" || value == "typec:1500" || value == "typec:3000") {
        config.typec_level = value == "typec:500" ? 1 : value == "typec:1500" ? 2 : 3;
        options->usb = true;
        options->usb_source = config;
        return true;
    }
    if(value.rfind("pd:", 0) != 0) return false;
    config.pd = true;
    config.typec_level = 3;
    size_t start = 3;
    while(start <= value.size()) {
        size_t end = value.find(',', start);
        if(end == std::string::npos) end = value.size();
        const std::string item = value.substr(start, end - start);
        UsbPdSourceSupply supply;
        if(item == "rev2") {
            config.revision = 1;
        } else if(config.revision == 2 && parse_fixed(item, &supply)) {
            config.supplies.push_back(supply);
        } else if(config.revision == 2 && parse_pps(item, &supply)) {
            config.supplies.push_back(supply);
        } else {
            return false;
        }
        start = end + 1;
    }
    // The first supply is the 5 V fixed one; at most seven; a 2.0 source
    // has no programmable supplies.
    if(config.supplies.empty() || config.supplies.size() > 7 || config.supplies[0].programmable ||
       config.supplies[0].max_mv != 5000) {
        return false;
    }
    for(const UsbPdSourceSupply& s : config.supplies) {
        if(config.revision == 1 && s.programmable) return false;
    }
    options->usb = true;
    options->usb_source = config;
    return true;
}

// The bootloader model's misbehaviour from its comma-separated list.
bool parse_misbehaviour(const char* list, Siwx917ModelConfig* config) {
    std::string rest = list;
    if(rest.empty()) return false;
    size_t start = 0;
    while(start <= rest.size()) {
        size_t comma = rest.find(',', start);
        if(comma == std::string::npos) comma = rest.size();
        const std::string item = rest.substr(start, comma - start);
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        long number = 0;
        const bool has_number = eq != std::string::npos;
        if(has_number && !parse_long(item.c_str() + eq + 1, 1, 1000000, &number)) return false;
        if(name == "coalesced" && !has_number) {
            config->coalesced = true;
        } else if(name == "no-gaps" && !has_number) {
            config->no_gaps = true;
        } else if(name == "echo" && !has_number) {
            config->echo = true;
        } else if(name == "chatter" && !has_number) {
            config->endless_chatter = true;
        } else if(name == "line-noise") {
            config->line_noise = has_number ? (uint32_t)number : 50;
        } else if(name == "silent-after" && has_number) {
            config->answers_before_silence = (uint32_t)number;
        } else {
            return false;
        }
        start = comma + 1;
    }
    return true;
}


bool parse_seconds(const char* text, double* value) {
    if(!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    // At most a day of device time: keeps the nanosecond count far from overflow.
    if(errno || *end || !std::isfinite(v) || v <= 0 || v > 86400) return false;
    *value = v;
    return true;
}

// Looks at how long the system has been idle, and either ends the run or
// comes back when the idle time could first reach the limit. Runs in
// interrupt context; also keeps virtual time moving when every task waits
// for ever.
void idle_exit_check(void* context) {
    (void)context;
    uint64_t idle = kernel_host_idle_ns();
    if(idle >= idle_exit_ns) {
        // The firmware never ends by itself: the device would sit there, so
        // the simulator leaves. Its threads stay parked in the kernel; no
        // destructor must run under them, and the log port is unbuffered.
        std::fprintf(stderr, "vantree-sim: nothing but the idle and timer tasks ran for %.3f s, run ended\n",
                     (double)idle_exit_ns / 1e9);
        end_run(SIM_IDLE_EXIT_STATUS);
    }
    kernel_host_event_schedule_in(idle_exit_ns - idle, idle_exit_check, nullptr);
}

} // namespace

SimOptionsResult sim_options_parse(int argc, char** argv, SimOptions* options, FILE* out, FILE* err) {
    *options = SimOptions{};
    for(int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long number = 0;

        if(std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(USAGE, out);
            return SimOptionsResult::Help;
        } else if(std::strcmp(arg, "--debug") == 0) {
            options->debug = true;
            continue;
        } else if(std::strcmp(arg, "--raw-log") == 0) {
            options->raw_log = true;
            continue;
        } else if(std::strcmp(arg, "--time") == 0) {
            if(value && std::strcmp(value, "virtual") == 0) {
                options->real_time = false;
            } else if(value && std::strcmp(value, "real") == 0) {
                options->real_time = true;
            } else {
                std::fprintf(err, "vantree-sim: --time needs 'virtual' or 'real'\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--sd") == 0) {
            if(!value || !*value) {
                std::fprintf(err, "vantree-sim: --sd needs a disk-image file\n");
                return SimOptionsResult::Error;
            }
            options->sd_image = value;
        } else if(std::strcmp(arg, "--card") == 0) {
            TarnHalSdmmcHostCardKind kind;
            if(!tarn_hal_sdmmc_host_parse_kind(value, &kind)) {
                std::fprintf(err,
                             "vantree-sim: --card needs sd, sd-uhs, sdsc, sdv1, mmc, mmc-hs or mmc-legacy\n");
                return SimOptionsResult::Error;
            }
            options->card_kind = value;
        } else if(std::strcmp(arg, "--sd-fault") == 0) {
            TimedFault fault;
            double seconds = 0;
            if(!parse_sd_fault(value, &fault, &seconds)) {
                std::fprintf(err, "vantree-sim: --sd-fault needs a fault (see --help), optionally @SECONDS\n");
                return SimOptionsResult::Error;
            }
            if(options->sd_fault_count == SimOptions::kMaxSdFaults) {
                std::fprintf(err, "vantree-sim: at most %d --sd-fault options\n", SimOptions::kMaxSdFaults);
                return SimOptionsResult::Error;
            }
            options->sd_faults[options->sd_fault_count++] = value;
        } else if(std::strcmp(arg, "--flash") == 0) {
            if(!value || !*value) {
                std::fprintf(err, "vantree-sim: --flash needs a file\n");
                return SimOptionsResult::Error;
            }
            options->flash_file = value;
        } else if(std::strcmp(arg, "--siwx917") == 0) {
            if(value && std::strcmp(value, "model") == 0) {
                options->siwx917_pty = nullptr;
            } else if(value && std::strncmp(value, "pty:", 4) == 0 && value[4]) {
                options->siwx917_pty = value + 4;
            } else {
                std::fprintf(err, "vantree-sim: --siwx917 needs 'model' or 'pty:PATH'\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--idle-exit") == 0) {
            if(!parse_seconds(value, &options->idle_exit_seconds)) {
                std::fprintf(err, "vantree-sim: --idle-exit needs a number of seconds above 0 (at most 86400)\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--siwx917-failed-installs") == 0) {
            if(!parse_long(value, 0, 1000, &number)) {
                std::fprintf(err, "vantree-sim: --siwx917-failed-installs needs a number from 0 to 1000\n");
                return SimOptionsResult::Error;
            }
            options->siwx917_failed_installs = (int)number;
        } else if(std::strcmp(arg, "--siwx917-misbehave") == 0) {
            Siwx917ModelConfig check;
            if(!value || !parse_misbehaviour(value, &check)) {
                std::fprintf(err, "vantree-sim: --siwx917-misbehave needs a comma-separated list of coalesced, "
                                  "no-gaps, echo, chatter, line-noise[=N], silent-after=N\n");
                return SimOptionsResult::Error;
            }
            options->siwx917_misbehave = value;
        } else if(std::strcmp(arg, "--siwx917-save") == 0) {
            if(!value || !*value) {
                std::fprintf(err, "vantree-sim: --siwx917-save needs a folder\n");
                return SimOptionsResult::Error;
            }
            options->siwx917_save_dir = value;
        } else if(std::strcmp(arg, "--screens") == 0) {
            if(!value || !*value) {
                std::fprintf(err, "vantree-sim: --screens needs a folder\n");
                return SimOptionsResult::Error;
            }
            options->screens_dir = value;
        } else if(std::strcmp(arg, "--light") == 0) {
            char* end = nullptr;
            const long level = value ? std::strtol(value, &end, 10) : -1;
            if(!value || !*value || *end || level < 0 || level > 1000000) {
                std::fprintf(err, "vantree-sim: --light needs a level from 0 up\n");
                return SimOptionsResult::Error;
            }
            options->light_level = (int)level;
        } else if(std::strcmp(arg, "--brightness") == 0) {
            char* end = nullptr;
            const long percent = value && std::strcmp(value, "auto") != 0 ? std::strtol(value, &end, 10) : 255;
            if(!value || !*value || (end && *end) || (percent > 100 && percent != 255) || percent < 0) {
                std::fprintf(err, "vantree-sim: --brightness needs a percentage from 0 to 100, or auto\n");
                return SimOptionsResult::Error;
            }
            options->brightness = (int)percent;
        } else if(std::strcmp(arg, "--power-cut") == 0) {
            if(!parse_seconds(value, &options->power_cut_seconds)) {
                std::fprintf(err, "vantree-sim: --power-cut needs a number of seconds above 0 (at most 86400)\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--sd-fail-write-at") == 0) {
            if(!parse_seconds(value, &options->sd_fail_write_seconds)) {
                std::fprintf(err, "vantree-sim: --sd-fail-write-at needs a number of seconds above 0 (at most 86400)\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--usb") == 0) {
            if(!parse_usb(value, options)) {
                std::fprintf(err,
                             "vantree-sim: --usb needs 'none', 'typec:500', 'typec:1500', 'typec:3000' or "
                             "'pd:' with supplies such as 5V3A,9V3A,pps:3.3-11V3A (the first 5 V fixed, at most "
                             "seven) and optionally rev2 (no pps then)\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--usb-toggle-at") == 0) {
            options->usb_toggle_seconds.clear();
            std::string list = value ? value : "";
            size_t start = 0;
            bool ok = !list.empty();
            while(ok && start <= list.size()) {
                size_t end = list.find(',', start);
                if(end == std::string::npos) end = list.size();
                double seconds = 0;
                const std::string item = list.substr(start, end - start);
                ok = parse_seconds(item.c_str(), &seconds) &&
                     (options->usb_toggle_seconds.empty() || seconds > options->usb_toggle_seconds.back());
                if(ok) options->usb_toggle_seconds.push_back(seconds);
                start = end + 1;
            }
            if(!ok) {
                std::fprintf(err, "vantree-sim: --usb-toggle-at needs increasing seconds above 0 (at most 86400), "
                                  "separated by commas\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--usb-fault") == 0) {
            if(value && std::strcmp(value, "discard") == 0) {
                options->usb_discard = true;
            } else if(value && std::strcmp(value, "ignore-requests") == 0) {
                options->usb_ignore_requests = true;
            } else {
                std::fprintf(err, "vantree-sim: --usb-fault needs 'discard' or 'ignore-requests'\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--battery") == 0) {
            if(value && std::strcmp(value, "absent") == 0) {
                options->battery_percent = -1;
            } else if(parse_long(value, 0, 100, &number)) {
                options->battery_percent = (int)number;
            } else {
                std::fprintf(err, "vantree-sim: --battery needs a charge from 0 to 100 (percent) or 'absent'\n");
                return SimOptionsResult::Error;
            }
        } else if(std::strcmp(arg, "--boot-mode") == 0) {
            if(!parse_long(value, 0, 1, &number)) {
                std::fprintf(err, "vantree-sim: --boot-mode needs 0 (normal) or 1 (update)\n");
                return SimOptionsResult::Error;
            }
            options->boot_mode = (int)number;
        } else if(std::strcmp(arg, "--hw-target") == 0) {
            if(!parse_long(value, 0, 255, &number)) {
                std::fprintf(err, "vantree-sim: --hw-target needs a number from 0 to 255\n");
                return SimOptionsResult::Error;
            }
            options->hw_target = (int)number;
        } else {
            std::fprintf(err, "vantree-sim: unknown option '%s'\n%s", arg, USAGE);
            return SimOptionsResult::Error;
        }
        i++; // the option's value
    }
    return SimOptionsResult::Run;
}

bool sim_options_apply(const SimOptions& options, FILE* err) {
    TarnHalSdmmcHostCardKind kind = TarnHalSdmmcHostCardSd;
    tarn_hal_sdmmc_host_parse_kind(options.card_kind, &kind);
    if(options.sd_image && !tarn_hal_sdmmc_host_insert_kind(options.sd_image, kind)) {
        std::fprintf(err,
                     "vantree-sim: cannot use '%s' as the card (a readable and writable file of whole 512-byte "
                     "blocks, of a size a card of kind '%s' can have, is needed)\n",
                     options.sd_image, options.card_kind);
        return false;
    }
    for(int i = 0; i < options.sd_fault_count; i++) {
        double seconds = 0;
        parse_sd_fault(options.sd_faults[i], &timed_faults[i], &seconds);
        if(seconds > 0) {
            kernel_host_event_schedule_in((uint64_t)std::llround(seconds * 1e9), arm_fault, &timed_faults[i]);
        } else {
            arm_fault(&timed_faults[i]);
        }
    }
    if(options.flash_file && !tarn_hal_flash_host_attach_file(options.flash_file)) {
        std::fprintf(
            err,
            "vantree-sim: cannot use '%s' as the flash (a readable and writable file of whole 16 KiB, at most 4 MiB, is needed)\n",
            options.flash_file);
        return false;
    }
    if(options.siwx917_pty) {
        if(!siwx917_model::attach_pty(options.siwx917_pty)) {
            std::fprintf(err, "vantree-sim: cannot open '%s' as the SiWx917's line\n", options.siwx917_pty);
            return false;
        }
    } else {
        Siwx917ModelConfig model;
        model.failed_installs = (uint32_t)options.siwx917_failed_installs;
        if(options.siwx917_misbehave) parse_misbehaviour(options.siwx917_misbehave, &model);
        siwx917_model::attach(model);
    }
    if(options.siwx917_save_dir) {
        if(!make_folders(options.siwx917_save_dir) || access(options.siwx917_save_dir, W_OK) != 0) {
            std::fprintf(err, "vantree-sim: cannot write into '%s'\n", options.siwx917_save_dir);
            return false;
        }
        siwx917_save_dir = options.siwx917_save_dir;
        siwx917_save_first = highest_saved(siwx917_save_dir) + 1;
    }
    const char* no_color = std::getenv("NO_COLOR");
    log_output.configure(options.raw_log || (isatty(STDOUT_FILENO) && !(no_color && *no_color)), options.raw_log);
    tarn_hal_serial_host_attach(TarnHalSerialIdUsart6, &log_output);
    // The charger on I2C1 with its INT line (the board's pull-up), the
    // battery, and whatever the cable brings.
    gpio_model_set_external_pull(gpio_model_pin('C', 6), GpioModelPull::Up);
    i2c_model_attach_target(&charger());
    charger().battery.present = options.battery_percent >= 0;
    if(options.battery_percent >= 0) charger().battery.set_percent(options.battery_percent);
    usb_source().on_vbus = [](uint32_t mv, uint32_t ma) { charger().set_input(mv, ma); };
    usb_config = options.usb_source;
    usb_config.ignore_requests = options.usb_ignore_requests;
    if(options.usb_discard) ucpd_model_discard_transmissions(UINT32_MAX);
    if(options.usb) {
        usb_source().plug(usb_config);
        usb_toggle_seconds = options.usb_toggle_seconds;
        for(double seconds : usb_toggle_seconds) {
            kernel_host_event_schedule_in((uint64_t)std::llround(seconds * 1e9), usb_toggle, nullptr);
        }
    }
    // The power service reads the charger every second: that alone does
    // not keep a run from counting as idle.
    kernel_host_add_idle_task_name("PowerSrv");
    if(options.screens_dir && !screens_set_dir(options.screens_dir)) {
        std::fprintf(err, "vantree-sim: cannot write into '%s'\n", options.screens_dir);
        return false;
    }
    // The back panel runs from power-on; its service wakes on every frame of
    // it, which is not the device doing anything.
    ssd1320_model::attach();
    kernel_host_add_idle_task_name("BackDisplaySrv");
    // The GUI runs the graphics library's timers every 8 ms and its render
    // thread draws what they changed (a spinner turning): a screen that
    // stays as it is, even animated, is not the device doing anything.
    kernel_host_add_idle_task_name("Gui");
    kernel_host_add_idle_task_name("swdraw");
    if(screens_enabled()) screens_back_panel_attach();
    led_matrix_model::attach();
    if(screens_enabled()) screens_front_panel_attach();
    panel_light_level = options.light_level;
    panel_brightness = options.brightness;
    if(panel_light_level >= 0 || panel_brightness >= 0) {
        tarn_thread_start(tarn_thread_alloc_ex("SimPanels", 2048, panel_settings_thread, nullptr));
    }
    tarn_hal_power_host_set_reset_hook(on_device_reset);
    if(options.power_cut_seconds > 0) {
        kernel_host_event_schedule_in((uint64_t)std::llround(options.power_cut_seconds * 1e9), power_cut, nullptr);
    }
    if(options.sd_fail_write_seconds > 0) {
        kernel_host_event_schedule_in((uint64_t)std::llround(options.sd_fail_write_seconds * 1e9), sd_fail_write, nullptr);
    }
    kernel_host_set_time_mode(options.real_time ? KernelHostTimeReal : KernelHostTimeVirtual);
    if(options.boot_mode >= 0) {
        tarn_hal_host_config_set_boot_mode((TarnHalNvmBootMode)options.boot_mode);
    }
    if(options.hw_target >= 0) {
        tarn_hal_host_config_set_hw_target((uint8_t)options.hw_target);
    }
    if(options.debug) {
        tarn_hal_host_config_set_debug(true);
    }
    if(options.idle_exit_seconds > 0) {
        idle_exit_ns = (uint64_t)std::llround(options.idle_exit_seconds * 1e9);
        kernel_host_event_schedule_in(idle_exit_ns, idle_exit_check, nullptr);
    }
    return true;
}
