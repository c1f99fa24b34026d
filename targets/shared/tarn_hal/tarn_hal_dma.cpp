// The DMA controllers' clocks and the pool of GPDMA1 channels.
//
// Channels 0 to 11 are lent out, highest first; channels 12 to 15 (the
// two-dimensional ones) stay out of the pool. A channel is handed out and
// taken back de-initialised: a channel cannot be stopped by clearing its
// enable bit, so an enabled one is suspended first, then reset, its flags
// cleared and its registers emptied.

#include "targets/include/tarn_hal_dma.h"

#include "core/check.h"
#include "core/critical.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

namespace {

constexpr uint32_t kPoolChannels = 12;

struct Channel {
    bool used;
    TarnHalInterruptId interrupt_id;
};

Channel channels[gpdma::kChannels] = {};

void channel_deinit(uint32_t c) {
    const uintptr_t ch = gpdma::channel(c);
    if(regs::read(ch + gpdma::CxCR) & gpdma::kCrEn) {
        regs::set(ch + gpdma::CxCR, gpdma::kCrSusp);
        while(!(regs::read(ch + gpdma::CxSR) & gpdma::kSuspf)) {
        }
    }
    regs::write(ch + gpdma::CxCR, gpdma::kCrReset);
    regs::write(ch + gpdma::CxFCR, gpdma::kAllFlags);
    regs::write(ch + gpdma::CxCR, 0);
    regs::write(ch + gpdma::CxLBAR, 0);
    regs::write(ch + gpdma::CxTR1, 0);
    regs::write(ch + gpdma::CxTR2, 0);
    regs::write(ch + gpdma::CxBR1, 0);
    regs::write(ch + gpdma::CxSAR, 0);
    regs::write(ch + gpdma::CxDAR, 0);
    regs::write(ch + gpdma::CxLLR, 0);
}

} // namespace

void tarn_hal_dma_init_early(void) {
    tarn_hal_bus_enable(TarnHalBusGPDMA1);
    tarn_hal_bus_enable(TarnHalBusLPDMA1);
}

void tarn_hal_dma_deinit_early(void) {
    tarn_hal_bus_disable(TarnHalBusLPDMA1);
    tarn_hal_bus_disable(TarnHalBusGPDMA1);
}

bool tarn_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    tarn_check(channel);
    bool found = false;
    TARN_CRITICAL_ENTER();
    for(uint32_t c = kPoolChannels; c-- > 0;) {
        if(channels[c].used) continue;
        channels[c].used = true;
        channels[c].interrupt_id = (TarnHalInterruptId)(TarnHalInterruptIdGPDMA1Channel0 + c);
        tarn_hal_interrupt_set_isr(channels[c].interrupt_id, nullptr, nullptr);
        channel_deinit(c);
        *channel = c;
        found = true;
        break;
    }
    TARN_CRITICAL_EXIT();
    return found;
}

void tarn_hal_dma_free_gpdma_channel(uint32_t channel) {
    tarn_check(channel < kPoolChannels);
    TARN_CRITICAL_ENTER();
    tarn_check(channels[channel].used);
    channels[channel].used = false;
    channel_deinit(channel);
    tarn_hal_interrupt_set_isr(channels[channel].interrupt_id, nullptr, nullptr);
    TARN_CRITICAL_EXIT();
}

TarnHalInterruptId tarn_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    tarn_check(channel < gpdma::kChannels);
    tarn_check(channels[channel].used);
    return channels[channel].interrupt_id;
}
