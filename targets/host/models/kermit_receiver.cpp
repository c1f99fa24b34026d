/*
 * Parses Kermit packets from the line one byte at a time and answers them. feed runs a per-byte
 * parser (parse_) that collects the header and data bytes and verifies the type-1 block check,
 * then hands each intact packet to handle. handle enforces the transfer order Send-Init, file
 * header, data, end of file, break, and appends the acknowledgement to the caller's reply vector.
 * Damaged packets get a NAK and parsing waits for the next mark. Protocol errors go through fail,
 * which sends one error packet and freezes the receiver. The expected sequence number advances
 * modulo 64 only after an acknowledgement.
 */
#include "targets/host/models/kermit_receiver.h"

namespace {

constexpr uint8_t MARK = 0x01;
constexpr uint8_t END = 0x0D;

// Kermit's printable encoding of small numbers: 0 becomes ' ' and 94 becomes '~'; unchar undoes
// it.
uint8_t tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}
int unchar(uint8_t x) {
    return (int)x - 32;
}
bool printable(uint8_t x) {
    return x >= 32 && x <= 126;
}

// Type-1 check: sums every byte after the mark up to the check, folds bits 7-6 of the sum into the
// low six bits, then makes the result printable. For example, a sum of 200 gives 200 + 3 = 203,
// then 203 & 63 = 11, which is sent as '+'.
uint8_t block_check(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    uint32_t s = 0;
    for(uint8_t c : a) s += c;
    for(uint8_t c : b) s += c;
    return tochar((s + ((s >> 6) & 3)) & 63);
}

} // namespace

KermitReceiver::KermitReceiver(const KermitReceiverConfig& config)
    : config_(config) {
}

void KermitReceiver::send(uint8_t seq, uint8_t type, const std::string& data, std::vector<uint8_t>* reply) {
    // Answers are short: always the normal form.
    std::vector<uint8_t> covered = {tochar((uint32_t)data.size() + 3), tochar(seq), type};
    covered.insert(covered.end(), data.begin(), data.end());
    reply->push_back(MARK);
    reply->insert(reply->end(), covered.begin(), covered.end());
    reply->push_back(block_check(covered, {}));
    reply->push_back(END);
}

void KermitReceiver::fail(const std::string& why, uint8_t seq, std::vector<uint8_t>* reply) {
    // Only the first failure is reported; after Done or Failed, nothing more is sent and the first
    // reason is kept.
    if(state_ == State::Failed || state_ == State::Done) return;
    error_ = why;
    state_ = State::Failed;
    send(seq, 'E', why.substr(0, 80), reply);
}

// Unquotes with the control prefix the sender announced. Returns false when the data ends on a
// lone prefix. With '#', "#M" becomes 0x0D ('M' is 0x4D, xor 0x40), and "##" stays '#'.
bool KermitReceiver::decode(const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
    for(size_t i = 0; i < data.size(); i++) {
        uint8_t c = data[i];
        if(c == qctl_) {
            if(++i == data.size()) return false; // prefix without its character
            c = data[i];
            uint8_t low = c & 0x7F;
            // A prefixed '?'..'_' (with or without the eighth bit) stands for
            // a control character; anything else stands for itself.
            if(low >= 0x3F && low <= 0x5F) c ^= 0x40;
        }
        out->push_back(c);
    }
    return true;
}

void KermitReceiver::handle(uint8_t seq, uint8_t type, const std::vector<uint8_t>& data, std::vector<uint8_t>* reply) {
    // Any other number, including a repeat of the previous packet, ends the transfer.
    if(seq != expected_seq_) {
        fail("sequence error", seq, reply);
        return;
    }
    std::string ack;
    switch(type) {
    case 'S': {
        if(state_ != State::WaitInit || data.empty()) {
            fail("unexpected Send-Init", seq, reply);
            return;
        }
        // Send-Init data fields by position: 0 MAXL, 5 QCTL, 9 CAPAS (value 2 means long packets),
        // 11 and 12 MAXLX1 and MAXLX2 in base 95. For example, "~~" gives 94 * 95 + 94 = 9024.
        sender_maxl_ = printable(data[0]) ? (uint32_t)unchar(data[0]) : 0;
        if(data.size() > 5 && printable(data[5])) qctl_ = data[5];
        if(data.size() > 9 && (unchar(data[9]) & 2) && data.size() >= 13) {
            sender_maxlx_ = (uint32_t)(unchar(data[11]) * 95 + unchar(data[12]));
        }
        if(!config_.init_ack_override.empty()) {
            ack = config_.init_ack_override;
        } else {
            const uint32_t maxl = config_.max_packet_length, maxlx = config_.max_ext_packet_length;
            // Default parameters in Send-Init order: MAXL, TIME 5, NPAD 0, PADC 0x40, EOL CR, QCTL
            // '#', QBIN 'N', CHKT '1', REPT ' ', CAPAS long packets, WINDO 0, then MAXLX split
            // into base 95.
            ack = {(char)tochar(maxl), (char)tochar(5), (char)tochar(0), (char)0x40, (char)tochar(END), '#', 'N',
                   '1', ' ', (char)tochar(2), (char)tochar(0), (char)tochar(maxlx / 95), (char)tochar(maxlx % 95)};
        }
        state_ = State::WaitFile;
        break;
    }
    case 'F': {
        std::vector<uint8_t> name;
        if(state_ != State::WaitFile || !decode(data, &name)) {
            fail("unexpected file header", seq, reply);
            return;
        }
        file_name_.assign(name.begin(), name.end());
        state_ = State::WaitData;
        break;
    }
    case 'D': {
        if(state_ != State::WaitData) {
            fail("unexpected data", seq, reply);
            return;
        }
        data_packets_++;
        // The refused packet's bytes are not kept, and the transfer stops as Failed without an
        // error packet; its type is still recorded.
        if(data_packets_ == config_.nak_data_packet) {
            send(seq, 'N', "", reply);
            state_ = State::Failed;
            error_ = "data packet refused";
            packet_types_ += 'D';
            return;
        }
        std::vector<uint8_t> bytes;
        if(!decode(data, &bytes)) {
            fail("bad quoting", seq, reply);
            return;
        }
        // The longest field is measured before unquoting, the file bytes after.
        if(data.size() > longest_data_field_) longest_data_field_ = (uint32_t)data.size();
        if(bytes.size() > most_file_bytes_) most_file_bytes_ = (uint32_t)bytes.size();
        file_.insert(file_.end(), bytes.begin(), bytes.end());
        // The data is kept and the expected number advances as usual; only the acknowledgement
        // carries a wrong number, e.g. packet 62 is acknowledged as 5.
        if(data_packets_ == config_.wrong_seq_data_packet) {
            packet_types_ += 'D';
            send((uint8_t)((seq + 7) % 64), 'Y', "", reply);
            expected_seq_ = (uint8_t)((expected_seq_ + 1) % 64);
            return;
        }
        break;
    }
    case 'Z':
        if(state_ != State::WaitData) {
            fail("unexpected end of file", seq, reply);
            return;
        }
        state_ = State::WaitBreak;
        break;
    case 'B':
        if(state_ != State::WaitBreak) {
            fail("unexpected break", seq, reply);
            return;
        }
        state_ = State::Done;
        break;
    default:
        fail(std::string("unexpected packet type ") + (char)type, seq, reply);
        return;
    }
    packet_types_ += (char)type;
    send(seq, 'Y', ack, reply);
    expected_seq_ = (uint8_t)((expected_seq_ + 1) % 64);
}

void KermitReceiver::packet_complete(std::vector<uint8_t>* reply) {
    handle(seq_, type_, data_, reply);
}

void KermitReceiver::feed(const uint8_t* data, size_t length, std::vector<uint8_t>* reply) {
    for(size_t i = 0; i < length; i++) {
        if(state_ == State::Done || state_ == State::Failed) return;
        uint8_t b = data[i];
        // A mark in the middle of a packet silently drops the partial one.
        if(b == MARK) {
            // A mark always starts a new packet.
            parse_ = Parse::Len;
            header_.clear();
            data_.clear();
            extended_ = false;
            continue;
        }
        switch(parse_) {
        case Parse::Mark:
            break; // between packets: line terminators and noise
        case Parse::Len: {
            header_.push_back(b);
            int len = unchar(b);
            // LEN 0 announces an extended packet; 1 or 2 cannot hold sequence, type and check.
            if(!printable(b) || (len != 0 && len < 3)) {
                fail("bad packet length", expected_seq_, reply);
                return;
            }
            extended_ = len == 0;
            len_field_ = (uint32_t)len;
            if(!extended_ && len_field_ > config_.max_packet_length) {
                fail("packet longer than announced", expected_seq_, reply);
                return;
            }
            // For example, LEN '~' (94) leaves 91 data bytes.
            data_expected_ = extended_ ? 0 : len_field_ - 3;
            parse_ = Parse::Seq;
            break;
        }
        case Parse::Seq:
            header_.push_back(b);
            if(!printable(b) || unchar(b) > 63) {
                fail("bad sequence number", expected_seq_, reply);
                return;
            }
            seq_ = (uint8_t)unchar(b);
            parse_ = Parse::Type;
            break;
        case Parse::Type:
            header_.push_back(b);
            type_ = b;
            // An extended header continues after the type; a normal packet without data goes
            // straight to its check.
            parse_ = extended_ ? Parse::Lenx1 : (data_expected_ ? Parse::Data : Parse::Check);
            break;
        case Parse::Lenx1:
        case Parse::Lenx2:
            header_.push_back(b);
            if(!printable(b)) {
                fail("bad extended length", expected_seq_, reply);
                return;
            }
            parse_ = parse_ == Parse::Lenx1 ? Parse::Lenx2 : Parse::Hcheck;
            break;
        case Parse::Hcheck: {
            // The header check covers LEN, SEQ, TYPE, LENX1 and LENX2. On a mismatch the receiver
            // NAKs with the number it expects and waits for the next mark.
            if(b != block_check(header_, {})) {
                send(expected_seq_, 'N', "", reply);
                parse_ = Parse::Mark;
                break;
            }
            header_.push_back(b);
            // header_ holds LEN, SEQ, TYPE, LENX1 and LENX2 at indices 0-4. LENX counts the data
            // plus the one check byte, so "~~" (9024) carries 9023 data bytes.
            lenx_ = (uint32_t)(unchar(header_[3]) * 95 + unchar(header_[4]));
            if(lenx_ < 1 || lenx_ > config_.max_ext_packet_length) {
                fail("extended packet longer than announced", expected_seq_, reply);
                return;
            }
            data_expected_ = lenx_ - 1;
            parse_ = data_expected_ ? Parse::Data : Parse::Check;
            break;
        }
        case Parse::Data:
            data_.push_back(b);
            if(data_.size() == data_expected_) parse_ = Parse::Check;
            break;
        case Parse::Check:
            parse_ = Parse::Mark;
            // For extended packets header_ now also holds the header check, so the final check
            // covers it as well.
            if(b != block_check(header_, data_)) {
                send(expected_seq_, 'N', "", reply);
                break;
            }
            packet_complete(reply);
            break;
        }
    }
}
