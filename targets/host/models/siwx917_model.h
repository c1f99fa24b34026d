#pragma once

// Host-only: what sits at the other end of USART2 on the simulated board,
// the SiWx917 co-processor. Either a model of its bootloader or an outside
// peer on a pseudo-terminal. Used by the simulator and tests; firmware
// modules never see it.
//
// The bootloader model watches the co-processor's reset line (PA4): while
// it is low the co-processor is held; when it rises with the boot strap
// (SWO, PC7) low, as tarn_hal_power_reset_917(true) drives them, it starts
// its bootloader, which speaks the bootloader's text menu: the "Enter 'U'"
// prompt, the main menu with its version line, the line-speed menu and the
// switch to the new speed (answering the leader 'U' at that speed), the
// image type and slot, a Kermit receive with our own receiver, then the
// installation, which ends with "Upgradation Successful" or "Upgradation
// Failed". It keeps each image it received so tests can compare them with
// what was sent.
// A reset without the strap starts the co-processor's own firmware, which
// stays silent on this line. The co-processor pulls both lines up.

#include <cstdint>
#include <string>
#include <vector>

struct Siwx917ModelConfig {
    // Misbehaviour on request.
    bool silent = false;               // never answers at all
    uint32_t nak_data_packet = 0;      // the Kermit receiver refuses this data packet (from 1; 0: never)
    uint32_t wrong_seq_data_packet = 0; // ... or acknowledges it with a wrong sequence number
    bool noise = false;                // garbage bytes with noise errors before every line and answer
    bool install_fails = false;        // every installation ends with "Upgradation Failed"
    uint32_t failed_installs = 0;      // the first N installations fail, the later ones succeed
    std::vector<uint32_t> refused_rates; // line speeds it will not switch to (it stays where it is)
    bool chatter = false;              // prints progress text without end while it installs
    bool coalesced = false;            // each answer goes out in one piece: its lines together, the
                                       // transfer's last acknowledgement with the installation's text
                                       // (and its result, when the installation takes no time)
    bool no_gaps = false;              // no pause before any of its lines
    bool echo = false;                 // echoes every key of the menu dialogue at once
    bool endless_chatter = false;      // from its start on, a progress line every 40 ms without end
                                       // (held during the transfer)
    uint32_t line_noise = 0;           // one byte in N it sends arrives damaged: a flipped bit or a
                                       // framing error (0: none; seeded, the same every run)
    uint32_t answers_before_silence = 0; // answers (texts and Kermit replies) it gives, then none (0: no limit)
    uint32_t quiet_after_ms = 0;       // tests' guard: says nothing more after this much device time
                                       // from its start (0: never)

    // Behaviour.
    uint32_t install_ms_nwp = 4000;    // time to install a radio stack image
    uint32_t install_ms_mcu = 2000;    // time to install an application image
    uint32_t boot_ms = 40;             // from the reset's release to the prompt
    uint32_t max_ext_packet_length = 9024; // announced by its Kermit receiver
    std::string version = "1.7.2";
};

// An image the model received completely.
struct Siwx917ModelImage {
    bool stack;            // radio stack ('B') or application ('4')
    char slot;             // slot key received
    uint32_t baud;         // line speed of the transfer
    std::vector<uint8_t> data;
    std::string file_name; // as announced by the sender
    bool installed;        // the installation reported success
};

struct Siwx917ModelStats {
    uint32_t bootloader_starts = 0; // resets into the bootloader
    uint32_t firmware_starts = 0;   // resets into the normal firmware
    std::vector<Siwx917ModelImage> images;
    std::string last_error;         // the Kermit receiver's last failure
};

namespace siwx917_model {

// Wires the bootloader model to USART2 and the co-processor's two pins,
// with `config`; resets its statistics.
void attach(const Siwx917ModelConfig& config = {});
// Changes the configuration of an attached model (takes effect at its next start).
void configure(const Siwx917ModelConfig& config);
// A copy of what the model has seen so far.
Siwx917ModelStats stats();
// Unwires the model.
void detach();

// Wires an outside peer instead: the pseudo-terminal at `path` (its other
// end is the peer). Bytes the port sends are written to it; bytes read from
// it arrive at the port at the port's rate. False when it cannot be opened.
bool attach_pty(const char* path);

} // namespace siwx917_model
