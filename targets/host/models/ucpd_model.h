#pragma once

// Host-only: the USB Type-C / Power Delivery interface UCPD1 on the
// register bus, and the cable to the far end (a USB-PD source).
//
// As the reference manual describes it, in sink mode:
// - CFG1 (half-bit clock divider, inter-frame gap, transition window,
//   prescaler, ordered sets received) takes writes while UCPDEN is clear;
//   UCPDEN, TXDMAEN and RXDMAEN at any time. Clearing UCPDEN resets CR,
//   IMR and the status. The registers answer only while the UCPD1 clock
//   runs (APB1ENR2 bit 23).
// - The Type-C detector of each line enabled in CR CCENABLE, in analog
//   sink mode (ANAMODE), and not disabled (CCxTCDIS) watches the voltage
//   the source's pull-up sets on it: TYPEC_VSTATE_CCx (0 nothing, 1
//   default USB, 2 1.5 A, 3 3.0 A) follows it after a 1 ms debounce, and
//   each change sets TYPECEVTx.
// - Reception on the line PHYCCSEL selects while PHYRXEN is set, for the
//   ordered sets RXORDSETEN enables: RXORDDET with RX_ORDSET once the
//   ordered set is in, then each byte through RXDR (a DMA request, request
//   91, while RXDMAEN is set; otherwise RXNE) and RXMSGEND with RX_PAYSZ
//   at the end, RXERR when the CRC was wrong; a byte nobody took is lost
//   with RXOVR. A Hard Reset sets RXHRSTDET.
// - Transmission: CR TXSEND sends TX_PAYSZ bytes with the TX_ORDSET
//   ordered set, fetched from TXDR (a DMA request, request 90, while
//   TXDMAEN is set): TXMSGSENT at the end, TXUND and TXMSGABT when a byte
//   did not come, TXMSGDISC when the line was busy receiving (the message
//   is dropped). CR TXHRST sends a Hard Reset: HRSTSENT. TXSEND and TXHRST
//   clear themselves.
// - The bit rate is the UCPD kernel clock (HSI16) through the prescaler
//   and the half-bit divider; a message takes its preamble, ordered set,
//   4b5b-coded bytes, CRC and end of packet at that rate. The far end only
//   understands rates within 270-330 kbit/s.
// - The interrupt line (UCPD1) follows SR AND IMR.

#include <cstddef>
#include <cstdint>
#include <vector>

// The far end of the cable.
class UcpdModelPeer {
public:
    virtual ~UcpdModelPeer() = default;
    // A message from the device (header first, without the CRC).
    virtual void on_message(const std::vector<uint8_t>& bytes) = 0;
    // A Hard Reset from the device.
    virtual void on_hard_reset() = 0;
};

// What the cable shows on CC1 and CC2 (0 nothing, 1-3 the source's
// advertisement); both non-zero is a debug accessory.
void ucpd_model_set_cc(uint8_t cc1, uint8_t cc2);
void ucpd_model_set_peer(UcpdModelPeer* peer);
// The far end sends a message (header first) or a Hard Reset. A message
// with `crc_error` arrives damaged.
void ucpd_model_send(const std::vector<uint8_t>& bytes, bool crc_error = false);
void ucpd_model_send_hard_reset();
// How long a message of `bytes` bytes takes at the configured bit rate.
uint64_t ucpd_model_message_ns(size_t bytes);
// Fault: the device's next `count` transmissions find the line busy and
// are discarded.
void ucpd_model_discard_transmissions(uint32_t count);

struct UcpdModelStats {
    uint32_t sent;      // messages the device sent
    uint32_t discarded; // transmissions the peripheral discarded
    uint32_t hard_resets_sent;
    uint32_t received;  // messages the device's receiver took in
    uint32_t ignored;   // messages from the far end the receiver did not take
};
UcpdModelStats ucpd_model_stats(void);

// Puts UCPD1 on the bus (board wiring).
void ucpd_model_attach(void);
