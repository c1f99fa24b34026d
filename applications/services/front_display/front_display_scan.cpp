// Line scanning of the front matrix.
//
// TIM5 runs one period per line (16 x 180 clocks). Its update is the
// trigger output: it starts TIM8's burst of 138 grey-scale clocks and has
// the scan DMA move the next table byte into SPI2, which shifts it into
// the line selector; TIM5's channel 2 latches the selector near the end of
// the period, so the byte moved at one update selects the line of the next
// period's burst. The DMA list is one item linked to itself: every 24
// triggers it has gone once over the table (a pass) and raises its
// transfer-complete flag.
//
// A frame is started at a pass boundary in two steps: the DMA's
// transfer-complete interrupt (armed by front_display_scan_data_sync_enable)
// arms TIM5's channel 1 interrupt, whose compare match, early in the
// period, sends the synchronisation command and starts the frame's DMA.

#include "applications/services/front_display/front_display_scan.h"

#include "applications/services/front_display/front_display_driver.h"

#include "core/check.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <string.h>

using namespace stm32u5;

namespace {

// One linked-list item of a linear GPDMA channel, updating every register.
struct DmaLinkNode {
    uint32_t tr1;
    uint32_t tr2;
    uint32_t br1;
    uint32_t sar;
    uint32_t dar;
    uint32_t llr;
};

struct FrontDisplayScan {
    DmaLinkNode dma_link_node;
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
};

FrontDisplayScan led_scan;

constexpr uintptr_t kScanTimer = base::TIM5;
constexpr uintptr_t kGclkTimer = base::TIM8;
constexpr uintptr_t kSelector = base::SPI2;

// Each code selects one of 24 lines: a group bit (0x01, 0x02, 0x40) and a
// 3-bit address in bits 2-4, in the order the selector's wiring needs.
constexpr uint8_t kLineCodes[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

uintptr_t dma() {
    return gpdma::channel(led_scan.dma_channel);
}

uint32_t bank_of(uint32_t line) {
    return (line / 32) * 4;
}

uint32_t bit_of(uint32_t line) {
    return 1u << (line % 32);
}

// The end of a pass: when a frame waits, TIM5's next channel 1 match
// starts it.
void scan_dma_isr(void* context) {
    (void)context;
    const uint32_t cr = regs::read(dma() + gpdma::CxCR);
    if(!(cr & gpdma::kCrTcie) || !(regs::read(dma() + gpdma::CxSR) & gpdma::kTcf)) return;
    regs::write(dma() + gpdma::CxFCR, gpdma::kTcf);
    regs::clear(dma() + gpdma::CxCR, gpdma::kCrTcie);
    regs::write(kScanTimer + tim::SR, ~tim::kCc1if);
    regs::set(kScanTimer + tim::DIER, tim::kCc1if);
}

void scan_timer_init() {
    tarn_hal_bus_enable(TarnHalBusTIM5);
    const uintptr_t t = kScanTimer;
    regs::write(t + tim::CR1, tim::kCr1Arpe); // up, edge-aligned, no division
    regs::write(t + tim::PSC, 15);
    regs::write(t + tim::ARR, 179);
    regs::write(t + tim::EGR, tim::kEgrUg);
    regs::write(t + tim::CR2, regs::field_value(tim::kCr2MmsMask & (7u << 4), tim::kMmsUpdate));
    // Channel 1: toggle on compare, no pin; its match is the frame start.
    // Channel 2: PWM mode 1 on the selector's latch pin.
    regs::write(t + tim::CCMR1, regs::field_value(7u << 4, tim::kOcModeToggle) |
                                    regs::field_value(7u << 12, tim::kOcModePwm1));
    regs::write(t + tim::CCR1, 170);
    regs::write(t + tim::CCR2, 176);
    regs::write(t + tim::CCER, tim::kCcerCc1e | tim::kCcerCc1p | tim::kCcerCc2e | tim::kCcerCc2p);
    regs::write(t + tim::SR, ~tim::kCc1if);
    tarn_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          2);
    // Above every kernel-aware priority: the handler only writes registers.
    const uint32_t line = irq::TIM5;
    regs::write8(nvic::IPR + line, 0);
    regs::write(nvic::ICPR + bank_of(line), bit_of(line));
    regs::write(nvic::ISER + bank_of(line), bit_of(line));
}

void gclk_timer_init() {
    tarn_hal_bus_enable(TarnHalBusTIM8);
    const uintptr_t t = kGclkTimer;
    regs::write(t + tim::CR1, tim::kCr1Opm | tim::kCr1Arpe);
    regs::write(t + tim::PSC, 9);
    regs::write(t + tim::ARR, 1);
    regs::write(t + tim::RCR, 137); // 138 clock periods per trigger
    regs::write(t + tim::EGR, tim::kEgrUg);
    // Each trigger from the scan timer (internal trigger 8) starts a burst.
    regs::write(t + tim::SMCR, tim::kSmcrSmsTrigger | tim::kSmcrTsItr8);
    regs::write(t + tim::CCMR2, regs::field_value(7u << 12, tim::kOcModePwm1) | tim::kCcmrOc2pe);
    regs::write(t + tim::CCR4, 1);
    regs::write(t + tim::CCER, tim::kCcerCc4np | tim::kCcerCc4ne);
    regs::write(t + tim::BDTR, tim::kBdtrMoe);
    tarn_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 3);
}

void selector_spi_init() {
    tarn_hal_bus_enable(TarnHalBusSPI2);
    rcc::CCIPR1::write_field(rcc::kCcipr1Spi2SelMask, rcc::kSpiSelSysclk);
    const uintptr_t s = kSelector;
    regs::write(s + spi::CR1, spi::kCr1Ssi);
    regs::write(s + spi::CFG1, regs::field_value(spi::kCfg1DsizeMask, 7) | regs::field_value(spi::kCfg1MbrMask, 2) |
                                   spi::kCfg1TxDmaEn);
    regs::write(s + spi::CFG2, spi::kCfg2Master | regs::field_value(spi::kCfg2CommMask, spi::kCfg2CommTransmitter) |
                                   spi::kCfg2Ssm);
    regs::set(s + spi::CR1, spi::kCr1Spe);
    regs::set(s + spi::CR1, spi::kCr1CStart);
    tarn_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 5);
    tarn_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 3);
    regs::write8(s + spi::TXDR, FRONT_DISPLAY_SCAN_NO_LINE);
}

void scan_dma_init() {
    tarn_check(tarn_hal_dma_allocate_gpdma_channel(&led_scan.dma_channel));
    const uint32_t node = regs::memory_address(&led_scan.dma_link_node);
    DmaLinkNode& n = led_scan.dma_link_node;
    n.tr1 = gpdma::kTr1Sinc | gpdma::kTr1Sap; // bytes, bursts of one
    n.tr2 = gpdma::kRequestSpi2Tx | gpdma::kTr2Dreq |
            regs::field_value(gpdma::kTr2TrigselMask, gpdma::kTriggerTim5Trgo) |
            regs::field_value(gpdma::kTr2TrigpolMask, gpdma::kTrigpolRising) |
            regs::field_value(gpdma::kTr2TrigmMask, gpdma::kTrigmBurst);
    n.br1 = FRONT_DISPLAY_SCAN_LINES;
    n.sar = regs::memory_address(led_scan.scan_order_table);
    n.dar = (uint32_t)(kSelector + spi::TXDR);
    // Linked to itself: the pass repeats for ever.
    n.llr = gpdma::kLlrUt1 | gpdma::kLlrUt2 | gpdma::kLlrUb1 | gpdma::kLlrUsa | gpdma::kLlrUda | gpdma::kLlrUll |
            (node & gpdma::kLlrLaMask);
    const uintptr_t ch = dma();
    regs::write(ch + gpdma::CxCR, regs::field_value(gpdma::kCrPrioMask, gpdma::kPrioHigh) | gpdma::kCrLap);
    regs::write(ch + gpdma::CxLBAR, node & 0xFFFF0000u);
    regs::write(ch + gpdma::CxTR1, n.tr1);
    regs::write(ch + gpdma::CxTR2, n.tr2);
    regs::write(ch + gpdma::CxBR1, n.br1);
    regs::write(ch + gpdma::CxSAR, n.sar);
    regs::write(ch + gpdma::CxDAR, n.dar);
    regs::write(ch + gpdma::CxLLR, n.llr);
    tarn_hal_interrupt_set_isr_ex(tarn_hal_dma_get_gpdma_interrupt_id(led_scan.dma_channel),
                                  TarnHalInterruptPriorityKamiSama, scan_dma_isr, nullptr);
    regs::set(ch + gpdma::CxCR, gpdma::kCrEn);
}

} // namespace

// The scan timer's interrupt: channel 1's match after a pass boundary.
extern "C" void tarn_hal_vector_TIM5(void) {
    const uintptr_t t = kScanTimer;
    if(!(regs::read(t + tim::DIER) & tim::kCc1if) || !(regs::read(t + tim::SR) & tim::kCc1if)) return;
    regs::write(t + tim::SR, ~tim::kCc1if);
    front_display_driver_vsync_trig();
    front_display_driver_send_buf_start();
    regs::clear(t + tim::DIER, tim::kCc1if);
}

void front_display_scan_init(void) {
    memset(&led_scan, 0, sizeof(led_scan));
    memset(led_scan.scan_order_table, FRONT_DISPLAY_SCAN_NO_LINE, sizeof(led_scan.scan_order_table));
    scan_timer_init();
    gclk_timer_init();
    selector_spi_init();
    scan_dma_init();
}

void front_display_scan_start(void) {
    regs::set(kScanTimer + tim::CR1, tim::kCr1Cen);
}

void front_display_scan_deinit(void) {
    tarn_hal_interrupt_set_isr_ex(tarn_hal_dma_get_gpdma_interrupt_id(led_scan.dma_channel),
                                  TarnHalInterruptPriorityKamiSama, nullptr, nullptr);
    tarn_hal_dma_free_gpdma_channel(led_scan.dma_channel);
    tarn_hal_bus_reset(TarnHalBusSPI2);
    tarn_hal_bus_disable(TarnHalBusSPI2);
    tarn_hal_gpio_init_simple(&gpio_front_display_scan_clk, GpioModeInput);
    tarn_hal_gpio_init_simple(&gpio_front_display_scan_sdi, GpioModeInput);
    tarn_hal_bus_reset(TarnHalBusTIM8);
    tarn_hal_bus_disable(TarnHalBusTIM8);
    tarn_hal_gpio_init_simple(&gpio_front_display_gclk, GpioModeInput);
    const uint32_t line = irq::TIM5;
    regs::write(nvic::ICER + bank_of(line), bit_of(line));
    regs::write(nvic::ICPR + bank_of(line), bit_of(line));
    tarn_hal_bus_reset(TarnHalBusTIM5);
    tarn_hal_bus_disable(TarnHalBusTIM5);
    tarn_hal_gpio_init_simple(&gpio_front_display_scan_latch, GpioModeInput);
}

void front_display_scan_output_enable(bool enable) {
    if(enable) {
        memcpy(led_scan.scan_order_table, kLineCodes, sizeof(kLineCodes));
    } else {
        memset(led_scan.scan_order_table, FRONT_DISPLAY_SCAN_NO_LINE, sizeof(led_scan.scan_order_table));
    }
}

void front_display_scan_data_sync_enable(void) {
    regs::write(dma() + gpdma::CxFCR, gpdma::kTcf);
    regs::set(dma() + gpdma::CxCR, gpdma::kCrTcie);
}

const uint8_t* front_display_scan_get_table(void) {
    return led_scan.scan_order_table;
}
