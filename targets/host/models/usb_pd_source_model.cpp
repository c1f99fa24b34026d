// The USB power source at the far end of the simulated device's cable.

#include "targets/host/models/usb_pd_source_model.h"

#include "targets/host/models/model_time.h"
#include "targets/host/regs/reg_bus_host.h"

#include "lib/kernel/port/host/kernel_host.h"

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kFirstSourceCapNs = 150 * kMs;
constexpr uint64_t kSendSourceCapNs = 150 * kMs;
constexpr uint32_t kCapsCount = 50;
constexpr uint64_t kReceiveNs = 1'100'000;
constexpr uint64_t kSenderResponseNs = 27 * kMs;
constexpr uint64_t kTransitionNs = 30 * kMs;
constexpr uint64_t kPpsTimeoutNs = 15'000 * kMs;
constexpr uint64_t kSrcRecoverNs = 700 * kMs;
constexpr uint64_t kPingAfterContractNs = 1'000 * kMs;

// Message types (control, then data).
constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPing = 5, kPsRdy = 6, kGetSinkCap = 8;
constexpr uint8_t kSourceCaps = 1, kRequest = 2;

// Context for one scheduled callback, owned by the event queue and freed by fire. It records the
// generation and, when a timer counter is given, the counter value at scheduling time.
struct Pending {
    UsbPdSourceModel* model;
    uint64_t generation;
    uint64_t* timer;
    uint64_t token;
    void (UsbPdSourceModel::*action)();
};

uint16_t header(uint8_t type, uint8_t revision, uint8_t id, size_t objects) {
    // Power role source, data role DFP.
    return (uint16_t)((type & 0x1F) | (1u << 5) | ((revision & 3u) << 6) | (1u << 8) | ((id & 7u) << 9) |
                      ((objects & 7u) << 12));
}

// Serializes little-endian: two header bytes, then four bytes for each object, lowest byte first.
// One object gives 6 bytes.
std::vector<uint8_t> encode(uint16_t h, const std::vector<uint32_t>& objects) {
    std::vector<uint8_t> bytes = {(uint8_t)h, (uint8_t)(h >> 8)};
    for(uint32_t o : objects) {
        for(int b = 0; b < 4; b++) bytes.push_back((uint8_t)(o >> (8 * b)));
    }
    return bytes;
}

} // namespace

void UsbPdSourceModel::fire(void* context) {
    Pending* p = static_cast<Pending*>(context);
    {
        RegBusHostLock lock;
        UsbPdSourceModel* m = p->model;
        // Runs the action only if no plug, unplug or hard reset has bumped generation_ since
        // scheduling. When a counter was given, it must also still hold the token, so only the
        // newest event on that counter acts.
        if(p->generation == m->generation_ && (!p->timer || *p->timer == p->token)) (m->*(p->action))();
    }
    // Freed after the lock is released, whether or not the action ran.
    delete p;
}

void UsbPdSourceModel::schedule(uint64_t delay_ns, void (UsbPdSourceModel::*action)(), uint64_t* timer) {
    uint64_t token = 0;
    // Incrementing the counter supersedes every earlier event on it. For example, ack_generation_
    // at 4 gives token 5; when ack() raises it to 6, the queued ack_timeout finds 6 != 5 and does
    // nothing.
    if(timer) token = ++*timer;
    kernel_host_event_schedule_in(delay_ns, fire, new Pending{this, generation_, timer, token, action});
}

uint32_t UsbPdSourceModel::default_ma() const {
    // Type-C current advertised before any PD contract: level 2 gives 1500 mA, level 3 gives 3000
    // mA, anything else 500 mA.
    switch(config_.typec_level) {
    case 2:
        return 1500;
    case 3:
        return 3000;
    default:
        return 500;
    }
}

void UsbPdSourceModel::set_vbus(uint32_t mv, uint32_t ma) {
    vbus_mv = mv;
    if(on_vbus) on_vbus(mv, ma);
}

void UsbPdSourceModel::plug(const UsbPdSourceConfig& config) {
    RegBusHostLock lock;
    config_ = config;
    attached_ = true;
    generation_++;
    ucpd_model_set_peer(this);
    const uint8_t level = config.typec_level & 3;
    // Only the CC line selected by cc_line carries the level. Any cc_line other than 1 or 2 leaves
    // both lines at 0.
    ucpd_model_set_cc(config.cc_line == 1 ? level : 0, config.cc_line == 2 ? level : 0);
    contract_mv = contract_ma = 0;
    set_vbus(5000, default_ma());
    if(config_.pd) {
        tx_id_ = 0;
        // -1 matches no 3-bit id, so the first message after attach is never mistaken for a retry.
        rx_id_ = -1;
        caps_count_ = 0;
        schedule(kFirstSourceCapNs, &UsbPdSourceModel::send_caps);
    }
}

void UsbPdSourceModel::unplug() {
    RegBusHostLock lock;
    attached_ = false;
    generation_++;
    awaiting_ack_ = false;
    contract_mv = contract_ma = 0;
    ucpd_model_set_cc(0, 0);
    set_vbus(0, 0);
}

void UsbPdSourceModel::send(uint8_t type, const std::vector<uint32_t>& objects, After after) {
    // Only one message is in flight: this overwrites pending_ and resets the retry count even if
    // an earlier send is still unacknowledged.
    pending_ = encode(header(type, config_.revision, tx_id_, objects.size()), objects);
    pending_after_ = after;
    retries_ = 0;
    awaiting_ack_ = true;
    transmit();
}

void UsbPdSourceModel::transmit() {
    ucpd_model_send(pending_);
    // The timeout covers the message's air time plus kReceiveNs. Each retransmission reschedules
    // it on ack_generation_, cancelling the previous timeout.
    schedule(ucpd_model_message_ns(pending_.size()) + kReceiveNs, &UsbPdSourceModel::ack_timeout, &ack_generation_);
}

void UsbPdSourceModel::ack_timeout() {
    if(!awaiting_ack_) return;
    // Revision 2 and up allows 2 retries (3 transmissions in all); older revisions allow 3 retries
    // (4 transmissions).
    const uint32_t retries = config_.revision >= 2 ? 2 : 3;
    if(retries_ < retries) {
        retries_++;
        transmit();
        return;
    }
    awaiting_ack_ = false;
    // Capabilities nobody acknowledged are sent again later; another
    // message the sink did not take ends the exchange.
    if(pending_after_ == After::Caps) {
        schedule(kSendSourceCapNs, &UsbPdSourceModel::caps_retry);
    }
}

void UsbPdSourceModel::caps_retry() {
    send_caps();
}

void UsbPdSourceModel::send_caps() {
    // Each round of Source_Capabilities counts, including retries scheduled by ack_timeout. After
    // 50 rounds the source stops; plug and recovered reset the count.
    if(caps_count_ >= kCapsCount) return; // not a PD sink: stays a Type-C source
    caps_count_++;
    std::vector<uint32_t> pdos;
    for(const UsbPdSourceSupply& s : config_.supplies) {
        if(s.raw) {
            pdos.push_back(s.raw);
        } else if(s.programmable) {
            // Programmable object: type 3 in bits 30-31, maximum and minimum voltage in 100 mV
            // units at bits 17 and 8, and current in 50 mA units.
            pdos.push_back((3u << 30) | ((s.max_mv / 100) << 17) | ((s.min_mv / 100) << 8) | (s.max_ma / 50));
        } else {
            // Fixed object: voltage in 50 mV units at bit 10, current in 10 mA units. For example,
            // 5000 mV and 3000 mA give (100 << 10) | 300.
            uint32_t pdo = ((s.max_mv / 50) << 10) | (s.max_ma / 10);
            // Set only if a fixed supply comes first, since a raw or programmable object before it
            // makes pdos non-empty.
            if(pdos.empty()) pdo |= 1u << 26; // USB communications capable, on the 5 V object
            pdos.push_back(pdo);
        }
    }
    send(kSourceCaps, pdos, After::Caps);
}

void UsbPdSourceModel::ack(uint8_t id) {
    // A GoodCRC for any id other than the one in flight is ignored.
    if(!awaiting_ack_ || id != tx_id_) return;
    awaiting_ack_ = false;
    ack_generation_++;
    tx_id_ = (tx_id_ + 1) & 7;
    switch(pending_after_) {
    case After::Caps:
        // Capabilities were taken, so a Request must follow within kSenderResponseNs.
        // handle_request cancels this timer by bumping sender_response_generation_.
        schedule(kSenderResponseNs, &UsbPdSourceModel::sender_response_timeout, &sender_response_generation_);
        break;
    case After::Accept:
        schedule(kTransitionNs, &UsbPdSourceModel::transition);
        break;
    default:
        break;
    }
}

void UsbPdSourceModel::sender_response_timeout() {
    hard_reset(true);
}

void UsbPdSourceModel::pps_timeout() {
    hard_reset(true);
}

void UsbPdSourceModel::transition() {
    // changed is computed before the contract is overwritten. Only a contract that differs from
    // the previous one schedules the later Ping.
    const bool changed = contract_mv != next_mv_ || contract_ma != next_ma_;
    contract_mv = next_mv_;
    contract_ma = next_ma_;
    set_vbus(next_mv_, next_ma_);
    send(kPsRdy, {}, After::PsRdy);
    if(next_pps_) {
        schedule(kPpsTimeoutNs, &UsbPdSourceModel::pps_timeout, &pps_generation_);
    } else {
        // A fixed contract cancels any running PPS timeout.
        pps_generation_++;
    }
    if(changed) schedule(kPingAfterContractNs, &UsbPdSourceModel::ping_after_contract);
}

void UsbPdSourceModel::ping_after_contract() {
    // Skipped while a message awaits its GoodCRC, because send would overwrite it.
    if(!awaiting_ack_) send(kPing, {}, After::Nothing);
}

void UsbPdSourceModel::send_get_sink_cap() {
    RegBusHostLock lock;
    send(kGetSinkCap, {}, After::Nothing);
}

void UsbPdSourceModel::send_ping() {
    RegBusHostLock lock;
    send(kPing, {}, After::Nothing);
}

void UsbPdSourceModel::handle_request(uint32_t rdo) {
    sender_response_generation_++;
    // The object position sits in bits 28-31 and is a 1-based index into supplies. 0, or an index
    // past the end, is rejected.
    const uint32_t position = rdo >> 28;
    bool ok = false;
    if(position >= 1 && position <= config_.supplies.size()) {
        const UsbPdSourceSupply& s = config_.supplies[position - 1];
        if(s.raw) {
            ok = false;
        } else if(s.programmable) {
            // Programmable request: output voltage in 20 mV units (bits 9-20) and current in 50 mA
            // units (bits 0-6). A voltage field of 450 gives 9000 mV.
            const uint32_t mv = ((rdo >> 9) & 0xFFF) * 20;
            const uint32_t ma = (rdo & 0x7F) * 50;
            ok = mv >= s.min_mv && mv <= s.max_mv && ma <= s.max_ma;
            next_mv_ = mv;
            next_ma_ = ma;
            next_pps_ = true;
        } else {
            // Fixed request: operating current in bits 10-19 and maximum current in bits 0-9, both
            // in 10 mA units. The supply's own voltage is used.
            const uint32_t operating = ((rdo >> 10) & 0x3FF) * 10;
            const uint32_t maximum = (rdo & 0x3FF) * 10;
            ok = operating <= s.max_ma && maximum <= s.max_ma;
            next_mv_ = s.max_mv;
            next_ma_ = maximum;
            next_pps_ = false;
        }
    }
    if(ok) {
        // A programmable contract's Request restarts its timer.
        if(next_pps_) schedule(kPpsTimeoutNs, &UsbPdSourceModel::pps_timeout, &pps_generation_);
        send(kAccept, {}, After::Accept);
    } else {
        send(kReject, {}, After::Nothing);
    }
}

void UsbPdSourceModel::receive(const std::vector<uint8_t>& bytes) {
    // Messages are ignored while detached, when the source does no PD, or when they are too short
    // to hold a header.
    if(!attached_ || !config_.pd || bytes.size() < 2) return;
    const uint16_t h = (uint16_t)(bytes[0] | (bytes[1] << 8));
    const uint8_t type = h & 0x1F;
    const size_t count = (h >> 12) & 7;
    const uint8_t id = (h >> 9) & 7;
    // A GoodCRC is recognized as a zero-object message of type 1.
    if(count == 0 && type == kGoodCrc) {
        ack(id);
        return;
    }
    // Our GoodCRC for it.
    ucpd_model_send(encode(header(kGoodCrc, config_.revision, id, 0), {}));
    if((int)id == rx_id_) return; // a retry of what we already have
    rx_id_ = id;
    UsbPdSourceMessage message{reg_bus_host_now_ns(), h, {}};
    // Parsing stops at the last complete four-byte object, even if the header announces more.
    for(size_t i = 0; i < count && 2 + 4 * i + 3 < bytes.size(); i++) {
        const uint8_t* o = &bytes[2 + 4 * i];
        message.objects.push_back((uint32_t)o[0] | ((uint32_t)o[1] << 8) | ((uint32_t)o[2] << 16) |
                                  ((uint32_t)o[3] << 24));
    }
    received.push_back(message);
    if(count == 1 && type == kRequest && !config_.ignore_requests) {
        // The answer follows once the GoodCRC is out.
        const uint32_t rdo = message.objects[0];
        next_rdo_ = rdo;
        // The delay is the air time of the 2-byte GoodCRC plus 100 µs.
        schedule(ucpd_model_message_ns(2) + 100'000, &UsbPdSourceModel::answer_request);
    }
}

void UsbPdSourceModel::answer_request() {
    handle_request(next_rdo_);
}

void UsbPdSourceModel::receive_hard_reset() {
    if(!attached_) return;
    hard_resets_received++;
    hard_reset(false);
}

void UsbPdSourceModel::hard_reset(bool own) {
    if(own) {
        hard_resets_sent++;
        // Only a hard reset this source starts is signalled on the line and counted in
        // hard_resets_sent. One received from the sink is counted by receive_hard_reset instead.
        ucpd_model_send_hard_reset();
    }
    // Bumping the generation drops every queued event, including retries and timers. Only the
    // recovery scheduled below stays live.
    generation_++;
    awaiting_ack_ = false;
    contract_mv = contract_ma = 0;
    tx_id_ = 0;
    rx_id_ = -1;
    set_vbus(0, 0);
    schedule(kSrcRecoverNs, &UsbPdSourceModel::recovered);
}

void UsbPdSourceModel::recovered() {
    set_vbus(5000, default_ma());
    caps_count_ = 0;
    schedule(kFirstSourceCapNs, &UsbPdSourceModel::send_caps);
}
