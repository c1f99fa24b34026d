// The device's identity, read once at start-up through the register bus
// from the flash's information block: the unique id and the OTP blocks.

#include "targets/include/tarn_hal_version.h"

#include "core/log.h"
#include "core/version.h"
#include "targets/include/tarn_hal_flash.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_version_otp.h"

#include <string.h>

namespace otp = tarn_hal_version_otp;

namespace {

constexpr const char* TAG = "TarnHalVersion";
constexpr size_t kUidSize = 12;
constexpr size_t kMacSize = 6;
// A locally administered, unicast prefix: the address is made here, not
// assigned from a vendor's block.
constexpr uint8_t kMacPrefix[3] = {0x02, 0x56, 0x54};

struct Identity {
    uint8_t uid[kUidSize];
    uint8_t blocks[otp::kBlocks][otp::kBlockSize];
    bool valid[otp::kBlocks];
    char model_code[sizeof(otp::Block1::model_code) + 1];
    uint8_t usb_mac[kMacSize];
};

Identity identity;

void read_bytes(uintptr_t address, uint8_t* out, size_t size) {
    for(size_t i = 0; i < size; i++) {
        out[i] = regs::read8(address + i);
    }
}

bool block_valid(size_t index) {
    const uint8_t* block = identity.blocks[index];
    const size_t checked = otp::kCheckedLength[index];
    bool blank = true;
    for(size_t i = 0; i < checked; i++) {
        if(block[i] != 0xFF) {
            blank = false;
            break;
        }
    }
    if(blank) return false;
    otp::Header header;
    memcpy(&header, block, sizeof(header));
    return header.magic == otp::kMagic && header.version == index + 1;
}

const otp::Block1* block1() {
    return identity.valid[0] ? reinterpret_cast<const otp::Block1*>(identity.blocks[0]) : nullptr;
}

} // namespace

void tarn_hal_version_init(void) {
    // The id is stored lowest byte first; it is kept most significant first.
    uint8_t stored[kUidSize];
    read_bytes(stm32u5::flash::kUidAddress, stored, kUidSize);
    for(size_t i = 0; i < kUidSize; i++) {
        identity.uid[i] = stored[kUidSize - 1 - i];
    }

    for(size_t i = 0; i < otp::kBlocks; i++) {
        read_bytes(tarn_hal_flash_otp_get_block_address((TarnHalFlashOtpBlock)i), identity.blocks[i],
                   otp::kBlockSize);
        identity.valid[i] = block_valid(i);
    }

    const otp::Block1* b1 = block1();
    if(b1) {
        memcpy(identity.model_code, b1->model_code, sizeof(b1->model_code));
        identity.model_code[sizeof(b1->model_code)] = '\0';
        memcpy(identity.usb_mac, b1->usb_mac, kMacSize);
    } else {
        strcpy(identity.model_code, "Unknown");
        // The prefix, then the id's three least significant bytes.
        memcpy(identity.usb_mac, kMacPrefix, sizeof(kMacPrefix));
        memcpy(identity.usb_mac + sizeof(kMacPrefix), identity.uid + kUidSize - 3, 3);
    }

    TARN_LOG_I(TAG, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s", identity.valid[0] ? "valid" : "",
               identity.valid[1] ? "valid" : "", identity.valid[2] ? "valid" : "", identity.valid[3] ? "valid" : "");
}

uint8_t tarn_hal_version_get_hw_target(void) {
    const otp::Block1* b1 = block1();
    return b1 ? b1->hw_target : version_get_target(version_get());
}

bool tarn_hal_version_check_target_match(void) {
    return tarn_hal_version_get_hw_target() == version_get_target(version_get());
}

const char* tarn_hal_version_get_model_code(void) {
    // Before the start-up has read the blocks, as after it with blank ones.
    return identity.model_code[0] ? identity.model_code : "Unknown";
}

const uint8_t* tarn_hal_version_get_uid(void) {
    return identity.uid;
}

const uint8_t* tarn_hal_version_get_usb_mac(void) {
    return identity.usb_mac;
}
