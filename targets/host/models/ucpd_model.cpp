// The UCPD1 peripheral of the simulated chip and its cable.

#include "targets/host/models/ucpd_model.h"

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uint32_t kUcpd1Bit = 23; // APB1ENR2
constexpr uint64_t kKernelClockHz = 16'000'000;
constexpr uint64_t kDebounceNs = 1'000'000;
constexpr uint64_t kNominalBitNs = 3333; // 300 kbit/s
// A message on the line: preamble, ordered set, 4b5b-coded bytes, CRC,
// end of packet (bits).
constexpr uint64_t kPreambleBits = 64;
constexpr uint64_t kOrderedSetBits = 20;
constexpr uint64_t kCrcBits = 40;
constexpr uint64_t kEopBits = 5;
constexpr uint64_t kBitsPerByte = 10;

// CFG1 bits that take writes only while the peripheral is off.
constexpr uint32_t kCfg1Static = ~(ucpd::kCfg1Ucpden | ucpd::kCfg1Txdmaen | ucpd::kCfg1Rxdmaen);
constexpr uint32_t kCrCommands = ucpd::kCrTxsend | ucpd::kCrTxhrst;
constexpr uint32_t kClearable = ucpd::kTxmsgdisc | ucpd::kTxmsgsent | ucpd::kTxmsgabt | ucpd::kHrstdisc |
                                ucpd::kHrstsent | ucpd::kTxund | ucpd::kRxorddet | ucpd::kRxhrstdet |
                                ucpd::kRxovr | ucpd::kRxmsgend | ucpd::kTypecevt1 | ucpd::kTypecevt2 |
                                ucpd::kFrsevt;

class UcpdModel : public RegModel {
public:
    const char* name() const override {
        return "UCPD1";
    }

    void reset() override {
        generation_++;
        cfg1_ = cfg2_ = cfg3_ = cr_ = imr_ = flags_ = 0;
        vstate_[0] = vstate_[1] = 0;
        debouncing_[0] = debouncing_[1] = false;
        tx_ordset_ = tx_paysz_ = rx_ordset_ = rx_paysz_ = rxdr_ = 0;
        rx_in_progress_ = tx_busy_ = false;
        // The cable and its faults are the world's, not the chip's: they
        // stay through a reset.
        stats_ = UcpdModelStats{};
        update_line();
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        uint32_t value = read32(offset & ~3u);
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        if(!clocked()) return;
        if(width != 4) {
            const uint32_t shift = 8 * (offset % 4);
            const uint32_t mask = ((1u << (8 * width)) - 1) << shift;
            value = (read32(offset & ~3u) & ~mask) | ((value << shift) & mask);
            offset &= ~3u;
        }
        switch(offset) {
        case 0x00: {
            const bool was_on = enabled();
            if(was_on) {
                cfg1_ = (cfg1_ & kCfg1Static) | (value & ~kCfg1Static);
            } else {
                cfg1_ = value;
            }
            if(was_on && !enabled()) {
                // Off: the control, the interrupt enables and the status go.
                cr_ = imr_ = flags_ = 0;
                rx_in_progress_ = tx_busy_ = false;
                generation_++;
            }
            break;
        }
        case 0x04:
            if(!enabled()) cfg2_ = value;
            break;
        case 0x08:
            if(!enabled()) cfg3_ = value;
            break;
        case 0x0C:
            write_cr(value);
            break;
        case 0x10:
            imr_ = value & (kClearable | ucpd::kTxis | ucpd::kRxne);
            break;
        case 0x18:
            flags_ &= ~(value & kClearable);
            break;
        case 0x1C:
            tx_ordset_ = value & 0xFFFFF;
            break;
        case 0x20:
            tx_paysz_ = value & 0x3FF;
            break;
        case 0x24:
            break; // bytes come through DMA only in this model
        default:
            break;
        }
        detect();
        update_line();
    }

    void set_cc(uint8_t cc1, uint8_t cc2) {
        cable_[0] = cc1 & 3;
        cable_[1] = cc2 & 3;
        detect();
    }

    void set_peer(UcpdModelPeer* peer) {
        peer_ = peer;
    }

    void discard(uint32_t count) {
        discard_ = count;
    }

    UcpdModelStats stats() const {
        return stats_;
    }

    // The far end sends a message.
    void receive(const std::vector<uint8_t>& bytes, bool crc_error) {
        if(!listening() || !(((cfg1_ & ucpd::kCfg1RxordsetenMask) >> ucpd::kCfg1RxordsetenShift) &
                             ucpd::kRxOrdsetSop)) {
            stats_.ignored++;
            return;
        }
        rx_in_progress_ = true;
        auto* e = new RxEvent{this, generation_, bytes, crc_error};
        kernel_host_event_schedule_in((kPreambleBits + kOrderedSetBits) * kNominalBitNs, rx_ordered_set, e);
    }

    void receive_hard_reset() {
        if(!listening() || !(((cfg1_ & ucpd::kCfg1RxordsetenMask) >> ucpd::kCfg1RxordsetenShift) &
                             ucpd::kRxOrdsetHardReset)) {
            stats_.ignored++;
            return;
        }
        auto* e = new Event{this, generation_};
        kernel_host_event_schedule_in((kPreambleBits + kOrderedSetBits) * kNominalBitNs,
                                      [](void* context) {
                                          auto* ev = static_cast<Event*>(context);
                                          RegBusHostLock lock;
                                          if(ev->generation == ev->model->generation_) {
                                              ev->model->flags_ |= ucpd::kRxhrstdet;
                                              ev->model->rx_in_progress_ = false;
                                              ev->model->update_line();
                                          }
                                          delete ev;
                                      },
                                      e);
    }

    uint64_t message_ns(size_t bytes) const {
        return (kPreambleBits + kOrderedSetBits + kBitsPerByte * bytes + kCrcBits + kEopBits) * bit_ns();
    }

private:
    struct Event {
        UcpdModel* model;
        uint64_t generation;
    };
    struct RxEvent {
        UcpdModel* model;
        uint64_t generation;
        std::vector<uint8_t> bytes;
        bool crc_error;
    };
    struct TxEvent {
        UcpdModel* model;
        uint64_t generation;
        std::vector<uint8_t> bytes;
        bool complete;      // false: underrun
        bool understood;    // the far end decodes the bit rate
        bool hard_reset;
    };

    static void rx_ordered_set(void* context) {
        auto* e = static_cast<RxEvent*>(context);
        RegBusHostLock lock;
        UcpdModel* m = e->model;
        if(e->generation != m->generation_) {
            delete e;
            return;
        }
        m->rx_ordset_ = 0; // SOP
        m->flags_ |= ucpd::kRxorddet;
        m->update_line();
        kernel_host_event_schedule_in((kBitsPerByte * e->bytes.size() + kCrcBits + kEopBits) * kNominalBitNs,
                                      rx_end, e);
    }

    static void rx_end(void* context) {
        auto* e = static_cast<RxEvent*>(context);
        RegBusHostLock lock;
        UcpdModel* m = e->model;
        if(e->generation == m->generation_) {
            for(uint8_t b : e->bytes) {
                if(m->cfg1_ & ucpd::kCfg1Rxdmaen) {
                    if(!gpdma_model_peripheral_to_memory(ucpd::kDmaRequestRx, ucpd::RXDR::address, b)) {
                        m->flags_ |= ucpd::kRxovr;
                    }
                } else {
                    if(m->flags_ & ucpd::kRxne) m->flags_ |= ucpd::kRxovr;
                    m->rxdr_ = b;
                    m->flags_ |= ucpd::kRxne;
                }
            }
            m->rx_paysz_ = (uint32_t)e->bytes.size();
            m->rx_error_ = e->crc_error;
            m->flags_ |= ucpd::kRxmsgend;
            m->rx_in_progress_ = false;
            m->stats_.received++;
            m->update_line();
        }
        delete e;
    }

    static void tx_end(void* context) {
        auto* e = static_cast<TxEvent*>(context);
        RegBusHostLock lock;
        UcpdModel* m = e->model;
        if(e->generation == m->generation_) {
            m->tx_busy_ = false;
            if(e->hard_reset) {
                m->flags_ |= ucpd::kHrstsent;
                m->stats_.hard_resets_sent++;
            } else if(e->complete) {
                m->flags_ |= ucpd::kTxmsgsent;
                m->stats_.sent++;
            } else {
                m->flags_ |= ucpd::kTxund | ucpd::kTxmsgabt;
            }
            m->update_line();
            UcpdModelPeer* peer = m->peer_;
            if(peer && e->understood) {
                if(e->hard_reset) {
                    peer->on_hard_reset();
                } else if(e->complete) {
                    peer->on_message(e->bytes);
                }
            }
        }
        delete e;
    }

    bool clocked() const {
        return rcc_model_clock_on(rcc::APB1ENR2, kUcpd1Bit);
    }

    bool enabled() const {
        return cfg1_ & ucpd::kCfg1Ucpden;
    }

    // The line the cable carries PD on: the one with the source's pull-up.
    int cable_line() const {
        if(cable_[0] && !cable_[1]) return 0;
        if(cable_[1] && !cable_[0]) return 1;
        return -1;
    }

    bool listening() const {
        const int line = cable_line();
        return enabled() && (cr_ & ucpd::kCrPhyrxen) && line >= 0 && line == ((cr_ & ucpd::kCrPhyccsel) ? 1 : 0);
    }

    uint64_t bit_ns() const {
        const uint64_t ucpdclk = kKernelClockHz >> ((cfg1_ & ucpd::kCfg1PscUcpdclkMask) >> ucpd::kCfg1PscUcpdclkShift);
        const uint64_t half_bit_hz = ucpdclk / (((cfg1_ & ucpd::kCfg1HbitclkdivMask) >> ucpd::kCfg1HbitclkdivShift) + 1);
        return half_bit_hz ? 2'000'000'000ull / half_bit_hz : 1'000'000;
    }

    bool rate_understood() const {
        const uint64_t ns = bit_ns();
        return ns >= 1'000'000'000ull / 330'000 && ns <= 1'000'000'000ull / 270'000;
    }

    uint32_t read32(uint32_t offset) const {
        if(!clocked()) return 0;
        switch(offset) {
        case 0x00:
            return cfg1_;
        case 0x04:
            return cfg2_;
        case 0x08:
            return cfg3_;
        case 0x0C:
            return cr_;
        case 0x10:
            return imr_;
        case 0x14:
            return status();
        case 0x1C:
            return tx_ordset_;
        case 0x20:
            return tx_paysz_;
        case 0x28:
            return rx_ordset_;
        case 0x2C:
            return rx_paysz_;
        case 0x30: {
            // Reading RXDR takes the byte.
            auto* self = const_cast<UcpdModel*>(this);
            self->flags_ &= ~ucpd::kRxne;
            self->update_line();
            return rxdr_;
        }
        default:
            return 0;
        }
    }

    uint32_t status() const {
        uint32_t sr = flags_;
        if(rx_error_ && (flags_ & ucpd::kRxmsgend)) sr |= ucpd::kRxerr;
        sr |= (uint32_t)vstate_[0] << ucpd::kSrTypecVstateCc1Shift;
        sr |= (uint32_t)vstate_[1] << ucpd::kSrTypecVstateCc2Shift;
        return sr;
    }

    void write_cr(uint32_t value) {
        if(!enabled()) {
            // The peripheral must be on for its control register.
            return;
        }
        cr_ = value & ~kCrCommands;
        if(value & ucpd::kCrTxhrst) send_hard_reset();
        if(value & ucpd::kCrTxsend) send();
        if(!(cr_ & ucpd::kCrPhyrxen)) rx_in_progress_ = false;
    }

    void send() {
        if(discard_ > 0 || rx_in_progress_ || tx_busy_) {
            if(discard_ > 0) discard_--;
            flags_ |= ucpd::kTxmsgdisc;
            stats_.discarded++;
            return;
        }
        auto* e = new TxEvent{this, generation_, {}, true, rate_understood(), false};
        const uint32_t count = tx_paysz_;
        for(uint32_t i = 0; i < count; i++) {
            uint8_t byte = 0;
            if(!(cfg1_ & ucpd::kCfg1Txdmaen) ||
               !gpdma_model_memory_to_peripheral(ucpd::kDmaRequestTx, ucpd::TXDR::address, &byte)) {
                e->complete = false;
                break;
            }
            e->bytes.push_back(byte);
        }
        // Only SOP messages reach a source.
        if(tx_ordset_ != ucpd::kOrdsetSop) e->understood = false;
        tx_busy_ = true;
        kernel_host_event_schedule_in(message_ns(e->bytes.size()), tx_end, e);
    }

    void send_hard_reset() {
        auto* e = new TxEvent{this, generation_, {}, true, rate_understood(), true};
        tx_busy_ = true;
        kernel_host_event_schedule_in((kPreambleBits + kOrderedSetBits) * bit_ns(), tx_end, e);
    }

    bool detector_on(int line) const {
        const uint32_t tcdis = line == 0 ? ucpd::kCrCc1tcdis : ucpd::kCrCc2tcdis;
        const uint32_t ccenable = 1u << (ucpd::kCrCcenableShift + line);
        return enabled() && (cr_ & ucpd::kCrAnamode) && (cr_ & ccenable) && !(cr_ & tcdis);
    }

    void detect() {
        for(int line = 0; line < 2; line++) {
            if(!detector_on(line) || debouncing_[line] || cable_[line] == vstate_[line]) continue;
            debouncing_[line] = true;
            auto* e = new LineEvent{this, generation_, line};
            kernel_host_event_schedule_in(kDebounceNs, debounced, e);
        }
    }

    struct LineEvent {
        UcpdModel* model;
        uint64_t generation;
        int line;
    };

    static void debounced(void* context) {
        auto* e = static_cast<LineEvent*>(context);
        RegBusHostLock lock;
        UcpdModel* m = e->model;
        if(e->generation == m->generation_) {
            m->debouncing_[e->line] = false;
            if(m->detector_on(e->line) && m->cable_[e->line] != m->vstate_[e->line]) {
                m->vstate_[e->line] = m->cable_[e->line];
                m->flags_ |= e->line == 0 ? ucpd::kTypecevt1 : ucpd::kTypecevt2;
                m->update_line();
            }
            m->detect();
        }
        delete e;
    }

    void update_line() {
        const bool level = (status() & imr_) != 0;
        if(level == asserted_) return;
        asserted_ = level;
        nvic_model_set_line(irq::UCPD1, level);
    }

    uint64_t generation_ = 1;
    uint32_t cfg1_ = 0, cfg2_ = 0, cfg3_ = 0, cr_ = 0, imr_ = 0, flags_ = 0;
    uint8_t vstate_[2] = {0, 0};
    uint8_t cable_[2] = {0, 0};
    bool debouncing_[2] = {false, false};
    uint32_t tx_ordset_ = 0, tx_paysz_ = 0, rx_ordset_ = 0, rx_paysz_ = 0, rxdr_ = 0;
    bool rx_error_ = false;
    bool rx_in_progress_ = false;
    bool tx_busy_ = false;
    bool asserted_ = false;
    uint32_t discard_ = 0;
    UcpdModelStats stats_{};
    UcpdModelPeer* peer_ = nullptr;
};

UcpdModel& model() {
    static UcpdModel* m = new UcpdModel();
    return *m;
}

void reset_peripheral(void* context) {
    static_cast<UcpdModel*>(context)->reset();
}

} // namespace

void ucpd_model_set_cc(uint8_t cc1, uint8_t cc2) {
    RegBusHostLock lock;
    model().set_cc(cc1, cc2);
}

void ucpd_model_set_peer(UcpdModelPeer* peer) {
    RegBusHostLock lock;
    model().set_peer(peer);
}

void ucpd_model_send(const std::vector<uint8_t>& bytes, bool crc_error) {
    RegBusHostLock lock;
    model().receive(bytes, crc_error);
}

void ucpd_model_send_hard_reset() {
    RegBusHostLock lock;
    model().receive_hard_reset();
}

uint64_t ucpd_model_message_ns(size_t bytes) {
    RegBusHostLock lock;
    return model().message_ns(bytes);
}

void ucpd_model_discard_transmissions(uint32_t count) {
    RegBusHostLock lock;
    model().discard(count);
}

UcpdModelStats ucpd_model_stats(void) {
    RegBusHostLock lock;
    return model().stats();
}

void ucpd_model_attach(void) {
    reg_bus_host_attach(base::UCPD1, ucpd::kSize, &model());
    rcc_model_add_reset_listener(rcc::APB1RSTR2, kUcpd1Bit, reset_peripheral, &model());
}
