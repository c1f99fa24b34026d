#include "targets/host/sim/sim_options.h"

#include "lib/kernel/port/host/kernel_host.h"
#include "targets/host/tarn_hal/tarn_hal_flash_host.h"
#include "targets/host/tarn_hal/tarn_hal_host_config.h"
#include "targets/host/tarn_hal/tarn_hal_power_host.h"
#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"
#include "targets/host/tarn_hal/siwx917_model.h"
#include "targets/host/models/ssd1320_model.h"
#include "targets/host/views/screens.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* USAGE =
    "usage: vantree-sim [options]\n"
    "  --time virtual|real   device time: virtual (default, deterministic) or the host's clock\n"
    "  --idle-exit SECONDS   end with status 1 once only the idle and timer tasks have run\n"
    "                        for SECONDS of device time (default 60)\n"
    "  --boot-mode 0|1       boot mode in the backup registers (0 normal, 1 update)\n"
    "  --hw-target N         hardware target provisioned in the OTP data (0-255)\n"
    "  --debug               set the persistent Debug flag (log level Debug)\n"
    "  --sd IMAGE            card in the SD slot: a disk-image file of 512-byte blocks\n"
    "                        (without it the slot is empty)\n"
    "  --flash FILE          internal flash contents: FILE is created erased (4 MiB) when\n"
    "                        missing (without it the flash lives in memory for the run)\n"
    "  --siwx917 model|pty:PATH\n"
    "                        the SiWx917 co-processor on USART2: the built-in model of its\n"
    "                        bootloader (default) or an outside peer on the pseudo-terminal\n"
    "                        PATH (device time then never runs ahead of the host's)\n"
    "  --siwx917-failed-installs N\n"
    "                        the bootloader model reports the first N installations failed\n"
    "  --siwx917-save DIR    when the run ends, write every image the bootloader model received\n"
    "                        to DIR as <n>-<nwp|mcu>-<baud>-<installed|failed>.rps\n"
    "  --power-cut SECONDS   the power fails after SECONDS of device time: the run ends at\n"
    "                        once with status 4, the card and flash files as they are\n"
    "  --sd-fail-write-at SECONDS\n"
    "                        the card's first block write after SECONDS of device time fails\n"
    "  --screens DIR         write every picture the panels show into DIR as PNG files, named\n"
    "                        by display and device time: native size and an \"as seen\" rendering\n"
    "                        (<display>-<seconds>.<microseconds>[-seen].png)\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 the firmware reset the device, 1 it sat idle (--idle-exit), 2 bad\n"
    "command line, 3 it crashed (crash report on the log), 4 power cut (--power-cut).\n";

// Exit status of a run that stayed idle too long.
constexpr int SIM_IDLE_EXIT_STATUS = 1;
// Exit status of a run whose power was cut.
constexpr int SIM_POWER_CUT_EXIT_STATUS = 4;

uint64_t idle_exit_ns = 0;
const char* siwx917_save_dir = nullptr;

// Writes the images the bootloader model received, for whoever checks the
// run afterwards. Runs as the process ends; failures are only reported.
void save_siwx917_images() {
    if(!siwx917_save_dir) return;
    Siwx917ModelStats stats = siwx917_model::stats();
    for(size_t i = 0; i < stats.images.size(); i++) {
        const Siwx917ModelImage& image = stats.images[i];
        std::string path = std::string(siwx917_save_dir) + "/" + std::to_string(i + 1) + "-" +
                           (image.stack ? "nwp" : "mcu") + "-" + std::to_string(image.baud) + "-" +
                           (image.installed ? "installed" : "failed") + ".rps";
        FILE* file = std::fopen(path.c_str(), "wb");
        if(!file || std::fwrite(image.data.data(), 1, image.data.size(), file) != image.data.size()) {
            std::fprintf(stderr, "vantree-sim: cannot write '%s'\n", path.c_str());
        }
        if(file) std::fclose(file);
    }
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

bool parse_long(const char* text, long min, long max, long* value) {
    if(!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if(errno || *end || v < min || v > max) return false;
    *value = v;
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
    if(options.sd_image && !tarn_hal_sdmmc_host_insert(options.sd_image)) {
        std::fprintf(
            err,
            "vantree-sim: cannot use '%s' as the SD card (a readable and writable file of whole 512-byte blocks is needed)\n",
            options.sd_image);
        return false;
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
        siwx917_model::attach(model);
    }
    if(options.siwx917_save_dir) {
        if(access(options.siwx917_save_dir, W_OK) != 0) {
            std::fprintf(err, "vantree-sim: cannot write into '%s'\n", options.siwx917_save_dir);
            return false;
        }
        siwx917_save_dir = options.siwx917_save_dir;
    }
    if(options.screens_dir && !screens_set_dir(options.screens_dir)) {
        std::fprintf(err, "vantree-sim: cannot write into '%s'\n", options.screens_dir);
        return false;
    }
    // The back panel runs from power-on; its service wakes on every frame of
    // it, which is not the device doing anything.
    ssd1320_model::attach();
    kernel_host_add_idle_task_name("BackDisplaySrv");
    if(screens_enabled()) screens_back_panel_attach();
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
