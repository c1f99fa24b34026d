#pragma once

// The layout of the one-time-programmable blocks as the factory programs
// them (blocks 1 to 4 of the flash's OTP area, 128 bytes each): every block
// starts with a header of magic 14099 (0x3713) and the block's number as
// its version. A block is provisioned when its checked length is not all
// ones and its header matches. Used by the version module and by the
// simulator, which provisions a board's block 1.

#include <stddef.h>
#include <stdint.h>

namespace tarn_hal_version_otp {

constexpr uint16_t kMagic = 14099;

#pragma pack(push, 1)
struct Header {
    uint16_t magic;
    uint8_t version; // the block's number
    uint8_t reserved;
    uint32_t timestamp; // programming time, seconds since 1970
};

// Block 1: the device's identity.
struct Block1 {
    Header header;
    uint8_t color;
    uint8_t region;
    char model_code[8]; // not terminated
    uint8_t usb_mac[6];
    uint8_t hw_target;
    uint8_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(Header) == 8);
static_assert(sizeof(Block1) == 26);

// Bytes of each block that count toward "provisioned", blocks 1 to 4.
constexpr size_t kCheckedLength[4] = {sizeof(Block1), 10, 61, 128};
constexpr size_t kBlockSize = 128;
constexpr size_t kBlocks = 4;

} // namespace tarn_hal_version_otp
