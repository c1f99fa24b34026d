// An eMMC device: see mmc_card_model.h.

#include "targets/host/models/mmc_card_model.h"

namespace card_model {

namespace {

// OCR: 2.7-3.6 V and 1.70-1.95 V; access mode in bits 30:29.
constexpr uint32_t kOcrVoltages = 0x00FF8080u;
constexpr uint32_t kOcrPowerUpDone = 1u << 31;
constexpr uint32_t kOcrSectorMode = 2u << 29;

constexpr uint64_t kTwoGiBBlocks = (2ull << 30) / 512;

// SWITCH access modes.
constexpr uint32_t kAccessCommandSet = 0;
constexpr uint32_t kAccessSetBits = 1;
constexpr uint32_t kAccessClearBits = 2;

// DEVICE_TYPE bits.
constexpr uint8_t kTypeHs26 = 1u << 0;
constexpr uint8_t kTypeHs52 = 1u << 1;
constexpr uint8_t kTypeDdr52 = 1u << 2;

} // namespace

bool MmcCard::sector_mode(uint64_t image_blocks) {
    return image_blocks > kTwoGiBBlocks;
}

uint64_t MmcCard::reported_blocks(uint64_t image_blocks) {
    if(sector_mode(image_blocks)) return image_blocks > UINT32_MAX ? UINT32_MAX : image_blocks;
    return capacity_fields(image_blocks).blocks;
}

MmcCard::MmcCard(MmcKind kind, int fd, uint64_t image_blocks, Faults* faults, const Timing& timing)
    : ImageCard(fd, reported_blocks(image_blocks), sector_mode(image_blocks), faults, timing), kind_(kind) {
    make_registers();
}

void MmcCard::make_registers() {
    // CID: manufacturer 0x15, BGA package, OEM 0x01, product "VTEMMC",
    // revision 1.0, serial 0x5EED0002, made in May 2024 (year code 11 from
    // 2013, for EXT_CSD revisions above 4).
    put_bits(cid_, 120, 8, 0x15);
    put_bits(cid_, 112, 2, 1);
    put_bits(cid_, 104, 8, 0x01);
    const char* name = "VTEMMC";
    for(int i = 0; i < 6; i++) put_bits(cid_, 96 - 8 * i, 8, (uint8_t)name[i]);
    put_bits(cid_, 48, 8, 0x10);
    put_bits(cid_, 16, 32, 0x5EED0002);
    put_bits(cid_, 12, 4, 5);
    put_bits(cid_, 8, 4, 11);
    seal_register(cid_);

    const CapacityFields fields = capacity_fields(blocks());
    put_bits(csd_, 126, 2, 3);      // CSD_STRUCTURE: version in EXT_CSD
    put_bits(csd_, 122, 4, 4);      // SPEC_VERS 4.x and later
    put_bits(csd_, 112, 8, 0x27);   // TAAC
    put_bits(csd_, 104, 8, 0x01);   // NSAC
    put_bits(csd_, 96, 8, 0x32);    // TRAN_SPEED 26 MHz
    put_bits(csd_, 84, 12, 0x0F5);  // CCC
    put_bits(csd_, 80, 4, high_capacity_ ? 9 : fields.read_bl_len);
    put_bits(csd_, 62, 12, high_capacity_ ? 0xFFF : fields.c_size);
    put_bits(csd_, 59, 3, 7);
    put_bits(csd_, 56, 3, 7);
    put_bits(csd_, 53, 3, 7);
    put_bits(csd_, 50, 3, 7);
    put_bits(csd_, 47, 3, high_capacity_ ? 7 : fields.c_size_mult);
    put_bits(csd_, 26, 3, 2);       // R2W_FACTOR
    put_bits(csd_, 22, 4, 9);       // WRITE_BL_LEN
    seal_register(csd_);

    ext_csd_.assign(512, 0);
    ext_csd_[504] = 1; // S_CMD_SET: standard MMC
    ext_csd_[248] = 10; // GENERIC_CMD6_TIME: 100 ms
    ext_csd_[kDeviceType] = kind_ == MmcKind::Ddr ? (kTypeHs26 | kTypeHs52 | kTypeDdr52) :
                            kind_ == MmcKind::Hs  ? (kTypeHs26 | kTypeHs52) :
                                                    kTypeHs26;
    ext_csd_[194] = 2; // CSD_STRUCTURE 1.2
    ext_csd_[kExtCsdRev] = 8; // revision 1.8 (eMMC 5.1)
    // Power classes at 1.95 V: low nibble 4-bit bus, high nibble 8-bit.
    ext_csd_[kPwrCl26_195] = 0x00;
    ext_csd_[kPwrCl52_195] = 0x21;
    ext_csd_[kPwrClDdr52_195] = 0x43;
    const uint32_t sectors = (uint32_t)blocks();
    for(int i = 0; i < 4; i++) ext_csd_[kSecCount + i] = (uint8_t)(sectors >> (8 * i));
}

void MmcCard::go_idle() {
    ImageCard::go_idle();
    powering_up_ = false;
    // Cleared by CMD0 (E_P fields).
    ext_csd_[kBusWidth] = 0;
    ext_csd_[kHsTiming] = 0;
    ext_csd_[kPowerClass] = 0;
}

Response MmcCard::do_switch(uint32_t argument, uint64_t now_ns) {
    const uint32_t access = (argument >> 24) & 3;
    const unsigned index = (argument >> 16) & 0xFF;
    const uint8_t value = (uint8_t)(argument >> 8);
    busy_until_ = now_ns + timing_.switch_busy_ns;
    Response r = r1b(6, busy_until_);
    state_ = State::Prg;
    if(access == kAccessCommandSet) return r;

    uint8_t next = value;
    if(access == kAccessSetBits) next = (uint8_t)(ext_csd_[index] | value);
    if(access == kAccessClearBits) next = (uint8_t)(ext_csd_[index] & ~value);

    const uint8_t type = ext_csd_[kDeviceType];
    bool valid = false;
    switch(index) {
    case kBusWidth:
        valid = next <= 2 || ((next == 5 || next == 6) && (type & kTypeDdr52) && ext_csd_[kHsTiming] == 1);
        break;
    case kHsTiming:
        valid = next == 0 || (next == 1 && (type & (kTypeHs26 | kTypeHs52)));
        break;
    case kPowerClass:
        valid = next <= 0x0F;
        break;
    default:
        valid = false; // a field the host may not write
        break;
    }
    if(!valid) {
        sticky_ |= kStatusSwitchError;
        return r;
    }
    ext_csd_[index] = next;
    if(index == kBusWidth) {
        width_ = (next == 1 || next == 5) ? 4 : (next == 2 || next == 6) ? 8 : 1;
        ddr_ = next == 5 || next == 6;
    }
    return r;
}

Response MmcCard::handle(uint8_t index, uint32_t argument, bool app, uint64_t now_ns) {
    if(index == 0) {
        go_idle();
        return Response{};
    }
    if(app) return no_response(); // no application commands in this command set

    Response response;
    if(state_ != State::Idle && state_ != State::Ready && state_ != State::Ident &&
       handle_common(index, argument, now_ns, &response)) {
        return response;
    }

    switch(index) {
    case 1: { // SEND_OP_COND
        if(state_ != State::Idle && state_ != State::Ready) return no_response();
        if((argument & kOcrVoltages) == 0) {
            state_ = State::Inactive;
            return Response{};
        }
        if(!powering_up_) {
            powering_up_ = true;
            power_up_started_ = now_ns;
        }
        uint32_t ocr = kOcrVoltages | (high_capacity_ ? kOcrSectorMode : 0);
        if(now_ns - power_up_started_ >= timing_.power_up_ns) {
            ocr |= kOcrPowerUpDone;
            state_ = State::Ready;
        }
        return r3(ocr);
    }
    case 2: // ALL_SEND_CID
        if(state_ != State::Ready) return no_response();
        state_ = State::Ident;
        return r2(cid_);
    case 3: { // SET_RELATIVE_ADDR: the host gives the address
        if(state_ != State::Ident) return no_response();
        Response r = r1(3);
        rca_ = (uint16_t)(argument >> 16);
        state_ = State::Stby;
        return r;
    }
    case 9: // SEND_CSD
        if(state_ != State::Stby) return no_response();
        return addressed(argument) ? r2(csd_) : Response{};
    case 10: // SEND_CID
        if(state_ != State::Stby) return no_response();
        return addressed(argument) ? r2(cid_) : Response{};
    case 8: // SEND_EXT_CSD
        if(state_ != State::Tran) return no_response();
        return start_register_read(8, ext_csd_);
    case 6: // SWITCH
        if(state_ != State::Tran) return no_response();
        return do_switch(argument, now_ns);
    default:
        return no_response();
    }
}

} // namespace card_model
