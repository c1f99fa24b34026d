#pragma once

// Host-only: a memory card on the SD/MMC bus of the simulated board, as the
// SDMMC1 controller model sees it: a command on the CMD line gets a
// response (or silence), and data blocks go over the DAT lines in either
// direction. What a card answers follows its public standard: the SD
// Physical Layer Simplified Specification for SD cards (sd_card_model), the
// JEDEC eMMC description for eMMC devices (mmc_card_model). Their blocks
// are the 512-byte blocks of a disk-image file.
//
// Time: every call carries the device time at which it happens on the bus
// (the end of the command, the end of the block), so the card can keep
// its own busy periods (power-up, programming) and answer CMD13 from them.
//
// Faults are injected per occasion (card_faults below): a command that is
// never answered, a response or a data block that fails its CRC, a read
// whose data never comes, a card that stays busy. A card can also be
// password-locked.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace card_model {

// CURRENT_STATE of the card status (bits 12:9).
enum class State : uint8_t {
    Idle = 0,
    Ready = 1,
    Ident = 2,
    Stby = 3,
    Tran = 4,
    Data = 5,
    Rcv = 6,
    Prg = 7,
    Dis = 8,
    Inactive = 15, // not a status value: the card left the bus for good (until power-off)
};

// Card status bits (R1) used by the models.
constexpr uint32_t kStatusOutOfRange = 1u << 31;
constexpr uint32_t kStatusAddressError = 1u << 30;
constexpr uint32_t kStatusBlockLenError = 1u << 29;
constexpr uint32_t kStatusWpViolation = 1u << 26;
constexpr uint32_t kStatusCardIsLocked = 1u << 25;
constexpr uint32_t kStatusComCrcError = 1u << 23;
constexpr uint32_t kStatusIllegalCommand = 1u << 22;
constexpr uint32_t kStatusError = 1u << 19;
constexpr uint32_t kStatusReadyForData = 1u << 8;
constexpr uint32_t kStatusSwitchError = 1u << 7; // eMMC only
constexpr uint32_t kStatusAppCmd = 1u << 5;
// Bits that a response reports once and then clears (clear condition C of
// the standards); the others follow the card's state.
constexpr uint32_t kStatusClearedOnRead = kStatusOutOfRange | kStatusAddressError | kStatusBlockLenError |
                                          kStatusWpViolation | kStatusComCrcError | kStatusIllegalCommand |
                                          kStatusError | kStatusSwitchError;

// What the card puts on the CMD line after a command.
struct Response {
    bool answered = false;   // false: nothing comes (the host's response time-out)
    bool long_format = false; // 136 bits (R2: CID or CSD)
    bool crc_error = false;   // the response arrives damaged (an injected fault)
    bool has_crc = true;      // false for R3 (OCR), whose CRC field is all ones
    uint8_t index = 0;        // command index field (63 for R2 and R3)
    // Short: words[0] is the 32-bit content. Long: bits 127..0, words[0]
    // holding 127..96 (bit 0 of the register is the end bit, sent as 1).
    uint32_t words[4] = {};
    // Busy on DAT0 after the response (R1b, and a card still programming),
    // until this device time; 0 when not busy.
    uint64_t busy_until_ns = 0;
};

// The bus as the host drives it while data moves.
struct Bus {
    unsigned width = 1;   // data lines: 1, 4 or 8
    bool ddr = false;     // data on both clock edges
    uint32_t clock_hz = 0;
};

enum class DataStatus {
    Ok,
    CrcError, // the block is damaged on the way (read) or the card reports a CRC error (write)
    None,     // nothing comes on the lines: no start bit, no CRC status
};

// Faults, armed by the slot (tarn_hal_sdmmc_host.h) and consumed here.
enum class FaultKind {
    NoResponse,  // the card stays silent after the command
    CommandCrc,  // its response fails the CRC check
    DataCrc,     // the first data block of the command fails its CRC (either direction)
    DataTimeout, // a read command whose data never comes
    StaysBusy,   // the card never ends the busy period the command starts
};

// The occasion a fault waits for: a command index (application commands
// are kAppCommand | index), or any block read or write command (CMD17,
// CMD18, CMD24, CMD25), any read, any write, or any command at all.
constexpr uint16_t kAppCommand = 0x100;
constexpr uint16_t kAnyDataCommand = 0x200;
constexpr uint16_t kAnyCommand = 0x400;
constexpr uint16_t kAnyReadCommand = 0x800;
constexpr uint16_t kAnyWriteCommand = 0x1000;

struct Fault {
    FaultKind kind = FaultKind::NoResponse;
    uint16_t command = kAnyCommand;
    uint32_t skip = 0;  // matching occasions that pass first
    uint32_t times = 1; // occasions it hits; 0: every one from then on
};

// Armed faults: a card asks whether one hits the command it has just got.
class Faults {
public:
    void add(const Fault& fault);
    void clear();
    // True when a fault of `kind` hits this occasion of command `command`
    // (an index, kAppCommand | index for application commands); consumes
    // one occasion of every armed fault of that kind it matches.
    bool hit(FaultKind kind, uint16_t command);
    bool empty() const {
        return faults_.empty();
    }

private:
    std::vector<Fault> faults_;
};

// Transfer figures of a card since it was inserted.
struct Stats {
    uint64_t read_operations = 0; // block read commands that moved data
    uint64_t read_blocks = 0;
    uint64_t write_operations = 0;
    uint64_t write_blocks = 0;
};

// The card: what the controller model talks to.
class Card {
public:
    virtual ~Card() = default;

    // A command with its argument, received completely at `now_ns`.
    virtual Response command(uint8_t index, uint32_t argument, uint64_t now_ns) = 0;

    // Data phases. After a command that makes the card send data:
    // read_access_ns() is the time before the card's next block starts (its
    // access time before the first one);
    // read_block() delivers the next block of `size` bytes (the host's block
    // size) or says that nothing comes. A card whose own block length is not
    // `size` sends blocks the host cannot check: a CRC error.
    virtual uint64_t read_access_ns() const = 0;
    virtual DataStatus read_block(uint8_t* out, uint32_t size, const Bus& bus, uint64_t now_ns) = 0;
    // After a command that makes it receive data: takes one block and
    // answers with its CRC status; `busy_until_ns` is when it is ready for
    // the next block (its programming time).
    virtual DataStatus write_block(const uint8_t* in, uint32_t size, const Bus& bus, uint64_t now_ns,
                                   uint64_t* busy_until_ns) = 0;

    // The card is busy (DAT0 low) until then, 0 when it is not.
    virtual uint64_t busy_until_ns(uint64_t now_ns) const = 0;

    // Transfer figures.
    virtual Stats stats() const = 0;
    // The fastest bus clock the card has been driven at during data.
    virtual uint32_t max_data_clock_hz() const = 0;
};

} // namespace card_model
