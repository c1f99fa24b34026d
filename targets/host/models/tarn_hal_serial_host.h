#pragma once

// Host-only: the far ends of the simulated serial ports. The USART model
// (usart_model.h) moves bytes at the rate its registers give, in device
// time; whatever is wired to a port's pins is a peer. Used by the
// simulator, the co-processor models and tests; firmware modules never see
// it.
//
// Bytes only reach the wire through the port's pins: a peer gets what the
// port sends while its TX pin is in the port's alternate function, and the
// port gets what a peer sends while its RX pin is. Without a peer the log
// port (USART6) writes to standard output and every other port's output
// goes nowhere.

#include "targets/include/tarn_hal_serial.h"

#include <stddef.h>
#include <stdint.h>

// Whatever is wired to a port on the simulated board.
class TarnHalSerialHostPeer {
public:
    virtual ~TarnHalSerialHostPeer() = default;
    // Bytes the port transmitted, sent at `baud`, delivered once they have
    // left the line (in pieces: a long transmission arrives as it goes).
    // A byte whose rate changed while it was on the line arrives alone,
    // with the rate its frame really had. Runs in interrupt context (a
    // model event), unless the peer is immediate.
    virtual void serial_receive(const uint8_t* data, size_t size, uint32_t baud) = 0;
    // An immediate peer takes the bytes at once, in the writer's context,
    // with no line time spent (the log's standard output).
    virtual bool serial_immediate() const {
        return false;
    }
};

// Wires `peer` to the port (null: the default).
void tarn_hal_serial_host_attach(TarnHalSerialId id, TarnHalSerialHostPeer* peer);

// Peer to port: 8N1 frames at `baud`, one after the other, after whatever
// is already on its way. Each byte carries `errors` (TarnHalSerialRxEvent
// error bits: line noise). The port samples them with its own rate and
// frame format: a byte sent at a rate the port is not set to (more than
// 4 % apart), or whose rate changed on the port's side while it arrived,
// arrives garbled with a framing error. Any thread or interrupt context.
void tarn_hal_serial_host_send(TarnHalSerialId id, const uint8_t* data, size_t size, uint32_t baud, uint32_t errors);
// Forgets whatever is still on its way to the port.
void tarn_hal_serial_host_cancel_rx(TarnHalSerialId id);

// Holds the port's transmitter, as a peer holding the line would: written
// bytes wait in the FIFO until it is released.
void tarn_hal_serial_host_stall_tx(TarnHalSerialId id, bool stalled);

// The rate the port runs at (its kernel clock, PRESC and BRR), 0 while it
// is not enabled.
uint32_t tarn_hal_serial_host_get_rate(TarnHalSerialId id);

// Device time of one 8N1 frame at `baud`.
uint64_t tarn_hal_serial_host_frame_ns(uint32_t baud);

// Bytes the port has put on the wire since the program started.
uint64_t tarn_hal_serial_host_tx_count(TarnHalSerialId id);
