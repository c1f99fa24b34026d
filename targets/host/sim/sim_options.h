#pragma once

// Command line of the simulator. Parsed and applied by the host target
// before the firmware starts; firmware modules never see it.

#include <stdint.h>
#include <stdio.h>

#include "targets/host/models/usb_pd_source_model.h"

#include <vector>


struct SimOptions {
    bool real_time = false;        // --time real|virtual
    double idle_exit_seconds = 60; // --idle-exit SECONDS of device time with nothing to do
    int boot_mode = -1;            // --boot-mode 0|1, -1: as the backup registers hold it
    int hw_target = -1;            // --hw-target N, -1: blank OTP data
    bool debug = false;            // --debug: the persistent Debug flag
    bool raw_log = false;          // --raw-log: the log as the UART's bytes (colours, CRLF)
    const char* sd_image = nullptr; // --sd IMAGE: disk image of the card in the slot
    const char* flash_file = nullptr; // --flash FILE: contents of the internal flash
    const char* siwx917_pty = nullptr; // --siwx917 pty:PATH; null: the built-in bootloader model
    int siwx917_failed_installs = 0;   // --siwx917-failed-installs N: the model's first N installs fail
    const char* siwx917_save_dir = nullptr; // --siwx917-save DIR: the model's received images, at the end
    const char* siwx917_misbehave = nullptr; // --siwx917-misbehave LIST: the model's misbehaviour
    double power_cut_seconds = 0;      // --power-cut SECONDS of device time, 0: never
    double sd_fail_write_seconds = 0;  // --sd-fail-write-at SECONDS of device time, 0: never
    const char* card_kind = "sd";      // --card KIND: the kind of card the --sd image is
    // --sd-fault FAULT[@SECONDS]: faults of the card, armed from the start
    // or after SECONDS of device time.
    static constexpr int kMaxSdFaults = 8;
    const char* sd_faults[kMaxSdFaults] = {};
    int sd_fault_count = 0;
    bool usb = false;                  // --usb: a source on the cable
    UsbPdSourceConfig usb_source;      // --usb typec:MA | pd:SUPPLIES[,rev2]
    std::vector<double> usb_toggle_seconds; // --usb-toggle-at S1,S2,...: pulled out, plugged back...
    bool usb_discard = false;          // --usb-fault discard
    bool usb_ignore_requests = false;  // --usb-fault ignore-requests
    int battery_percent = 80;          // --battery PERCENT, -1: absent
    const char* screens_dir = nullptr; // --screens DIR: every picture the panels show, as PNG files
    int light_level = -1;              // --light LEVEL, -1: none given
    int brightness = -1;               // --brightness PERCENT|auto (255), -1: as stored
};

enum class SimOptionsResult {
    Run,   // start the firmware
    Help,  // usage printed, exit 0
    Error, // message printed, exit 2
};

// Parses argv into `options`; errors and help go to `err` / `out`.
SimOptionsResult sim_options_parse(int argc, char** argv, SimOptions* options, FILE* out, FILE* err);

// Sets up the kernel's time mode, the simulated board and the idle exit.
// Before the scheduler starts. False, with a message on `err`, when the
// board cannot be set up as asked.
bool sim_options_apply(const SimOptions& options, FILE* err);
