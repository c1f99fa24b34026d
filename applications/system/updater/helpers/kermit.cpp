#include "applications/system/updater/helpers/kermit.h"

#include "core/check.h"
#include "core/log.h"

#include <stdlib.h>
#include <string.h>

#define TAG "Kermit"

#define KERMIT_MARK 0x01
#define KERMIT_END  0x0D

namespace {

constexpr uint8_t tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}
constexpr uint8_t unchar(uint8_t x) {
    return (uint8_t)(x - 32);
}
constexpr uint8_t ctl(uint8_t x) {
    return (uint8_t)(x ^ 64);
}

// Printable range of the single-character fields.
constexpr bool is_printable(uint8_t c) {
    return c >= 32 && c <= 126;
}

// Normal packet overhead: LEN, SEQ and TYPE are counted by the LEN field,
// the mark and the end are not.
constexpr uint32_t NORMAL_LEN_OVERHEAD = 3;
// An extended packet's length field counts the data and the block check.
constexpr uint32_t EXT_LEN_CHECK = 1;
// A data packet must carry at least one file byte, quoted: two data bytes
// and the block check.
constexpr uint32_t MIN_EXT_PACKET_LENGTH = 3;

constexpr size_t FILE_NAME_LENGTH = sizeof(KERMIT_FILE_NAME) - 1;

kermit_packet_t* packet_alloc(size_t size) {
    kermit_packet_t* packet = (kermit_packet_t*)malloc(sizeof(kermit_packet_t));
    packet->data = size ? (uint8_t*)malloc(size) : nullptr;
    packet->sz = (int32_t)size;
    return packet;
}

void next_seq(kermit_t* kermit) {
    kermit->seq_counter = (uint8_t)((kermit->seq_counter + 1) % 64);
}

void rx_release(kermit_t* kermit) {
    if(kermit->rx.contents) {
        kermit_packet_free(kermit->rx.contents);
        kermit->rx.contents = nullptr;
    }
}

void rx_error(kermit_t* kermit) {
    kermit->rx.state = KERMIT_PACKET_STATE_ERROR;
}

// Sends a built packet and releases it; true when the line took all of it.
bool send_packet(kermit_t* kermit, kermit_packet_t* packet) {
    int32_t sent = kermit->io->comms_send(kermit->io_context, packet->data, (size_t)packet->sz);
    bool ok = sent == packet->sz;
    kermit_packet_free(packet);
    return ok;
}

bool send_normal(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    return send_packet(kermit, kermit_create_packet(kermit, type, data, length));
}

// Applies the receiver's parameters from its acknowledgement of Send-Init.
// The effective maximums are the smaller of ours and the receiver's; a
// receiver whose limits cannot carry our packets fails the transfer.
bool kermit_apply_receiver_params(kermit_t* kermit, const kermit_packet_t* contents) {
    int32_t size = contents ? contents->sz : 0;
    if(size != (int32_t)sizeof(kermit_init_packet_t)) {
        TARN_LOG_E(TAG, "Invalid ACK packet size: %ld", (long)size);
        return false;
    }
    kermit_init_packet_t params;
    memcpy(&params, contents->data, sizeof(params));

    if(!is_printable(params.maxl) || !is_printable(params.maxlx1) || !is_printable(params.maxlx2)) {
        TARN_LOG_E(TAG, "Invalid receiver parameters: %02x %02x %02x", params.maxl, params.maxlx1, params.maxlx2);
        return false;
    }
    // A blank field asks for the protocol's default.
    uint32_t maxl = params.maxl == ' ' ? KERMIT_DEFAULT_PACKET_LENGTH : unchar(params.maxl);
    uint32_t maxlx = params.maxlx1 == ' ' && params.maxlx2 == ' '
                         ? KERMIT_DEFAULT_EXT_PACKET_LENGTH
                         : (uint32_t)unchar(params.maxlx1) * 95U + unchar(params.maxlx2);
    if(maxl < KERMIT_MAX_PACKET_LENGTH) kermit->max_packet_length = maxl;
    if(maxlx < KERMIT_MAX_EXT_PACKET_LENGTH) kermit->max_ext_packet_length = maxlx;
    TARN_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", (long)kermit->max_packet_length,
               (long)kermit->max_ext_packet_length);

    if(kermit->max_packet_length < FILE_NAME_LENGTH + NORMAL_LEN_OVERHEAD ||
       kermit->max_ext_packet_length < MIN_EXT_PACKET_LENGTH) {
        TARN_LOG_E(TAG, "Receiver limits too small: max len %ld, max ext len %ld", (long)maxl, (long)maxlx);
        return false;
    }
    return true;
}

// Control-prefix encoding: returns the encoded length.
size_t kermit_encode(const uint8_t* in, size_t length, uint8_t* out) {
    size_t n = 0;
    for(size_t i = 0; i < length; i++) {
        uint8_t b = in[i];
        if((b & 0x60) == 0 || b == 127) {
            out[n++] = '#';
            out[n++] = ctl(b);
        } else if(b == '#') {
            out[n++] = '#';
            out[n++] = '#';
        } else {
            out[n++] = b;
        }
    }
    return n;
}

// The next data packet, or the end-of-file packet once the file is
// exhausted. False on a read error or when the line did not take the packet.
bool kermit_encode_file_data_packet(kermit_t* kermit) {
    tarn_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA);
    tarn_check(kermit->max_ext_packet_length >= MIN_EXT_PACKET_LENGTH);

    // Every byte may need quoting, and the length field also counts the
    // block check: this many file bytes always fit.
    const size_t encoded_max = kermit->max_ext_packet_length - EXT_LEN_CHECK;
    const size_t raw_max = encoded_max / 2;

    uint8_t* raw = (uint8_t*)malloc(raw_max);
    int32_t read = kermit->io->src_file_read(kermit->io_context, raw, raw_max);
    if(read < 0 || (size_t)read > raw_max) {
        free(raw);
        TARN_LOG_E(TAG, "File read error");
        return false;
    }

    bool ok;
    if(read > 0) {
        uint8_t* encoded = (uint8_t*)malloc(encoded_max);
        size_t length = kermit_encode(raw, (size_t)read, encoded);
        free(raw);
        ok = send_packet(kermit, kermit_create_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, encoded, length));
        free(encoded);
    } else {
        free(raw);
        TARN_LOG_I(TAG, "EOF packet");
        ok = send_normal(kermit, KERMIT_PACKET_TYPE_EOF, nullptr, 0);
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
    }
    return ok;
}

bool kermit_process_ack(kermit_t* kermit) {
    switch(kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS: {
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
        bool params_ok = kermit_apply_receiver_params(kermit, kermit->rx.contents);
        // The file header goes out even after unacceptable parameters (the
        // transfer still fails), but only while it fits the limits in force.
        if(FILE_NAME_LENGTH + NORMAL_LEN_OVERHEAD > kermit->max_packet_length) return false;
        bool sent =
            send_normal(kermit, KERMIT_PACKET_TYPE_FILE, (const uint8_t*)KERMIT_FILE_NAME, FILE_NAME_LENGTH);
        return params_ok && sent;
    }
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA:
        return kermit_encode_file_data_packet(kermit);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return send_normal(kermit, KERMIT_PACKET_TYPE_BREAK, nullptr, 0);
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        TARN_LOG_I(TAG, "File transfer done");
        return true;
    default:
        TARN_LOG_E(TAG, "Invalid state for ACK packet: %d", (int)kermit->file_transfer_state);
        return false;
    }
}

// The block check of the packet just received, as it should read.
uint8_t rx_expected_checksum(const kermit_t* kermit) {
    uint32_t length = kermit->rx.contents ? (uint32_t)kermit->rx.contents->sz : 0;
    uint32_t sum = (uint32_t)tochar(length + NORMAL_LEN_OVERHEAD) + tochar(kermit->rx.seq) + (uint8_t)kermit->rx.type;
    for(uint32_t i = 0; i < length; i++) sum += kermit->rx.contents->data[i];
    return (uint8_t)((sum + ((sum >> 6) & 3)) & 63);
}

bool kermit_process_packet(kermit_t* kermit) {
    // The block check is verified: a damaged acknowledgement must not move
    // the transfer on.
    if(kermit->rx.checksum != rx_expected_checksum(kermit)) {
        TARN_LOG_E(TAG, "Invalid checksum");
        return false;
    }
    if((kermit->rx.seq + 1) % 64 != kermit->seq_counter) {
        TARN_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    switch(kermit->rx.type) {
    case KERMIT_PACKET_TYPE_NAK:
        TARN_LOG_E(TAG, "NAK received");
        return false;
    case KERMIT_PACKET_TYPE_ACK:
        return kermit_process_ack(kermit);
    default:
        TARN_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", (char)kermit->rx.type, (unsigned)kermit->rx.type);
        return false;
    }
}

bool kermit_feed_byte(kermit_t* kermit, uint8_t byte) {
    kermit_rx_t* rx = &kermit->rx;
    switch(rx->state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
        if(byte == KERMIT_MARK) rx->state = KERMIT_PACKET_STATE_WAIT_LEN;
        return true;

    case KERMIT_PACKET_STATE_WAIT_LEN: {
        uint8_t length = unchar(byte);
        if(length > kermit->max_packet_length) {
            TARN_LOG_E(TAG, "Invalid packet length: %u > %lu", (unsigned)length, (unsigned long)kermit->max_packet_length);
            rx_error(kermit);
            return false;
        }
        if(rx->contents) {
            TARN_LOG_E(TAG, "Packet already allocated but not processed");
            rx_error(kermit);
            return false;
        }
        if(length < NORMAL_LEN_OVERHEAD) {
            TARN_LOG_E(TAG, "Invalid packet length: %u < 3", (unsigned)length);
            rx_error(kermit);
            return false;
        }
        rx->len = (uint8_t)(length - NORMAL_LEN_OVERHEAD);
        if(rx->len > 0) rx->contents = packet_alloc(rx->len);
        rx->state = KERMIT_PACKET_STATE_WAIT_SEQ;
        return true;
    }

    case KERMIT_PACKET_STATE_WAIT_SEQ:
        rx->seq = unchar(byte);
        rx->state = KERMIT_PACKET_STATE_WAIT_TYPE;
        return true;

    case KERMIT_PACKET_STATE_WAIT_TYPE:
        rx->type = (kermit_packet_type_t)byte;
        rx->state = rx->len > 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;

    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
        tarn_check(rx->contents && rx->len > 0);
        if(byte == KERMIT_END) {
            TARN_LOG_E(TAG, "Packet ended early");
            rx_error(kermit);
            return false;
        }
        rx->contents->data[rx->contents->sz - rx->len] = byte;
        rx->len--;
        if(rx->len == 0) rx->state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;

    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
        rx->checksum = unchar(byte);
        rx->state = KERMIT_PACKET_STATE_WAIT_END;
        return true;

    case KERMIT_PACKET_STATE_WAIT_END: {
        if(byte != KERMIT_END) {
            TARN_LOG_E(TAG, "Invalid end of packet");
            rx_error(kermit);
            return false;
        }
        bool result = kermit_process_packet(kermit);
        rx_release(kermit);
        rx->state = KERMIT_PACKET_STATE_WAIT_MARK;
        return result;
    }

    case KERMIT_PACKET_STATE_ERROR:
        TARN_LOG_E(TAG, "Error state");
        TARN_LOG_E(TAG, "Invalid state: %d", (int)rx->state);
        return false;

    default:
        TARN_LOG_E(TAG, "Invalid state: %d", (int)rx->state);
        return false;
    }
}

void kermit_write_packet_end(uint8_t* end_of_data, const uint8_t* checked, size_t checked_length) {
    kermit_packet_footer_t footer = {kermit_checksum(checked, checked_length), KERMIT_END};
    memcpy(end_of_data, &footer, sizeof(footer));
}

} // namespace

uint8_t kermit_checksum(const uint8_t* data, size_t length) {
    tarn_assert(data || length == 0);
    uint32_t sum = 0;
    for(size_t i = 0; i < length; i++) sum += data[i];
    return tochar((sum + ((sum >> 6) & 3)) & 63);
}

kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    tarn_assert(kermit);
    tarn_check(length == 0 || data);
    // The LEN field counts SEQ, TYPE and the block check besides the data.
    tarn_check(length + NORMAL_LEN_OVERHEAD <= kermit->max_packet_length);

    const size_t header_size = sizeof(kermit_packet_header_t);
    kermit_packet_t* packet = packet_alloc(header_size + length + sizeof(kermit_packet_footer_t));
    kermit_packet_header_t header = {
        KERMIT_MARK, tochar((uint32_t)length + NORMAL_LEN_OVERHEAD), tochar(kermit->seq_counter), (uint8_t)type};
    memcpy(packet->data, &header, header_size);
    if(length) memcpy(packet->data + header_size, data, length);
    kermit_write_packet_end(packet->data + header_size + length, packet->data + 1, header_size - 1 + length);

    next_seq(kermit);
    return packet;
}

kermit_packet_t* kermit_create_ext_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data,
                                          size_t length) {
    tarn_assert(kermit);
    tarn_check(length == 0 || data);
    // The length field counts the data and the block check.
    tarn_check(length + EXT_LEN_CHECK <= kermit->max_ext_packet_length);
    tarn_check(length + EXT_LEN_CHECK <= KERMIT_MAX_EXT_PACKET_LENGTH);

    const size_t header_size = sizeof(kermit_packet_ext_header_t);
    kermit_packet_t* packet = packet_alloc(header_size + length + sizeof(kermit_packet_footer_t));
    const uint32_t lenx = (uint32_t)length + EXT_LEN_CHECK;
    kermit_packet_ext_header_t header = {KERMIT_MARK,        tochar(0),          tochar(kermit->seq_counter),
                                         (uint8_t)type,      tochar(lenx / 95), tochar(lenx % 95),
                                         0};
    header.header_checksum = kermit_checksum(&header.blank, 5);
    memcpy(packet->data, &header, header_size);
    if(length) memcpy(packet->data + header_size, data, length);
    kermit_write_packet_end(packet->data + header_size + length, packet->data + 1, header_size - 1 + length);

    next_seq(kermit);
    return packet;
}

void kermit_packet_free(kermit_packet_t* packet) {
    tarn_assert(packet);
    free(packet->data);
    free(packet);
}

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    tarn_assert(io);
    tarn_assert(io->src_file_read && io->comms_send);
    kermit_t* kermit = (kermit_t*)malloc(sizeof(kermit_t));
    kermit->io = io;
    kermit->io_context = context;
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    tarn_assert(kermit);
    kermit_reset_state(kermit);
    free(kermit);
}

void kermit_reset_state(kermit_t* kermit) {
    tarn_assert(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    rx_release(kermit);
    kermit->rx = {};
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    tarn_assert(kermit);
    tarn_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;

    kermit_init_packet_t init = {
        .maxl = tochar(kermit->max_packet_length),
        .timo = tochar(timeout_seconds),
        .npad = tochar(0),
        .padc = ctl(0),
        .eol = tochar(KERMIT_END),
        .qctl = '#',
        .ebq = 'N',
        .bct = '1',
        .rpt = ' ',
        .capas = tochar(2), // long packets
        .wslots = tochar(0),
        .maxlx1 = tochar(kermit->max_ext_packet_length / 95),
        .maxlx2 = tochar(kermit->max_ext_packet_length % 95),
    };
    return send_normal(kermit, KERMIT_PACKET_TYPE_INIT, (const uint8_t*)&init, sizeof(init));
}

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    tarn_assert(kermit);
    tarn_assert(data);
    tarn_check(length > 0);
    for(size_t i = 0; i < length; i++) {
        if(!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

bool kermit_is_active(kermit_t* kermit) {
    tarn_assert(kermit);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}
