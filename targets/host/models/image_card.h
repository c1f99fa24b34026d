#pragma once

// Host-only: what SD cards and eMMC devices have in common, for the card
// models: the disk-image file behind the blocks, the card status (R1) with
// its state machine from stand-by on (select, transfer, sending, receiving,
// programming), block reads and writes with their addressing (block
// numbers for high capacity, byte addresses otherwise), the stop command,
// the data-bus set-up the card expects (width, DDR), the lock, busy
// periods and the faults of an occasion. The identification phase and the
// registers (OCR, CID, CSD and the card's own ones) are the standards'
// differences: sd_card_model, mmc_card_model.

#include "targets/host/models/card_model.h"

namespace card_model {

// The card's own times.
struct Timing {
    uint64_t power_up_ns = 8000000;       // ACMD41 / CMD1 answer busy this long after the first one
    uint64_t read_access_ns = 60000;      // command to first data block of a read
    uint64_t read_gap_ns = 1000;          // between the blocks of a multiple-block read
    uint64_t write_block_busy_ns = 15000; // programming after each block received
    uint64_t write_end_busy_ns = 150000;  // programming when a write command ends
    uint64_t switch_busy_ns = 50000;      // eMMC SWITCH
};

class ImageCard : public Card {
public:
    // `fd` is the open image (the card closes it); `blocks` the blocks the
    // card reports (at most the image's); `high_capacity`: block addressing.
    ImageCard(int fd, uint64_t blocks, bool high_capacity, Faults* faults, const Timing& timing);
    ~ImageCard() override;

    uint64_t read_access_ns() const override;
    DataStatus read_block(uint8_t* out, uint32_t size, const Bus& bus, uint64_t now_ns) override;
    DataStatus write_block(const uint8_t* in, uint32_t size, const Bus& bus, uint64_t now_ns,
                           uint64_t* busy_until_ns) override;
    uint64_t busy_until_ns(uint64_t now_ns) const override;
    Stats stats() const override {
        return stats_;
    }
    uint32_t max_data_clock_hz() const override {
        return max_clock_hz_;
    }

    void set_locked(bool locked) {
        locked_ = locked;
    }
    uint64_t blocks() const {
        return blocks_;
    }

protected:
    // The whole command: faults first, then the standard's own handling.
    Response command(uint8_t index, uint32_t argument, uint64_t now_ns) final;
    // The card's own handling of a command (app: after CMD55).
    virtual Response handle(uint8_t index, uint32_t argument, bool app, uint64_t now_ns) = 0;
    // CMD0: back to idle (the models reset their identification state too).
    virtual void go_idle();

    // Responses.
    Response r1(uint8_t index);
    Response r1b(uint8_t index, uint64_t busy_until_ns);
    Response r2(const uint32_t words[4]);
    Response r3(uint32_t ocr);
    Response no_response(); // the command was illegal here: status bit for the next response
    // The 32-bit card status; reading it clears the bits reported once.
    uint32_t take_status();

    // Moves a card whose busy period has ended from programming to transfer.
    void settle(uint64_t now_ns);
    bool addressed(uint32_t argument) const {
        return (argument >> 16) == rca_;
    }

    // The commands every card of both standards handles alike once
    // identified; false when `index` is not one of them.
    bool handle_common(uint8_t index, uint32_t argument, uint64_t now_ns, Response* response);

    // A register read as data (SD status, SCR, EXT_CSD): the card sends
    // `bytes` as one block.
    Response start_register_read(uint8_t index, const std::vector<uint8_t>& bytes);

    // The bus set-up the card expects for data.
    unsigned width_ = 1;
    bool ddr_ = false;

    State state_ = State::Idle;
    uint16_t rca_ = 0;
    uint32_t block_len_ = 512;
    bool app_ = false;        // the next command is an application command
    bool locked_ = false;
    uint32_t sticky_ = 0;     // status bits for the next response
    uint64_t busy_until_ = 0; // programming or switching until then
    const bool high_capacity_;
    Faults* const faults_;
    const Timing timing_;

private:
    enum class Phase { None, ReadMemory, ReadRegister, WriteMemory };

    Response start_read(uint8_t index, uint32_t argument, bool multiple);
    Response start_write(uint8_t index, uint32_t argument, bool multiple);
    Response stop(uint64_t now_ns);
    bool io(bool write, uint8_t* data, size_t size, uint64_t offset);
    bool bus_matches(const Bus& bus) const {
        return bus.width == width_ && bus.ddr == ddr_;
    }

    const int fd_;
    const uint64_t blocks_;
    Phase phase_ = Phase::None;
    bool multiple_ = false;
    uint64_t next_block_ = 0;
    std::vector<uint8_t> register_data_;
    // Faults of the current data phase.
    bool phase_crc_ = false;
    bool phase_silent_ = false;
    bool phase_stays_busy_ = false;
    bool phase_counted_ = false; // the operation is in the figures
    Stats stats_;
    uint32_t max_clock_hz_ = 0;
};

// Capacity fields of a CSD that counts blocks as (C_SIZE + 1) x
// 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN / 512 (standard-capacity SD cards,
// byte-addressed eMMC): the smallest unit that counts `image_blocks` in at
// most 4096 steps, and the blocks that makes (at most the image's, at most
// 4 GiB).
struct CapacityFields {
    uint32_t c_size = 0;
    uint32_t c_size_mult = 0;
    uint32_t read_bl_len = 9;
    uint64_t blocks = 0;
};
CapacityFields capacity_fields(uint64_t image_blocks);

// Puts `value` into bits [lsb + width - 1 : lsb] of a 128-bit register held
// as four words, words[0] holding bits 127..96.
void put_bits(uint32_t words[4], unsigned lsb, unsigned width, uint32_t value);
// CRC7 of the standards (x^7 + x^3 + 1) over `bytes`.
uint8_t crc7(const uint8_t* bytes, size_t size);
// Sets the CRC7 field (bits 7..1) and the end bit of a CID or CSD.
void seal_register(uint32_t words[4]);

} // namespace card_model
