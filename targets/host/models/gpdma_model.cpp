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
            channels_[c] = Channel{};
            update_line(c);
        }
        seccfgr_ = privcfgr_ = rcfglockr_ = 0;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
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
        Channel& ch = channels_[c];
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
        update_line(c);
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
            if(!ch.enabled || ch.suspended || (ch.tr2 & gpdma::kTr2Swreq)) continue;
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
            if(bndt == 0) {
                // The block, and with no next item in the list the channel, is done.
                ch.flags |= gpdma::kTcf;
                ch.enabled = false;
            }
            update_line(c);
            return true;
        }
        return false;
    }

    GpdmaModelChannel snapshot(uint32_t c) const {
        tarn_check(c < kChannels);
        const Channel& ch = channels_[c];
        return GpdmaModelChannel{ch.enabled, ch.suspended, ch.tr1, ch.tr2, ch.br1, ch.sar, ch.dar, cr(ch)};
    }

private:
    struct Channel {
        bool enabled = false;
        bool suspended = false; // SUSP as written
        uint32_t control = 0;   // the writable CxCR bits
        uint32_t flags = 0;     // CxSR flags
        uint32_t lbar = 0, tr1 = 0, tr2 = 0, br1 = 0, sar = 0, dar = 0, llr = 0;
    };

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
    uint32_t seccfgr_ = 0, privcfgr_ = 0, rcfglockr_ = 0;
};

GpdmaModel& model() {
    static GpdmaModel* m = new GpdmaModel();
    return *m;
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

void gpdma_model_attach(void) {
    reg_bus_host_attach(base::GPDMA1, kSize, &model());
    rcc_model_add_reset_listener(rcc::AHB1RSTR, 0, reset_controller, &model());
}
