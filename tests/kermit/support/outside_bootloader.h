#pragma once

// An outside co-processor for the SiWx917 client: a script on the far end
// of a socat pair of pseudo-terminals plays the bootloader's menu and hands
// the line to C-Kermit for the transfer. The simulator's side of the line
// is wired with siwx917_model::attach_pty().

#include <cstdint>
#include <string>
#include <vector>

namespace outside_bootloader {

struct Result {
    std::string missing;            // a program the set-up needs that is not installed ("" when all are)
    bool ok = false;                // what sl_updater_run() returned
    std::string log;                // the client's log lines
    int peer_status = -1;           // the script's exit status (-1: it did not end in time)
    std::string peer_log;           // what the script and C-Kermit printed
    std::vector<uint8_t> received;  // the file C-Kermit received
};

// Sends `image` as the radio stack image through the SiWx917 client, in the
// runtime of the SiWx917 test harness, to the outside bootloader.
Result update(const std::vector<uint8_t>& image);

} // namespace outside_bootloader
