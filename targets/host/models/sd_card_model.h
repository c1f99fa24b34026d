#pragma once

// Host-only: an SD memory card as the SD Physical Layer Simplified
// Specification describes it, as far as a host bringing it up and moving
// blocks uses it:
//
// - identification: CMD0, CMD8 (interface condition, version 2.00 and
//   later cards only: a version 1.x card stays silent), CMD55 + ACMD41
//   (busy for the card's power-up time, then the OCR with CCS; a high
//   capacity card asked without HCS stays busy), CMD2 (CID), CMD3
//   (published RCA), CMD9 (CSD, version 1.0 for standard capacity with
//   C_SIZE / C_SIZE_MULT / READ_BL_LEN, version 2.0 for high capacity);
// - data transfer mode: CMD7, CMD13, CMD16, CMD17/18, CMD24/25, CMD12 (the
//   image_card behaviour), ACMD6 (bus width), ACMD13 (SD status, 64
//   bytes), ACMD51 (SCR, 8 bytes);
// - the lock: a locked card reports CARD_IS_LOCKED and refuses data access.
// Commands outside this set, or in the wrong state, are illegal: the card
// stays silent and reports ILLEGAL_COMMAND in its next status.

#include "targets/host/models/image_card.h"

namespace card_model {

enum class SdKind {
    ScV1, // version 1.x, standard capacity
    ScV2, // version 2.00 or later, standard capacity
    Hc,   // high capacity (SDHC / SDXC)
    HcUhs // high capacity announcing a UHS speed grade in its SD status
};

class SdCard : public ImageCard {
public:
    SdCard(SdKind kind, int fd, uint64_t image_blocks, Faults* faults, const Timing& timing = Timing());

    // The blocks a card of this kind can describe for an image of
    // `image_blocks` (standard capacity tops out at 4 GiB); 0 when none.
    static uint64_t reported_blocks(SdKind kind, uint64_t image_blocks);

protected:
    Response handle(uint8_t index, uint32_t argument, bool app, uint64_t now_ns) override;
    void go_idle() override;

private:
    void make_registers();

    const SdKind kind_;
    uint64_t power_up_started_ = 0;
    bool powering_up_ = false;
    uint32_t cid_[4] = {};
    uint32_t csd_[4] = {};
    std::vector<uint8_t> sd_status_;
    std::vector<uint8_t> scr_;
};

} // namespace card_model
