// The front matrix's scan machinery on the models: TIM5's trigger output
// paces a GPDMA channel whose linked-list item links to itself, one byte per
// timer period into SPI2, and the chips on SPI2's lines get the table pass
// after pass; the transfer-complete flag and interrupt come at the end of
// each pass, and TIM5's compare flag once per period.

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/spi_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

// Each test boots the chip model, and start_scan wires a Recorder to SPI2, builds one linked-list
// item whose link field points back at itself, and starts TIM5 last so that triggers begin only
// once the channel is armed. The shared globals carry state between setup, the interrupt and the
// assertions: node, table, scan_channel and isr_times. stop_scan undoes the setup before the
// stack-held Recorder goes away.
CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;

// Prescaler 15+1 = 16 times reload 179+1 = 180 ticks, at 160 ticks per microsecond, gives
// 2,880,000 / 160 = 18,000 ns.
constexpr uint64_t kPeriodNs = 16 * 180 * 1000 / 160; // 18 us
constexpr uint32_t kSlots = 24;

class Recorder : public SpiModelDevice {
public:
    // Keeps only the low byte of each frame, and answers every frame with all ones on the return
    // line.
    uint32_t frame(const SpiModelFrame& f) override {
        bytes.push_back((uint8_t)f.data);
        return 0xFFFFFFFFu;
    }
    std::vector<uint8_t> bytes;
};

// The field order follows the words the channel loads from the item; each update bit set in llr
// names the register that gets reloaded.
struct Node {
    uint32_t tr1, tr2, br1, sar, dar, llr;
};

Node node;
uint8_t table[kSlots];
std::vector<uint64_t> isr_times;
uint32_t scan_channel = 0;

// Clears the transfer-complete flag and disarms its interrupt, so each arming by the test yields
// exactly one call and one timestamp.
void scan_isr(void*) {
    const uintptr_t c = gpdma::channel(scan_channel);
    isr_times.push_back(kernel_host_now_ns());
    regs::write(c + gpdma::CxFCR, gpdma::kTcf);
    regs::clear(c + gpdma::CxCR, gpdma::kCrTcie);
}

void run(const std::function<void()>& body) {
    storage_harness::run([&] {
        hal_chip::reset_and_boot();
        tarn_hal_dma_init_early();
        body();
    });
}

void start_scan(Recorder* recorder) {
    spi_model_attach_device(SpiModelBus::Spi2, recorder, gpio_model_pin('A', 1), gpio_model_pin('A', 1));
    tarn_hal_bus_enable(TarnHalBusGPIOB);
    tarn_hal_bus_enable(TarnHalBusGPIOC);
    tarn_hal_bus_enable(TarnHalBusSPI2);
    tarn_hal_bus_enable(TarnHalBusTIM5);
    const uintptr_t s = base::SPI2;
    // With software slave management, SSI must already be high when SPE is set, or the master
    // would see its own select as low.
    regs::write(s + spi::CR1, spi::kCr1Ssi);
    regs::write(s + spi::CFG1, 7 | spi::kCfg1TxDmaEn);
    regs::write(s + spi::CFG2, spi::kCfg2Master | (1u << 17) | spi::kCfg2Ssm);
    regs::set(s + spi::CR1, spi::kCr1Spe);
    regs::set(s + spi::CR1, spi::kCr1CStart);
    tarn_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 5);
    tarn_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 3);

    for(uint32_t i = 0; i < kSlots; i++) table[i] = (uint8_t)(0x40 + i);
    ASSERT_TRUE(tarn_hal_dma_allocate_gpdma_channel(&scan_channel));
    // Only the low 16 bits of this address go into the link field, so node has to share its upper
    // half with the value written to LBAR.
    const uint32_t address = regs::memory_address(&node);
    node = Node{gpdma::kTr1Sinc, gpdma::kRequestSpi2Tx | gpdma::kTr2Dreq | (gpdma::kTriggerTim5Trgo << 16) | (1u << 24) |
                                     (3u << 14),
                kSlots, regs::memory_address(table), (uint32_t)(s + spi::TXDR),
                gpdma::kLlrUt1 | gpdma::kLlrUt2 | gpdma::kLlrUb1 | gpdma::kLlrUsa | gpdma::kLlrUda | gpdma::kLlrUll |
                    (address & gpdma::kLlrLaMask)};
    const uintptr_t c = gpdma::channel(scan_channel);
    regs::write(c + gpdma::CxLBAR, address & 0xFFFF0000u);
    // Writing only LLR with every update bit set makes the channel load the whole item on enable,
    // and again after each pass, which is what makes the list circular.
    regs::write(c + gpdma::CxLLR, node.llr); // the rest comes from the item itself
    tarn_hal_interrupt_set_isr_ex(tarn_hal_dma_get_gpdma_interrupt_id(scan_channel), TarnHalInterruptPriorityKamiSama,
                                  scan_isr, nullptr);
    regs::set(c + gpdma::CxCR, gpdma::kCrEn);

    const uintptr_t t = base::TIM5;
    regs::write(t + tim::PSC, 15);
    regs::write(t + tim::ARR, 179);
    regs::write(t + tim::CCR1, 170);
    // The update event loads the buffered prescaler at once; it also sets the update flag, which
    // the SR write below clears.
    regs::write(t + tim::EGR, tim::kEgrUg);
    // Master mode "update" puts out TRGO once per period, which is the GPDMA trigger for one byte.
    regs::write(t + tim::CR2, tim::kMmsUpdate << 4);
    regs::write(t + tim::SR, 0);
    regs::set(t + tim::CR1, tim::kCr1Cen);
}

void stop_scan(Recorder* recorder) {
    // The ISR is unhooked before the channel is freed, so a late transfer-complete interrupt never
    // reaches scan_isr.
    tarn_hal_interrupt_set_isr_ex(tarn_hal_dma_get_gpdma_interrupt_id(scan_channel), TarnHalInterruptPriorityKamiSama,
                                  nullptr, nullptr);
    tarn_hal_dma_free_gpdma_channel(scan_channel);
    tarn_hal_bus_reset(TarnHalBusTIM5);
    tarn_hal_bus_reset(TarnHalBusSPI2);
    // Detached here because the Recorder lives on the test's stack.
    spi_model_detach_device(SpiModelBus::Spi2, recorder);
}

TEST(ScanDma, TimerPacesTheCircularListOneBytePerPeriod) {
    run([] {
        Recorder recorder;
        start_scan(&recorder);
        const uintptr_t c = gpdma::channel(scan_channel);
        // 2 passes and a bit: the block counter shows the part pass.
        tarn_delay_us(2 * kSlots * kPeriodNs / 1000 + 7 * kPeriodNs / 1000 + 5);
        EXPECT_TRUE(regs::read(c + gpdma::CxSR) & gpdma::kTcf);
        EXPECT_TRUE(regs::read(c + gpdma::CxCR) & gpdma::kCrEn) << "the list goes on";
        // After 2×24×18 + 7×18 + 5 = 995 µs, about seven bytes of the third pass are gone, leaving
        // about 17; the range 16 to 18 allows for the byte in flight.
        const uint32_t left = regs::read(c + gpdma::CxBR1) & gpdma::kBr1BndtMask;
        EXPECT_GE(left, kSlots - 8);
        EXPECT_LE(left, kSlots - 6);
        // The selector got the newest whole pass, in table order.
        ASSERT_GE(recorder.bytes.size(), kSlots);
        const std::vector<uint8_t> last(recorder.bytes.end() - kSlots, recorder.bytes.end());
        EXPECT_EQ(last, std::vector<uint8_t>(table, table + kSlots));
        stop_scan(&recorder);
    });
}

TEST(ScanDma, PassEndsComeEveryTwentyFourPeriods) {
    run([] {
        Recorder recorder;
        isr_times.clear();
        start_scan(&recorder);
        const uintptr_t c = gpdma::channel(scan_channel);
        for(int pass = 0; pass < 3; pass++) {
            // Re-arms once per pass, since scan_isr disarms the interrupt after each hit.
            regs::write(c + gpdma::CxFCR, gpdma::kTcf);
            regs::set(c + gpdma::CxCR, gpdma::kCrTcie);
            tarn_delay_us(kSlots * kPeriodNs / 1000 + 5);
        }
        ASSERT_EQ(isr_times.size(), 3u);
        // Model time is exact, so the gap between passes is exactly 24 × 18,000 = 432,000 ns.
        EXPECT_EQ(isr_times[1] - isr_times[0], kSlots * kPeriodNs);
        EXPECT_EQ(isr_times[2] - isr_times[1], kSlots * kPeriodNs);
        // TIM5's compare flag: once per period, at CCR1.
        const uintptr_t t = base::TIM5;
        // The status flags clear on a written zero, so this clears only CC1IF and leaves the other
        // flags alone.
        regs::write(t + tim::SR, ~tim::kCc1if);
        EXPECT_FALSE(regs::read(t + tim::SR) & tim::kCc1if);
        // 19 µs is longer than one 18 µs period, so the counter passes 170 at least once.
        tarn_delay_us(kPeriodNs / 1000 + 1);
        EXPECT_TRUE(regs::read(t + tim::SR) & tim::kCc1if);
        stop_scan(&recorder);
    });
}

} // namespace
