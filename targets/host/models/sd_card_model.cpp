// An SD memory card: see sd_card_model.h.

#include "targets/host/models/sd_card_model.h"

#include <cstring>

namespace card_model {

namespace {

// OCR: the card works from 2.7 to 3.6 V.
constexpr uint32_t kOcrVoltageWindow = 0x00FF8000u;
constexpr uint32_t kOcrPowerUpDone = 1u << 31;
constexpr uint32_t kOcrCcs = 1u << 30;
constexpr uint32_t kOcrS18a = 1u << 24;
constexpr uint32_t kAcmd41Hcs = 1u << 30;
constexpr uint32_t kAcmd41S18r = 1u << 24;

// The relative address the card publishes.
constexpr uint16_t kRca = 0x59B4;

} // namespace

uint64_t SdCard::reported_blocks(SdKind kind, uint64_t image_blocks) {
    if(kind == SdKind::Hc || kind == SdKind::HcUhs) {
        // (C_SIZE + 1) x 512 KiB, C_SIZE 22 bits.
        const uint64_t units = image_blocks / 1024;
        if(units == 0) return 0;
        return (units > (1ull << 22) ? (1ull << 22) : units) * 1024;
    }
    return capacity_fields(image_blocks).blocks;
}

SdCard::SdCard(SdKind kind, int fd, uint64_t image_blocks, Faults* faults, const Timing& timing)
    : ImageCard(fd, reported_blocks(kind, image_blocks), kind == SdKind::Hc || kind == SdKind::HcUhs, faults,
                timing),
      kind_(kind) {
    make_registers();
}

void SdCard::make_registers() {
    // CID: manufacturer 0x5A, OEM "VT", product "SIMSD", revision 1.0,
    // serial 0x5EED0001, made in March 2024.
    put_bits(cid_, 120, 8, 0x5A);
    put_bits(cid_, 104, 16, ('V' << 8) | 'T');
    const char* name = "SIMSD";
    for(int i = 0; i < 5; i++) put_bits(cid_, 96 - 8 * i, 8, (uint8_t)name[i]);
    put_bits(cid_, 56, 8, 0x10);
    put_bits(cid_, 24, 32, 0x5EED0001);
    put_bits(cid_, 12, 8, 24);
    put_bits(cid_, 8, 4, 3);
    seal_register(cid_);

    if(high_capacity_) {
        put_bits(csd_, 126, 2, 1);       // CSD version 2.0
        put_bits(csd_, 112, 8, 0x0E);    // TAAC 1 ms
        put_bits(csd_, 104, 8, 0x00);    // NSAC
        put_bits(csd_, 96, 8, 0x32);     // TRAN_SPEED 25 MHz
        put_bits(csd_, 84, 12, 0x5B5);   // CCC
        put_bits(csd_, 80, 4, 9);        // READ_BL_LEN 512
        put_bits(csd_, 48, 22, (uint32_t)(blocks() / 1024 - 1)); // C_SIZE
        put_bits(csd_, 46, 1, 1);        // ERASE_BLK_EN
        put_bits(csd_, 39, 7, 0x7F);     // SECTOR_SIZE
        put_bits(csd_, 26, 3, 2);        // R2W_FACTOR
        put_bits(csd_, 22, 4, 9);        // WRITE_BL_LEN 512
    } else {
        CapacityFields g = capacity_fields(blocks());
        put_bits(csd_, 126, 2, 0);       // CSD version 1.0
        put_bits(csd_, 112, 8, 0x26);    // TAAC 1.5 ms
        put_bits(csd_, 104, 8, 0x00);
        put_bits(csd_, 96, 8, 0x32);
        put_bits(csd_, 84, 12, 0x5B5);
        put_bits(csd_, 80, 4, g.read_bl_len);
        put_bits(csd_, 79, 1, 1);        // READ_BL_PARTIAL
        put_bits(csd_, 62, 12, g.c_size);
        put_bits(csd_, 59, 3, 6);        // VDD currents
        put_bits(csd_, 56, 3, 6);
        put_bits(csd_, 53, 3, 6);
        put_bits(csd_, 50, 3, 6);
        put_bits(csd_, 47, 3, g.c_size_mult);
        put_bits(csd_, 46, 1, 1);
        put_bits(csd_, 39, 7, 0x7F);
        put_bits(csd_, 26, 3, 4);
        put_bits(csd_, 22, 4, g.read_bl_len);
    }
    seal_register(csd_);

    // SD status (512 bits, sent most significant byte first). Bus width
    // bits are filled in when it is read.
    sd_status_.assign(64, 0);
    const uint16_t card_type = 0; // a regular read/write card
    sd_status_[2] = (uint8_t)(card_type >> 8);
    sd_status_[3] = (uint8_t)card_type;
    sd_status_[8] = 4;    // SPEED_CLASS: class 10
    sd_status_[9] = 0;    // PERFORMANCE_MOVE
    sd_status_[10] = 0x90; // AU_SIZE 4 MiB (upper nibble)
    sd_status_[11] = 0x00; // ERASE_SIZE 1 AU
    sd_status_[12] = 0x01;
    sd_status_[13] = (uint8_t)(0x02 << 2 | 0x01); // ERASE_TIMEOUT 2 s, ERASE_OFFSET 1 s
    if(kind_ == SdKind::HcUhs) {
        sd_status_[14] = 0x19; // UHS_SPEED_GRADE 1, UHS_AU_SIZE 9
        sd_status_[15] = 10;   // VIDEO_SPEED_CLASS V10
    }

    // SCR: structure 0; SD_SPEC by version; 1- and 4-bit buses.
    scr_.assign(8, 0);
    const bool v1 = kind_ == SdKind::ScV1;
    scr_[0] = (uint8_t)(0x00 | (v1 ? 0x01 : 0x02)); // SCR_STRUCTURE 0, SD_SPEC 1 (1.10) or 2 (2.00+)
    scr_[1] = (uint8_t)((v1 ? 0x00 : 0x80) | (2 << 4) | 0x05); // DATA_STAT_AFTER_ERASE, SECURITY, BUS_WIDTHS 1+4
    scr_[2] = (uint8_t)(v1 ? 0x00 : 0x80); // SD_SPEC3
}

void SdCard::go_idle() {
    ImageCard::go_idle();
    powering_up_ = false;
}

Response SdCard::handle(uint8_t index, uint32_t argument, bool app, uint64_t now_ns) {
    if(index == 0) {
        go_idle();
        return Response{};
    }

    if(app) {
        switch(index) {
        case 41: { // SD_SEND_OP_COND
            if(state_ != State::Idle && state_ != State::Ready) return no_response();
            const uint32_t window = argument & 0x00FFFF00u;
            if(window != 0 && (window & kOcrVoltageWindow) == 0) {
                state_ = State::Inactive;
                return Response{};
            }
            uint32_t ocr = kOcrVoltageWindow;
            if(window == 0) return r3(ocr); // an inquiry
            if(!powering_up_) {
                powering_up_ = true;
                power_up_started_ = now_ns;
            }
            // A high-capacity card asked by a host that does not say it
            // handles them (HCS) never finishes its power-up.
            const bool refused = high_capacity_ && !(argument & kAcmd41Hcs);
            if(!refused && now_ns - power_up_started_ >= timing_.power_up_ns) {
                ocr |= kOcrPowerUpDone;
                if(high_capacity_) ocr |= kOcrCcs;
                if(kind_ == SdKind::HcUhs && (argument & kAcmd41S18r)) ocr |= kOcrS18a;
                state_ = State::Ready;
            }
            return r3(ocr);
        }
        case 6: // SET_BUS_WIDTH
            if(state_ != State::Tran || locked_) return no_response();
            if((argument & 3) == 0) {
                width_ = 1;
            } else if((argument & 3) == 2) {
                width_ = 4;
            } else {
                sticky_ |= kStatusError;
            }
            return r1(6);
        case 13: { // SD_STATUS
            if(state_ != State::Tran) return no_response();
            std::vector<uint8_t> status = sd_status_;
            status[0] = (uint8_t)((width_ == 4 ? 2 : 0) << 6);
            return start_register_read(13, status);
        }
        case 51: // SEND_SCR
            if(state_ != State::Tran) return no_response();
            return start_register_read(51, scr_);
        default:
            break;
        }
        // Application commands the card does not know: as the plain command
        // of the same index.
    }

    Response response;
    if(state_ != State::Idle && state_ != State::Ready && state_ != State::Ident &&
       handle_common(index, argument, now_ns, &response)) {
        if(locked_ && (index == 17 || index == 18 || index == 24 || index == 25)) return no_response();
        return response;
    }

    switch(index) {
    case 8: { // SEND_IF_COND
        if(kind_ == SdKind::ScV1 || state_ != State::Idle) return no_response();
        const uint32_t vhs = (argument >> 8) & 0xF;
        if(vhs != 1) return Response{}; // a voltage the card does not take
        Response r;
        r.answered = true;
        r.index = 8;
        r.words[0] = argument & 0xFFF;
        return r;
    }
    case 55: // APP_CMD, in the identification phase the address is not checked
        if(state_ != State::Idle && state_ != State::Ready) return no_response();
        app_ = true;
        return r1(55);
    case 2: // ALL_SEND_CID
        if(state_ != State::Ready) return no_response();
        state_ = State::Ident;
        return r2(cid_);
    case 3: { // SEND_RELATIVE_ADDR
        if(state_ != State::Ident && state_ != State::Stby) return no_response();
        const uint32_t status = take_status();
        rca_ = kRca;
        state_ = State::Stby;
        Response r;
        r.answered = true;
        r.index = 3;
        r.words[0] = ((uint32_t)rca_ << 16) | ((status >> 8) & 0x8000) | ((status >> 8) & 0x4000) |
                     ((status >> 6) & 0x2000) | (status & 0x1FFF);
        return r;
    }
    case 9: // SEND_CSD
        if(state_ != State::Stby) return no_response();
        return addressed(argument) ? r2(csd_) : Response{};
    case 10: // SEND_CID
        if(state_ != State::Stby) return no_response();
        return addressed(argument) ? r2(cid_) : Response{};
    default:
        return no_response();
    }
}

} // namespace card_model
