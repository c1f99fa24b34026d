#pragma once

// Host-only: a USB Type-C power source at the far end of the cable, with
// or without USB Power Delivery (revision 3.0 or 2.0), as the public USB PD
// standard describes a source's policy:
// - Type-C: its pull-up on one CC line advertises 500 mA (default USB),
//   1.5 A or 3 A; VBUS at 5 V while attached.
// - PD: Source_Capabilities (its fixed and programmable supplies) after
//   attach and after every Hard Reset, repeated every 150 ms until the sink
//   acknowledges them (at most 50 times, then it stays a plain Type-C
//   source). Every message it sends waits for the sink's GoodCRC with its
//   message id (1.1 ms after the message, two retries for 3.0, three for
//   2.0); every message from the sink gets a GoodCRC with the sink's id
//   (a repeated id is acknowledged but not acted on again).
// - Its SenderResponse timer (27 ms) runs from the acknowledged
//   capabilities to the sink's Request: a silent sink gets a Hard Reset.
// - A Request for an object that exists and can give what is asked
//   (fixed: the current; programmable: the voltage in range and the
//   current) is answered Accept, then the supply moves (30 ms) and PS_RDY
//   follows; anything else gets Reject and the old contract stays.
// - A programmable contract needs a Request at least every 15 s, else a
//   Hard Reset.
// - Get_Sink_Cap and Ping can be sent on demand; a second after each new
//   contract (another voltage or current) it sends a Ping, as many sources
//   do.
// - A Hard Reset (either side): VBUS drops to 0 V for 0.7 s and comes back
//   at 5 V, the message ids start over, and the capabilities follow.
// It records what the sink sent and the Hard Resets.

#include "targets/host/models/ucpd_model.h"

#include <cstdint>
#include <functional>
#include <vector>

struct UsbPdSourceSupply {
    bool programmable = false;
    uint32_t min_mv = 5000; // = max_mv for a fixed supply
    uint32_t max_mv = 5000;
    uint32_t max_ma = 3000;
    // Non-zero: this object as it is (a variable or battery supply the
    // source lists but cannot grant).
    uint32_t raw = 0;
};

struct UsbPdSourceConfig {
    uint8_t typec_level = 3; // 1 default USB (500 mA), 2 1.5 A, 3 3 A
    bool pd = false;
    std::vector<UsbPdSourceSupply> supplies;
    uint8_t revision = 2; // header field: 1 for 2.0, 2 for 3.0
    uint8_t cc_line = 1;  // the cable's orientation: 1 or 2
    // Fault: the source acknowledges Requests but never answers them (its
    // SenderResponse timer ends the wait with a Hard Reset).
    bool ignore_requests = false;
};

struct UsbPdSourceMessage {
    uint64_t at_ns;
    uint16_t header;
    std::vector<uint32_t> objects;
    uint8_t type() const {
        return header & 0x1F;
    }
    bool data() const {
        return ((header >> 12) & 7) != 0;
    }
};

class UsbPdSourceModel : public UcpdModelPeer {
public:
    // VBUS as it changes: mV (0 off) and what the source can deliver (mA).
    std::function<void(uint32_t mv, uint32_t ma)> on_vbus;

    void plug(const UsbPdSourceConfig& config);
    void unplug();

    void send_get_sink_cap();
    void send_ping();

    // What the sink sent (GoodCRC not included) and the Hard Resets.
    std::vector<UsbPdSourceMessage> received;
    uint32_t hard_resets_received = 0;
    uint32_t hard_resets_sent = 0;
    // The contract: 0 none.
    uint32_t contract_mv = 0;
    uint32_t contract_ma = 0;
    uint32_t vbus_mv = 0;

    // UcpdModelPeer (inline, so that code built with type information can
    // use the class too).
    void on_message(const std::vector<uint8_t>& bytes) override {
        receive(bytes);
    }
    void on_hard_reset() override {
        receive_hard_reset();
    }

private:
    void receive(const std::vector<uint8_t>& bytes);
    void receive_hard_reset();
    enum class After { Nothing, Caps, Accept, PsRdy };

    // Runs `action` after `delay_ns` unless the source was unplugged or
    // reset since, or `timer` (when given) was stopped or restarted.
    void schedule(uint64_t delay_ns, void (UsbPdSourceModel::*action)(), uint64_t* timer = nullptr);
    static void fire(void* context);
    void send(uint8_t type, const std::vector<uint32_t>& objects, After after);
    void transmit();
    void ack_timeout();
    void ack(uint8_t id);
    void set_vbus(uint32_t mv, uint32_t ma);
    void start_caps();
    void send_caps();
    void caps_retry();
    void sender_response_timeout();
    void pps_timeout();
    void transition();
    void ping_after_contract();
    void hard_reset(bool own);
    void recovered();
    void handle_request(uint32_t rdo);
    void answer_request();
    uint32_t default_ma() const;

    UsbPdSourceConfig config_;
    bool attached_ = false;
    uint64_t generation_ = 1;
    uint8_t tx_id_ = 0;
    int rx_id_ = -1;
    std::vector<uint8_t> pending_;
    After pending_after_ = After::Nothing;
    bool awaiting_ack_ = false;
    uint32_t retries_ = 0;
    uint64_t ack_generation_ = 0;
    uint32_t caps_count_ = 0;
    uint64_t sender_response_generation_ = 0;
    uint64_t pps_generation_ = 0;
    uint32_t next_mv_ = 0, next_ma_ = 0;
    bool next_pps_ = false;
    uint32_t next_rdo_ = 0;
};
