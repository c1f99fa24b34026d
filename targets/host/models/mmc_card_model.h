#pragma once

// Host-only: an eMMC device as the JEDEC eMMC description gives it, as far
// as a host bringing it up and moving blocks uses it:
//
// - identification: CMD0, CMD1 (busy for the power-up time, then the OCR
//   with the access mode: sector addressing above 2 GiB, byte addressing
//   up to 2 GiB), CMD2 (CID), CMD3 (the host assigns the RCA; 0 is the
//   address that deselects every device with CMD7), CMD9 (CSD);
// - data transfer mode: CMD7, CMD13, CMD16, CMD17/18, CMD24/25, CMD12 (the
//   image_card behaviour), CMD8 (EXT_CSD, 512 bytes) and CMD6 (SWITCH,
//   write byte: BUS_WIDTH, HS_TIMING, POWER_CLASS; a value the device does
//   not support, or a field it does not let the host write, ends in
//   SWITCH_ERROR in the next status; busy while it switches).
// EXT_CSD holds SEC_COUNT, DEVICE_TYPE (by kind), the power classes for
// 26 and 52 MHz and DDR at 1.95 V, and the current BUS_WIDTH, HS_TIMING
// and POWER_CLASS. The data bus the device expects follows BUS_WIDTH
// (1, 4, 8 bits; 5 and 6 are 4 and 8 bits DDR).

#include "targets/host/models/image_card.h"

namespace card_model {

enum class MmcKind {
    Ddr,    // high speed 52 MHz and DDR 52 MHz
    Hs,     // high speed 52 MHz
    Legacy, // 26 MHz only
};

class MmcCard : public ImageCard {
public:
    MmcCard(MmcKind kind, int fd, uint64_t image_blocks, Faults* faults, const Timing& timing = Timing());

    // Devices up to 2 GiB address bytes, larger ones sectors.
    static bool sector_mode(uint64_t image_blocks);
    static uint64_t reported_blocks(uint64_t image_blocks);

    // EXT_CSD fields (byte offsets).
    static constexpr unsigned kBusWidth = 183;
    static constexpr unsigned kHsTiming = 185;
    static constexpr unsigned kPowerClass = 187;
    static constexpr unsigned kExtCsdRev = 192;
    static constexpr unsigned kDeviceType = 196;
    static constexpr unsigned kPwrCl52_195 = 200;
    static constexpr unsigned kPwrCl26_195 = 201;
    static constexpr unsigned kSecCount = 212;
    static constexpr unsigned kPwrClDdr52_195 = 238;

    uint8_t ext_csd(unsigned offset) const {
        return ext_csd_[offset];
    }

protected:
    Response handle(uint8_t index, uint32_t argument, bool app, uint64_t now_ns) override;
    void go_idle() override;

private:
    void make_registers();
    Response do_switch(uint32_t argument, uint64_t now_ns);

    const MmcKind kind_;
    uint64_t power_up_started_ = 0;
    bool powering_up_ = false;
    uint32_t cid_[4] = {};
    uint32_t csd_[4] = {};
    std::vector<uint8_t> ext_csd_;
};

} // namespace card_model
