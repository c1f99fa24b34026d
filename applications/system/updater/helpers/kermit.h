#pragma once

// Sending half of a Kermit file transfer, just large enough to push one
// firmware file to the co-processor's bootloader (the receiver).
//
// Event driven: it owns no thread and no port. The owner starts it, feeds it
// every byte received from the line, and supplies two callbacks: one reads
// the file, one sends bytes. Each acknowledgement makes it send the next
// packet: Send-Init, file header, data packets, end of file, break. There
// are no retransmissions and no timers: a NAK, a sequence error or a
// malformed packet ends the transfer with an error; the owner's watchdog
// covers silence.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Packet TYPE characters (any byte can arrive in the field: one byte wide).
typedef enum : uint8_t {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_FILE = 'F',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
} kermit_packet_type_t;

// States of the packet receiver.
typedef enum {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef enum {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2, // declared, never entered
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

// Callbacks of the owner.
typedef struct {
    // Next bytes of the file into `buffer` (at most `size`): the count read,
    // 0 at the end of the file, a negative value on a read error (the
    // transfer then fails).
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t size);
    // Sends bytes on the line; returns the count sent.
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} kermit_io_t;

// An owned byte buffer: a whole packet as built, or the data field of a
// packet being received.
typedef struct {
    uint8_t* data;
    int32_t sz;
} kermit_packet_t;

// Wire layouts.
typedef struct __attribute__((packed)) {
    uint8_t mark;   // 0x01
    uint8_t length; // tochar(data length + 3)
    uint8_t seq;    // tochar(sequence number)
    uint8_t type;
} kermit_packet_header_t;

typedef struct __attribute__((packed)) {
    uint8_t mark;            // 0x01
    uint8_t blank;           // tochar(0): the extended form
    uint8_t seq;
    uint8_t type;
    uint8_t length1;         // tochar((data length + 1) / 95)
    uint8_t length2;         // tochar((data length + 1) % 95)
    uint8_t header_checksum; // block check over blank..length2
} kermit_packet_ext_header_t;

typedef struct __attribute__((packed)) {
    uint8_t checksum; // block check type 1
    uint8_t end;      // 0x0D
} kermit_packet_footer_t;

// Data field of the Send-Init packet and of its acknowledgement.
typedef struct __attribute__((packed)) {
    uint8_t maxl;
    uint8_t timo;
    uint8_t npad;
    uint8_t padc;
    uint8_t eol;
    uint8_t qctl;
    uint8_t ebq;
    uint8_t bct;
    uint8_t rpt;
    uint8_t capas;
    uint8_t wslots;
    uint8_t maxlx1;
    uint8_t maxlx2;
} kermit_init_packet_t;

// The packet being received.
typedef struct {
    kermit_packet_t* contents; // data field, null when none is held
    kermit_packet_type_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint8_t len;       // data bytes still expected
    uint16_t checksum; // the received block check, decoded
} kermit_rx_t;

typedef struct {
    uint32_t max_packet_length;     // longest normal packet (94 until negotiated)
    uint32_t max_ext_packet_length; // longest extended packet length field (9024 until negotiated)
    uint8_t seq_counter;            // sequence number of the next packet, 0-63
    const kermit_io_t* io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
} kermit_t;

// Our own limits, announced in the Send-Init packet.
#define KERMIT_MAX_PACKET_LENGTH     94U
#define KERMIT_MAX_EXT_PACKET_LENGTH 9024U // 95 * 95 - 1, the largest expressible
// What a receiver that leaves its MAXL or MAXLX fields blank takes.
#define KERMIT_DEFAULT_PACKET_LENGTH     80U
#define KERMIT_DEFAULT_EXT_PACKET_LENGTH 500U
// Name announced in the file header, whatever file is sent.
#define KERMIT_FILE_NAME "FIRMWA.RPS"

kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
// Back to the start of a transfer: sequence 0, default maximums, any
// received packet released, receiver waiting for a mark, state IDLE.
void kermit_reset_state(kermit_t* kermit);
// Only in IDLE: sends the Send-Init packet (with `timeout_seconds` in its
// timeout field); true when the whole packet went out.
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);
// Feeds received bytes one by one; false at the first byte that fails the
// transfer.
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
// The transfer is not DONE.
bool kermit_is_active(kermit_t* kermit);

// Packet building: the whole packet as it goes on the line. Advances the
// sequence number.
kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length);
kermit_packet_t* kermit_create_ext_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data,
                                          size_t length);
void kermit_packet_free(kermit_packet_t* packet);
// Block check type 1 over `length` bytes, as the printable character.
uint8_t kermit_checksum(const uint8_t* data, size_t length);

#ifdef __cplusplus
}
#endif
