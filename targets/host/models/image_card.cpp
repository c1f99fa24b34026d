// What SD cards and eMMC devices do alike once identified, on a disk-image
// file: see image_card.h.

#include "targets/host/models/image_card.h"

#include <unistd.h>

#include <algorithm>

namespace card_model {

/* ---- Faults ---- */

void Faults::add(const Fault& fault) {
    faults_.push_back(fault);
}

void Faults::clear() {
    faults_.clear();
}

bool Faults::hit(FaultKind kind, uint16_t command) {
    const bool read = command == 17 || command == 18;
    const bool write = command == 24 || command == 25;
    bool hit = false;
    for(auto it = faults_.begin(); it != faults_.end();) {
        Fault& f = *it;
        const bool match = f.kind == kind &&
                           (f.command == command || f.command == kAnyCommand ||
                            (f.command == kAnyDataCommand && (read || write)) ||
                            (f.command == kAnyReadCommand && read) || (f.command == kAnyWriteCommand && write));
        if(match) {
            if(f.skip > 0) {
                f.skip--;
            } else {
                hit = true;
                if(f.times == 1) {
                    it = faults_.erase(it);
                    continue;
                }
                if(f.times > 1) f.times--;
            }
        }
        ++it;
    }
    return hit;
}

/* ---- Register helpers ---- */

void put_bits(uint32_t words[4], unsigned lsb, unsigned width, uint32_t value) {
    for(unsigned i = 0; i < width; i++) {
        const unsigned bit = lsb + i;
        uint32_t& word = words[3 - bit / 32];
        const uint32_t mask = 1u << (bit % 32);
        word = (value >> i) & 1u ? word | mask : word & ~mask;
    }
}

CapacityFields capacity_fields(uint64_t image_blocks) {
    for(uint32_t unit_log = 2; unit_log <= 11; unit_log++) {
        const uint32_t mult = unit_log - 2 < 7 ? unit_log - 2 : 7;
        const uint32_t bl = 9 + (unit_log - 2 - mult);
        const uint64_t steps = image_blocks >> unit_log;
        if(steps <= 4096 || unit_log == 11) {
            const uint64_t counted = steps > 4096 ? 4096 : steps;
            return CapacityFields{counted ? (uint32_t)(counted - 1) : 0, mult, bl, counted << unit_log};
        }
    }
    return CapacityFields{};
}

uint8_t crc7(const uint8_t* bytes, size_t size) {
    uint8_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        for(int bit = 7; bit >= 0; bit--) {
            const uint8_t in = (uint8_t)((bytes[i] >> bit) & 1u);
            const uint8_t top = (uint8_t)((crc >> 6) & 1u);
            crc = (uint8_t)((crc << 1) & 0x7F);
            if(in ^ top) crc ^= 0x09;
        }
    }
    return crc;
}

void seal_register(uint32_t words[4]) {
    uint8_t bytes[15];
    for(int i = 0; i < 15; i++) bytes[i] = (uint8_t)(words[i / 4] >> (24 - 8 * (i % 4)));
    put_bits(words, 1, 7, crc7(bytes, sizeof bytes));
    put_bits(words, 0, 1, 1);
}

/* ---- The card ---- */

ImageCard::ImageCard(int fd, uint64_t blocks, bool high_capacity, Faults* faults, const Timing& timing)
    : high_capacity_(high_capacity), faults_(faults), timing_(timing), fd_(fd), blocks_(blocks) {
}

ImageCard::~ImageCard() {
    if(fd_ >= 0) close(fd_);
}

Response ImageCard::command(uint8_t index, uint32_t argument, uint64_t now_ns) {
    settle(now_ns);
    const bool app = app_;
    app_ = false;
    if(state_ == State::Inactive) return Response{};
    const uint16_t occasion = app ? (uint16_t)(kAppCommand | index) : index;
    if(faults_->hit(FaultKind::NoResponse, occasion)) return Response{};

    const Phase before = phase_;
    Response response = handle(index, argument, app, now_ns);
    if(!response.answered) return response;
    if(faults_->hit(FaultKind::CommandCrc, occasion)) response.crc_error = true;

    if(phase_ != Phase::None && phase_ != before) {
        // A data phase starts: its faults are decided now.
        phase_crc_ = faults_->hit(FaultKind::DataCrc, occasion);
        phase_silent_ = phase_ != Phase::WriteMemory && faults_->hit(FaultKind::DataTimeout, occasion);
        phase_stays_busy_ = phase_ == Phase::WriteMemory && faults_->hit(FaultKind::StaysBusy, occasion);
        phase_counted_ = false;
    } else if(response.busy_until_ns > now_ns && faults_->hit(FaultKind::StaysBusy, occasion)) {
        busy_until_ = UINT64_MAX;
        response.busy_until_ns = UINT64_MAX;
    }
    return response;
}

void ImageCard::go_idle() {
    state_ = State::Idle;
    rca_ = 0;
    width_ = 1;
    ddr_ = false;
    block_len_ = 512;
    app_ = false;
    sticky_ = 0;
    busy_until_ = 0;
    phase_ = Phase::None;
}

void ImageCard::settle(uint64_t now_ns) {
    if(busy_until_ != 0 && now_ns >= busy_until_) {
        busy_until_ = 0;
        if(state_ == State::Prg) state_ = State::Tran;
        if(state_ == State::Dis) state_ = State::Stby;
    }
}

uint32_t ImageCard::take_status() {
    uint32_t status = sticky_ | ((uint32_t)state_ << 9);
    if(locked_) status |= kStatusCardIsLocked;
    if(state_ != State::Prg && state_ != State::Rcv) status |= kStatusReadyForData;
    if(app_) status |= kStatusAppCmd;
    sticky_ &= ~kStatusClearedOnRead;
    return status;
}

Response ImageCard::r1(uint8_t index) {
    Response r;
    r.answered = true;
    r.index = index;
    r.words[0] = take_status();
    return r;
}

Response ImageCard::r1b(uint8_t index, uint64_t busy_until_ns) {
    Response r = r1(index);
    r.busy_until_ns = busy_until_ns;
    return r;
}

Response ImageCard::r2(const uint32_t words[4]) {
    Response r;
    r.answered = true;
    r.long_format = true;
    r.index = 63;
    std::copy(words, words + 4, r.words);
    return r;
}

Response ImageCard::r3(uint32_t ocr) {
    Response r;
    r.answered = true;
    r.has_crc = false;
    r.index = 63;
    r.words[0] = ocr;
    return r;
}

Response ImageCard::no_response() {
    sticky_ |= kStatusIllegalCommand;
    return Response{};
}

bool ImageCard::handle_common(uint8_t index, uint32_t argument, uint64_t now_ns, Response* response) {
    switch(index) {
    case 7: // SELECT/DESELECT_CARD
        if(state_ != State::Stby && state_ != State::Tran && state_ != State::Prg && state_ != State::Dis) {
            *response = no_response();
        } else if(addressed(argument) && (argument >> 16) != 0) {
            *response = r1b(7, state_ == State::Dis ? busy_until_ : 0);
            if(state_ == State::Stby) state_ = State::Tran;
            if(state_ == State::Dis) state_ = State::Prg;
        } else {
            // Any other address deselects; address 0 deselects every card.
            if(state_ == State::Tran) state_ = State::Stby;
            if(state_ == State::Prg) state_ = State::Dis;
            *response = Response{};
        }
        return true;
    case 13: // SEND_STATUS
        if(state_ == State::Idle || state_ == State::Ready || state_ == State::Ident) {
            *response = no_response();
        } else {
            *response = addressed(argument) ? r1(13) : Response{};
        }
        return true;
    case 16: // SET_BLOCKLEN
        if(state_ != State::Tran) {
            *response = no_response();
            return true;
        }
        if(argument == 0 || argument > 512) {
            sticky_ |= kStatusBlockLenError;
        } else {
            block_len_ = argument;
        }
        *response = r1(16);
        return true;
    case 17:
    case 18:
        *response = state_ == State::Tran ? start_read(index, argument, index == 18) : no_response();
        return true;
    case 24:
    case 25:
        *response = state_ == State::Tran ? start_write(index, argument, index == 25) : no_response();
        return true;
    case 12: // STOP_TRANSMISSION
        *response = (state_ == State::Data || state_ == State::Rcv) ? stop(now_ns) : no_response();
        return true;
    case 55: // APP_CMD
        if(state_ == State::Idle || state_ == State::Ready || state_ == State::Ident) return false;
        if(!addressed(argument)) {
            *response = Response{};
            return true;
        }
        app_ = true;
        *response = r1(55);
        return true;
    default:
        return false;
    }
}

Response ImageCard::start_register_read(uint8_t index, const std::vector<uint8_t>& bytes) {
    Response r = r1(index);
    register_data_ = bytes;
    phase_ = Phase::ReadRegister;
    state_ = State::Data;
    return r;
}

Response ImageCard::start_read(uint8_t index, uint32_t argument, bool multiple) {
    if(locked_) return no_response();
    uint64_t block = argument;
    if(!high_capacity_) {
        if(argument % 512 != 0) {
            sticky_ |= kStatusAddressError;
            return r1(index);
        }
        block = argument / 512;
    }
    if(block >= blocks_) {
        sticky_ |= kStatusOutOfRange;
        return r1(index);
    }
    Response r = r1(index);
    next_block_ = block;
    multiple_ = multiple;
    phase_ = Phase::ReadMemory;
    state_ = State::Data;
    return r;
}

Response ImageCard::start_write(uint8_t index, uint32_t argument, bool multiple) {
    if(locked_) return no_response();
    uint64_t block = argument;
    if(!high_capacity_) {
        if(argument % 512 != 0) {
            sticky_ |= kStatusAddressError;
            return r1(index);
        }
        block = argument / 512;
    }
    if(block >= blocks_) {
        sticky_ |= kStatusOutOfRange;
        return r1(index);
    }
    Response r = r1(index);
    next_block_ = block;
    multiple_ = multiple;
    phase_ = Phase::WriteMemory;
    state_ = State::Rcv;
    return r;
}

Response ImageCard::stop(uint64_t now_ns) {
    Response r = r1(12);
    if(state_ == State::Data) {
        state_ = State::Tran;
    } else {
        // What the card holds is programmed before it takes new work.
        state_ = State::Prg;
        busy_until_ = phase_stays_busy_ ? UINT64_MAX : now_ns + timing_.write_end_busy_ns;
        r.busy_until_ns = busy_until_;
    }
    phase_ = Phase::None;
    return r;
}

uint64_t ImageCard::busy_until_ns(uint64_t now_ns) const {
    return busy_until_ > now_ns ? busy_until_ : 0;
}

uint64_t ImageCard::read_access_ns() const {
    if(phase_ == Phase::ReadRegister) return timing_.read_access_ns / 4;
    // The first block of a command waits for the card's access; the
    // following ones come almost back to back.
    return phase_counted_ ? timing_.read_gap_ns : timing_.read_access_ns;
}

bool ImageCard::io(bool write, uint8_t* data, size_t size, uint64_t offset) {
    while(size > 0) {
        ssize_t n = write ? pwrite(fd_, data, size, (off_t)offset) : pread(fd_, data, size, (off_t)offset);
        if(n <= 0) return false;
        data += n;
        size -= (size_t)n;
        offset += (uint64_t)n;
    }
    return true;
}

DataStatus ImageCard::read_block(uint8_t* out, uint32_t size, const Bus& bus, uint64_t now_ns) {
    (void)now_ns;
    if(phase_ != Phase::ReadMemory && phase_ != Phase::ReadRegister) return DataStatus::None;
    if(phase_silent_) return DataStatus::None;
    max_clock_hz_ = std::max(max_clock_hz_, bus.clock_hz);

    if(phase_ == Phase::ReadRegister) {
        std::fill(out, out + size, 0);
        std::copy_n(register_data_.begin(), std::min<size_t>(size, register_data_.size()), out);
        const bool good = size == register_data_.size() && bus_matches(bus) && !phase_crc_;
        phase_crc_ = false;
        phase_ = Phase::None;
        state_ = State::Tran;
        return good ? DataStatus::Ok : DataStatus::CrcError;
    }

    if(next_block_ >= blocks_) {
        // Past the last block the card sends nothing and says why later.
        sticky_ |= kStatusOutOfRange;
        return DataStatus::None;
    }
    const uint32_t card_block = high_capacity_ ? 512 : block_len_;
    if(!io(false, out, std::min(size, card_block), next_block_ * 512)) {
        sticky_ |= kStatusError;
        return DataStatus::None;
    }
    if(!phase_counted_) {
        stats_.read_operations++;
        phase_counted_ = true;
    }
    stats_.read_blocks++;
    next_block_++;
    if(!multiple_) {
        phase_ = Phase::None;
        state_ = State::Tran;
    }
    if(phase_crc_ || size != card_block || !bus_matches(bus)) {
        phase_crc_ = false;
        return DataStatus::CrcError;
    }
    return DataStatus::Ok;
}

DataStatus ImageCard::write_block(const uint8_t* in, uint32_t size, const Bus& bus, uint64_t now_ns,
                                  uint64_t* busy_until_ns) {
    *busy_until_ns = 0;
    if(phase_ != Phase::WriteMemory) return DataStatus::None;
    max_clock_hz_ = std::max(max_clock_hz_, bus.clock_hz);
    if(phase_crc_ || size != 512 || !bus_matches(bus)) {
        // The card takes nothing of a block it could not check.
        phase_crc_ = false;
        return DataStatus::CrcError;
    }
    if(next_block_ >= blocks_) {
        sticky_ |= kStatusOutOfRange;
        return DataStatus::None;
    }
    if(!io(true, const_cast<uint8_t*>(in), 512, next_block_ * 512)) {
        sticky_ |= kStatusError;
        return DataStatus::None;
    }
    if(!phase_counted_) {
        stats_.write_operations++;
        phase_counted_ = true;
    }
    stats_.write_blocks++;
    next_block_++;
    uint64_t busy = now_ns + timing_.write_block_busy_ns;
    if(!multiple_) {
        busy = now_ns + timing_.write_end_busy_ns;
        phase_ = Phase::None;
        state_ = State::Prg;
    }
    if(phase_stays_busy_) {
        busy = UINT64_MAX;
        state_ = State::Prg;
        phase_ = Phase::None;
    }
    if(state_ == State::Prg) busy_until_ = busy;
    *busy_until_ns = busy;
    return DataStatus::Ok;
}

} // namespace card_model
