// The GPDMA1 controller of the simulated chip.

#include "targets/host/models/gpdma_model.h"

#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/host/tarn_hal/tarn_hal_memory_host.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <array>
#include <stdint.h>
#include <string.h>
#include <vector>

#include "lib/kernel/port/host/kernel_host.h"

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x1000;
constexpr uint32_t kChannels = gpdma::kChannels;
constexpr uint32_t kFirstChannel = 0x50;
constexpr uint32_t kChannelStride = 0x80;
constexpr uint32_t kInterruptEnables = gpdma::kCrTcie | gpdma::kCrHtie | gpdma::kCrDteie | gpdma::kCrUleie |
                                       gpdma::kCrUseie | gpdma::kCrSuspie | gpdma::kCrToie;
// CxCR bits software may write while the channel is enabled.
constexpr uint32_t kCrWritableEnabled = kInterruptEnables;
constexpr uint32_t kCrWritable = kInterruptEnables | (1u << 16) | (1u << 17) | gpdma::kCrPrioMask;

uint32_t line_of(uint32_t channel) {
    return channel < 8 ? irq::GPDMA1_Channel0 + channel : irq::GPDMA1_Channel8 + (channel - 8);
}

class GpdmaModel : public RegModel {
public:
    const char* name() const override {
        return "GPDMA1";
    }

    void reset() override {
        for(uint32_t c = 0; c < kChannels; c++) {
            if(channels_[c].event) kernel_host_event_cancel(channels_[c].event);
            channels_[c] = Channel{};
            update_line(c);
        }
        seccfgr_ = privcfgr_ = rcfglockr_ = 0;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        if(clocked()) catch_up(now());
        uint32_t value = read32(offset & ~3u);
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        if(!clocked()) return;
        tarn_check(width == 4);
        if(offset < kFirstChannel) {
            if(offset == 0x00) seccfgr_ = value & 0xFFFF;
            if(offset == 0x04) privcfgr_ = value & 0xFFFF;
            if(offset == 0x08) rcfglockr_ |= value & 0xFFFF;
            return;
        }
        const uint32_t c = (offset - kFirstChannel) / kChannelStride;
        if(c >= kChannels) return;
        catch_up(now());
        Channel& ch = channels_[c];
        const bool was_running = ch.enabled && !ch.suspended;
        const uint32_t r = offset - kChannelStride * c;
        switch(r) {
        case gpdma::CxFCR:
            ch.flags &= ~(value & gpdma::kAllFlags);
            break;
        case gpdma::CxCR:
            write_cr(ch, value);
            break;
        case gpdma::CxLBAR:
            if(!ch.enabled) ch.lbar = value & 0xFFFF0000u;
            break;
        case gpdma::CxTR1:
            if(!ch.enabled) ch.tr1 = value;
            break;
        case gpdma::CxTR2:
            if(!ch.enabled) ch.tr2 = value;
            break;
        case gpdma::CxBR1:
            if(!ch.enabled) ch.br1 = value;
            break;
        case gpdma::CxSAR:
            if(!ch.enabled) ch.sar = value;
            break;
        case gpdma::CxDAR:
            if(!ch.enabled) ch.dar = value;
            break;
        case gpdma::CxLLR:
            if(!ch.enabled) ch.llr = value & ~3u;
            break;
        default:
            break;
        }
        const bool running = ch.enabled && !ch.suspended;
        if(running != was_running) {
            if(running) ch.trigger_seen_ns = now();
            notify(ch, running);
        }
        update_line(c);
        if(r == gpdma::CxCR || r == gpdma::CxFCR) reschedule();
    }

    void complete(uint32_t c) {
        tarn_check(c < kChannels);
        Channel& ch = channels_[c];
        ch.flags |= gpdma::kTcf;
        update_line(c);
    }

    // One byte of a peripheral's request: `to_memory` from the peripheral's
    // register at `peripheral` into memory, else from memory to it.
    bool serve(uint32_t request, uint32_t peripheral, bool to_memory, uint8_t* byte) {
        if(!clocked()) return false;
        for(uint32_t c = 0; c < kChannels; c++) {
            Channel& ch = channels_[c];
            if(!ch.enabled || ch.suspended || (ch.tr2 & gpdma::kTr2Swreq) || triggered(ch)) continue;
            if((ch.tr2 & gpdma::kTr2ReqselMask) != request) continue;
            // The request comes from the destination for memory-to-peripheral
            // transfers, from the source otherwise.
            const bool destination_request = ch.tr2 & gpdma::kTr2Dreq;
            if(destination_request == to_memory) continue;
            // Byte transfers only: that is what every byte-wide peripheral
            // register of this board is moved with.
            if((ch.tr1 & gpdma::kTr1SdwLog2Mask) != 0 || (ch.tr1 & gpdma::kTr1DdwLog2Mask) != 0) continue;
            const uint32_t peripheral_side = to_memory ? ch.sar : ch.dar;
            if(peripheral_side != peripheral) continue;
            const uint32_t memory_side = to_memory ? ch.dar : ch.sar;
            uint8_t* memory = (uint8_t*)tarn_hal_memory_host_from_bus_address(memory_side, 1);
            if(!memory) {
                // A transfer error disables the channel.
                ch.flags |= gpdma::kDtef;
                ch.enabled = false;
                update_line(c);
                return false;
            }
            if(to_memory) {
                *memory = *byte;
            } else {
                *byte = *memory;
            }
            if(ch.tr1 & gpdma::kTr1Sinc) ch.sar++;
            if(ch.tr1 & gpdma::kTr1Dinc) ch.dar++;
            uint32_t bndt = (ch.br1 & gpdma::kBr1BndtMask) - 1;
            ch.br1 = (ch.br1 & ~gpdma::kBr1BndtMask) | bndt;
            if(bndt == 0) block_end(ch);
            update_line(c);
            return true;
        }
        return false;
    }

    // ---- Channels paced by a hardware trigger --------------------------------
    //
    // (These paths, and whole-block peripherals, reach memory through the
    // bus's windows: any memory the firmware has handed out an address for,
    // its static buffers as well as the heap.)
    //
    // Such a channel moves one burst (of one beat: the only burst the board's
    // triggered channels use) per trigger edge into its destination. Nothing
    // steps it trigger by trigger: whenever somebody looks (a register
    // access, a block end the software waits for, a query of a chip model)
    // the triggers since the last look are counted from the source's timing
    // and the blocks they completed are accounted for at once. The block
    // sink of the destination gets the bytes of the last block completed.

    void set_trigger_source(uint32_t trigsel, GpdmaModelTriggerSource* source) {
        catch_up(now());
        trigger_sources_[trigsel & 0x3F] = source;
        reschedule();
    }

    void set_request_listener(uint32_t request, GpdmaModelRequestListener listener, void* context) {
        listeners_[request & 0x7F] = Listener{listener, context};
    }

    // Sinks of one address are called in the order they were set; setting
    // one again (same function and context) replaces nothing and adds nothing.
    void set_block_sink(uint32_t address, GpdmaModelBlockSink sink, void* context) {
        for(Sink& s : sinks_) {
            if(s.address == address && s.sink == sink && s.context == context) return;
        }
        sinks_.push_back(Sink{address, sink, context});
    }

    void remove_block_sink(uint32_t address, GpdmaModelBlockSink sink, void* context) {
        for(size_t i = 0; i < sinks_.size(); i++) {
            if(sinks_[i].address == address && sinks_[i].sink == sink && sinks_[i].context == context) {
                sinks_.erase(sinks_.begin() + (long)i);
                return;
            }
        }
    }

    // Up to now for every triggered channel.
    void catch_up(uint64_t t) {
        for(uint32_t c = 0; c < kChannels; c++) {
            Channel& ch = channels_[c];
            if(!ch.enabled || !triggered(ch)) continue;
            if(ch.suspended) {
                ch.trigger_seen_ns = t;
                continue;
            }
            GpdmaModelTriggerSource* source = trigger_sources_[trigsel(ch)];
            const uint64_t from = ch.trigger_seen_ns;
            ch.trigger_seen_ns = t;
            if(!source || t <= from) continue;
            uint64_t n = source->triggers(from, t);
            const uint8_t* last_block = nullptr;
            uint32_t last_count = 0;
            uint64_t last_end = 0;
            uint32_t guard = 0;
            while(n > 0 && ch.enabled) {
                const uint32_t bndt = ch.br1 & gpdma::kBr1BndtMask;
                if(bndt == 0) break;
                const uint32_t k = (uint32_t)(n < bndt ? n : bndt);
                const uint32_t block_start = ch.block_sar;
                ch.sar += (ch.tr1 & gpdma::kTr1Sinc) ? k : 0;
                ch.dar += (ch.tr1 & gpdma::kTr1Dinc) ? k : 0;
                ch.br1 = (ch.br1 & ~gpdma::kBr1BndtMask) | (bndt - k);
                n -= k;
                if(bndt - k == 0) {
                    const uint32_t block_bytes = ch.block_bytes;
                    last_block = (const uint8_t*)reg_bus_host_memory(block_start, block_bytes);
                    last_count = block_bytes;
                    last_end = source->time_of(from, source->triggers(from, t) - n);
                    const uint32_t item_before = ch.llr;
                    block_end(ch);
                    if(!last_block) {
                        ch.flags |= gpdma::kDtef;
                        ch.enabled = false;
                    }
                    if(last_block && ch.enabled && ch.llr == item_before && ++guard > 1) {
                        // A list item linked to itself repeats the same block:
                        // only the newest one matters to the sink, so whole
                        // blocks in between are counted, not moved.
                        const uint32_t per = ch.block_bytes ? ch.block_bytes : 1;
                        const uint64_t skip = n / per;
                        if(skip > 1) n -= (skip - 1) * per;
                    }
                }
            }
            if(last_block && last_count) deliver(ch.dar_block, last_block, last_count, last_end);
            update_line(c);
        }
    }

    // Bytes moved of the current block towards `address`, or -1.
    int32_t block_position(uint32_t address) {
        catch_up(now());
        for(const Channel& ch : channels_) {
            if(ch.enabled && triggered(ch) && ch.dar_block == address) {
                return (int32_t)(ch.block_bytes - (ch.br1 & gpdma::kBr1BndtMask));
            }
        }
        return -1;
    }

    uint64_t block_end_ns(uint32_t address) {
        catch_up(now());
        for(const Channel& ch : channels_) {
            if(ch.enabled && !ch.suspended && triggered(ch) && ch.dar_block == address) return next_block_end(ch);
        }
        return UINT64_MAX;
    }

    // A peripheral that takes a whole block at once (memory to peripheral):
    // the rest of the channel's block, the block then over.
    uint32_t move_block(uint32_t c, uint32_t peripheral, uint8_t* out, uint32_t max) {
        tarn_check(c < kChannels);
        Channel& ch = channels_[c];
        if(!ch.enabled || ch.suspended || ch.dar != peripheral) return 0;
        const uint32_t bndt = ch.br1 & gpdma::kBr1BndtMask;
        const uint32_t n = bndt < max ? bndt : max;
        const uint8_t* memory = (const uint8_t*)reg_bus_host_memory(ch.sar, n);
        if(!memory) {
            ch.flags |= gpdma::kDtef;
            ch.enabled = false;
            update_line(c);
            return 0;
        }
        memcpy(out, memory, n);
        if(ch.tr1 & gpdma::kTr1Sinc) ch.sar += n;
        ch.br1 = (ch.br1 & ~gpdma::kBr1BndtMask) | (bndt - n);
        if(bndt - n == 0) block_end(ch);
        update_line(c);
        return n;
    }

    void reschedule_all() {
        reschedule();
    }

    void on_event(uint32_t c) {
        channels_[c].event = 0;
        catch_up(now());
        reschedule();
    }

    GpdmaModelChannel snapshot(uint32_t c) const {
        tarn_check(c < kChannels);
        const Channel& ch = channels_[c];
        return GpdmaModelChannel{ch.enabled, ch.suspended, ch.tr1, ch.tr2, ch.br1, ch.sar, ch.dar, cr(ch), sr(ch), ch.lbar, ch.llr};
    }

private:
    struct Channel {
        bool enabled = false;
        bool suspended = false; // SUSP as written
        uint32_t control = 0;   // the writable CxCR bits
        uint32_t flags = 0;     // CxSR flags
        uint32_t lbar = 0, tr1 = 0, tr2 = 0, br1 = 0, sar = 0, dar = 0, llr = 0;
        // The current block's start and size (a triggered channel's sink gets it).
        uint32_t block_sar = 0, block_bytes = 0, dar_block = 0;
        uint64_t trigger_seen_ns = 0; // triggers up to here are accounted for
        KernelHostEventId event = 0;  // the block end software waits for
    };

    struct Listener {
        GpdmaModelRequestListener listener = nullptr;
        void* context = nullptr;
    };

    struct Sink {
        uint32_t address;
        GpdmaModelBlockSink sink;
        void* context;
    };

    static uint64_t now() {
        return kernel_host_now_ns();
    }

    static bool triggered(const Channel& ch) {
        return (ch.tr2 & gpdma::kTr2TrigpolMask) != 0;
    }

    static uint32_t trigsel(const Channel& ch) {
        return (ch.tr2 & gpdma::kTr2TrigselMask) >> 16;
    }

    void start_block(Channel& ch) {
        ch.block_sar = ch.sar;
        ch.block_bytes = ch.br1 & gpdma::kBr1BndtMask;
        ch.dar_block = ch.dar;
    }

    // Loads the list item at CxLBAR | LA into the registers its update bits
    // name, in the order TR1, TR2, BR1, SAR, DAR, LLR. False on a transfer
    // error.
    bool load_item(Channel& ch) {
        const uint32_t address = (ch.lbar & 0xFFFF0000u) | (ch.llr & gpdma::kLlrLaMask);
        const uint32_t updates = ch.llr;
        uint32_t count = 0;
        const uint32_t bits[] = {gpdma::kLlrUt1, gpdma::kLlrUt2, gpdma::kLlrUb1, gpdma::kLlrUsa, gpdma::kLlrUda,
                                 gpdma::kLlrUll};
        for(uint32_t b : bits) count += (updates & b) ? 1 : 0;
        const uint32_t* item = (const uint32_t*)reg_bus_host_memory(address, 4 * count);
        if(!item && count) return false;
        uint32_t i = 0;
        if(updates & gpdma::kLlrUt1) ch.tr1 = item[i++];
        if(updates & gpdma::kLlrUt2) ch.tr2 = item[i++];
        if(updates & gpdma::kLlrUb1) ch.br1 = item[i++];
        if(updates & gpdma::kLlrUsa) ch.sar = item[i++];
        if(updates & gpdma::kLlrUda) ch.dar = item[i++];
        ch.llr = (updates & gpdma::kLlrUll) ? item[i++] & ~3u : 0;
        return true;
    }

    // A block is over: its transfer-complete flag; then the next list item,
    // or with none the channel is done.
    void block_end(Channel& ch) {
        ch.flags |= gpdma::kTcf;
        // The list goes on while CxLLR names a next item: a link address, or
        // an item that reloads CxLLR itself (an item at offset 0 of its
        // 64 KiB window links with ULL set).
        const bool more = (ch.llr & gpdma::kLlrUll) != 0 || ((ch.llr & gpdma::kLlrLaMask) != 0 &&
                          (ch.llr & (gpdma::kLlrUt1 | gpdma::kLlrUt2 | gpdma::kLlrUb1 | gpdma::kLlrUsa |
                                     gpdma::kLlrUda)) != 0);
        if(!more) {
            ch.enabled = false;
            notify(ch, false);
            return;
        }
        if(!load_item(ch)) {
            ch.flags |= gpdma::kDtef;
            ch.enabled = false;
            return;
        }
        start_block(ch);
    }

    uint64_t next_block_end(const Channel& ch) {
        GpdmaModelTriggerSource* source = trigger_sources_[trigsel(ch)];
        const uint32_t bndt = ch.br1 & gpdma::kBr1BndtMask;
        if(!source || bndt == 0) return UINT64_MAX;
        return source->time_of(ch.trigger_seen_ns, bndt);
    }

    // A block end software waits for gets an event of its own.
    void reschedule() {
        for(uint32_t c = 0; c < kChannels; c++) {
            Channel& ch = channels_[c];
            if(ch.event) kernel_host_event_cancel(ch.event);
            ch.event = 0;
            if(!ch.enabled || ch.suspended || !triggered(ch) || !(ch.control & gpdma::kCrTcie)) continue;
            if(ch.flags & gpdma::kTcf) continue;
            const uint64_t at = next_block_end(ch);
            if(at == UINT64_MAX) continue;
            ch.event = kernel_host_event_schedule(at, on_channel_event, &event_contexts_[c]);
        }
    }

    static void on_channel_event(void* context);

    void notify(const Channel& ch, bool ready) {
        const uint32_t request = ch.tr2 & gpdma::kTr2ReqselMask;
        const Listener& l = listeners_[request];
        if(l.listener && !triggered(ch) && !(ch.tr2 & gpdma::kTr2Swreq)) {
            l.listener((uint32_t)(&ch - channels_.data()), ready, l.context);
        }
    }

    void deliver(uint32_t address, const uint8_t* bytes, uint32_t count, uint64_t time_ns) {
        for(const Sink& s : sinks_) {
            if(s.address == address && s.sink) s.sink(bytes, count, time_ns, s.context);
        }
    }

    bool clocked() const {
        return rcc_model_clock_on(rcc::AHB1ENR, 0);
    }

    static uint32_t cr(const Channel& ch) {
        return ch.control | (ch.enabled ? gpdma::kCrEn : 0) | (ch.suspended ? gpdma::kCrSusp : 0);
    }

    static uint32_t sr(const Channel& ch) {
        // Idle: disabled, or suspended. No transfer ever holds a channel
        // busy, so a suspension completes at once.
        const bool idle = !ch.enabled || ch.suspended;
        return ch.flags | (idle ? gpdma::kSrIdlef : 0);
    }

    uint32_t read32(uint32_t offset) const {
        if(!clocked()) return 0;
        if(offset < kFirstChannel) {
            switch(offset) {
            case 0x00:
                return seccfgr_;
            case 0x04:
                return privcfgr_;
            case 0x08:
                return rcfglockr_;
            case 0x0C: { // MISR
                uint32_t misr = 0;
                for(uint32_t c = 0; c < kChannels; c++) misr |= (uint32_t)asserted_[c] << c;
                return misr;
            }
            default:
                return 0;
            }
        }
        const uint32_t c = (offset - kFirstChannel) / kChannelStride;
        if(c >= kChannels) return 0;
        const Channel& ch = channels_[c];
        switch(offset - kChannelStride * c) {
        case gpdma::CxLBAR:
            return ch.lbar;
        case gpdma::CxSR:
            return sr(ch);
        case gpdma::CxCR:
            return cr(ch);
        case gpdma::CxTR1:
            return ch.tr1;
        case gpdma::CxTR2:
            return ch.tr2;
        case gpdma::CxBR1:
            return ch.br1;
        case gpdma::CxSAR:
            return ch.sar;
        case gpdma::CxDAR:
            return ch.dar;
        case gpdma::CxLLR:
            return ch.llr;
        default: // CxFCR is write-only
            return 0;
        }
    }

    void write_cr(Channel& ch, uint32_t value) {
        if(value & gpdma::kCrReset) {
            // Taken in a steady state only: disabled, or suspended.
            if(!ch.enabled || ch.suspended) {
                ch.enabled = false;
                ch.suspended = false;
                ch.control = value & kCrWritable;
                return;
            }
        }
        ch.control = ch.enabled ? (ch.control & ~kCrWritableEnabled) | (value & kCrWritableEnabled)
                                : value & kCrWritable;
        const bool susp = value & gpdma::kCrSusp;
        if(ch.enabled) {
            if(susp && !ch.suspended) ch.flags |= gpdma::kSuspf;
            ch.suspended = susp;
        } else {
            ch.suspended = susp;
        }
        if((value & gpdma::kCrEn) && !ch.enabled) enable(ch);
    }

    void enable(Channel& ch) {
        const uint32_t sdw = 1u << (ch.tr1 & gpdma::kTr1SdwLog2Mask);
        const uint32_t ddw = 1u << ((ch.tr1 & gpdma::kTr1DdwLog2Mask) >> 16);
        const uint32_t bndt = ch.br1 & gpdma::kBr1BndtMask;
        // Data widths of 8 bytes are reserved here (no 2D channel logic).
        if(sdw > 4 || ddw > 4 || bndt % sdw != 0 || ch.sar % sdw != 0 || ch.dar % ddw != 0) {
            ch.flags |= gpdma::kUsef;
            return;
        }
        ch.enabled = true;
        if(bndt == 0 && ch.llr != 0) {
            // Registers left empty: the channel starts with the first list item.
            if(!load_item(ch)) {
                ch.flags |= gpdma::kDtef;
                ch.enabled = false;
                return;
            }
        }
        start_block(ch);
    }

    void update_line(uint32_t c) {
        const Channel& ch = channels_[c];
        const uint32_t enables = ch.control & kInterruptEnables;
        // Flags and their enables share bit positions.
        const bool level = (ch.flags & enables) != 0;
        if(level == asserted_[c]) return;
        asserted_[c] = level;
        nvic_model_set_line(line_of(c), level);
    }

    std::array<Channel, kChannels> channels_{};
    std::array<bool, kChannels> asserted_{};
    std::array<GpdmaModelTriggerSource*, 64> trigger_sources_{};
    std::array<Listener, 128> listeners_{};
    std::vector<Sink> sinks_;

public:
    struct EventContext {
        GpdmaModel* model;
        uint32_t channel;
    };
    std::array<EventContext, kChannels> event_contexts_{};

private:
    uint32_t seccfgr_ = 0, privcfgr_ = 0, rcfglockr_ = 0;
};

GpdmaModel& model() {
    static GpdmaModel* m = [] {
        GpdmaModel* g = new GpdmaModel();
        for(uint32_t c = 0; c < kChannels; c++) g->event_contexts_[c] = GpdmaModel::EventContext{g, c};
        return g;
    }();
    return *m;
}

void GpdmaModel::on_channel_event(void* context) {
    RegBusHostLock lock;
    EventContext* e = static_cast<EventContext*>(context);
    e->model->on_event(e->channel);
}

void reset_controller(void* context) {
    static_cast<GpdmaModel*>(context)->reset();
}

} // namespace

GpdmaModelChannel gpdma_model_channel(uint32_t channel) {
    RegBusHostLock lock;
    return model().snapshot(channel);
}

void gpdma_model_complete(uint32_t channel) {
    RegBusHostLock lock;
    model().complete(channel);
}

bool gpdma_model_peripheral_to_memory(uint32_t request, uint32_t peripheral_address, uint8_t byte) {
    RegBusHostLock lock;
    return model().serve(request, peripheral_address, true, &byte);
}

bool gpdma_model_memory_to_peripheral(uint32_t request, uint32_t peripheral_address, uint8_t* byte) {
    RegBusHostLock lock;
    return model().serve(request, peripheral_address, false, byte);
}

void gpdma_model_set_trigger_source(uint32_t trigger, GpdmaModelTriggerSource* source) {
    RegBusHostLock lock;
    model().set_trigger_source(trigger, source);
}

void gpdma_model_triggers_changing(void) {
    RegBusHostLock lock;
    model().catch_up(kernel_host_now_ns());
}

void gpdma_model_triggers_changed(void) {
    RegBusHostLock lock;
    model().catch_up(kernel_host_now_ns());
    model().reschedule_all();
}

void gpdma_model_set_request_listener(uint32_t request, GpdmaModelRequestListener listener, void* context) {
    RegBusHostLock lock;
    model().set_request_listener(request, listener, context);
}

uint32_t gpdma_model_move_block(uint32_t channel, uint32_t peripheral_address, uint8_t* out, uint32_t max) {
    RegBusHostLock lock;
    return model().move_block(channel, peripheral_address, out, max);
}

void gpdma_model_set_block_sink(uint32_t peripheral_address, GpdmaModelBlockSink sink, void* context) {
    RegBusHostLock lock;
    model().set_block_sink(peripheral_address, sink, context);
}

void gpdma_model_remove_block_sink(uint32_t peripheral_address, GpdmaModelBlockSink sink, void* context) {
    RegBusHostLock lock;
    model().remove_block_sink(peripheral_address, sink, context);
}

int32_t gpdma_model_block_position(uint32_t peripheral_address) {
    RegBusHostLock lock;
    return model().block_position(peripheral_address);
}

uint64_t gpdma_model_block_end_ns(uint32_t peripheral_address) {
    RegBusHostLock lock;
    return model().block_end_ns(peripheral_address);
}

void gpdma_model_attach(void) {
    reg_bus_host_attach(base::GPDMA1, kSize, &model());
    rcc_model_add_reset_listener(rcc::AHB1RSTR, 0, reset_controller, &model());
}
