// The LED-driver chips' serial stream and its transfer.
//
// A 16-bit word goes out as 4 bytes, most significant first. OCTOSPI1 in
// dual-line mode sends each byte in four DCLK cycles, bits 7-6 first: the
// even bit of each pair is SDI (IO0), the odd bit LE (IO1). Data bits sit on
// the even positions (interleave table); a command is LE held high during
// the last c cycles of the word, i.e. the odd bits of the last c pairs.
//
// Frames go out by DMA without processor work. A frame is armed in the
// service's thread and started from the scan timer's interrupt right after
// the end of a scan pass, so the chips never take a frame half-way through
// a pass.

#include "applications/services/front_display/front_display_driver.h"

#include "applications/services/front_display/front_display_scan.h"

#include "core/check.h"
#include "core/kernel.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <math.h>
#include <string.h>

using namespace stm32u5;

namespace {

FrontDisplayDriver led_driver;

constexpr uint8_t kPinAf = 10; // OCTOSPIM port 1 IO0, IO1, CLK
constexpr uintptr_t kOctospi = base::OCTOSPI1;
constexpr uint32_t kRegWriteBytes = 40;
constexpr uint8_t kVsyncByte = 0xA8; // LE high for three cycles with SDI low, then both low
constexpr float kGammaExponent = 1.0f / 0.35f;

constexpr uint8_t kInterleave[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                     0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

uintptr_t dma() {
    return gpdma::channel(led_driver.dma_channel);
}

// Counters the interrupt handlers change, read from the thread.
uint32_t load_count(const uint32_t* counter) {
    return __atomic_load_n(counter, __ATOMIC_ACQUIRE);
}

// Reset and suspend the channel, then point it at `bytes` of `buf`.
void octospi_send_buf_prepare(const uint8_t* buf, uint32_t bytes) {
    regs::set(dma() + gpdma::CxCR, gpdma::kCrReset);
    regs::set(dma() + gpdma::CxCR, gpdma::kCrSusp);
    regs::write(dma() + gpdma::CxSAR, regs::memory_address(buf));
    regs::write(dma() + gpdma::CxDAR, (uint32_t)(kOctospi + octospi::DR));
    regs::modify(dma() + gpdma::CxBR1, gpdma::kBr1BndtMask, bytes);
}

// The channel leaves its suspension and runs.
void octospi_dma_enable() {
    regs::modify(dma() + gpdma::CxCR, gpdma::kCrSusp, gpdma::kCrEn);
}

void led_driver_write_reg(uint8_t command, const uint16_t data[3]) {
    led_driver_encode_reg(led_driver.spi_buf, command, data);
    regs::write(dma() + gpdma::CxFCR, gpdma::kTcf);
    octospi_send_buf_prepare(led_driver.spi_buf, kRegWriteBytes);
    octospi_dma_enable();
    while(!(regs::read(dma() + gpdma::CxSR) & gpdma::kSrIdlef)) {
    }
    regs::write(dma() + gpdma::CxFCR, gpdma::kTcf);
}

void front_display_driver_send_buffer() {
    regs::write(dma() + gpdma::CxFCR, gpdma::kTcf);
    regs::set(dma() + gpdma::CxCR, gpdma::kCrTcie);
    octospi_send_buf_prepare(led_driver.spi_buf, FRONT_DISPLAY_STREAM_SIZE);
    front_display_scan_data_sync_enable();
}

// The frame's last byte has gone into OCTOSPI1.
void octospi_dma_isr(void* context) {
    (void)context;
    const uint32_t cr = regs::read(dma() + gpdma::CxCR);
    const uint32_t sr = regs::read(dma() + gpdma::CxSR);
    if(!(cr & gpdma::kCrTcie) || !(sr & gpdma::kTcf)) return;
    regs::clear(dma() + gpdma::CxCR, gpdma::kCrTcie);
    regs::write(dma() + gpdma::CxFCR, gpdma::kTcf);
    const uint32_t count = led_driver.refresh_count;
    if(count < FRONT_DISPLAY_STARTUP_FRAMES) {
        // A start-up frame: nobody waits for it.
        __atomic_store_n(&led_driver.refresh_count, count + 1, __ATOMIC_RELEASE);
        return;
    }
    if(count == FRONT_DISPLAY_STARTUP_FRAMES) {
        // The chips have settled on black: let the lines out.
        front_display_scan_output_enable(true);
        __atomic_store_n(&led_driver.refresh_count, count + 1, __ATOMIC_RELEASE);
    }
    if(led_driver.load_done_callback) led_driver.load_done_callback(led_driver.callback_context);
}

void octospi_init() {
    tarn_hal_bus_enable(TarnHalBusOCTOSPI1);
    tarn_hal_bus_enable(TarnHalBusOCTOSPIM);
    regs::write(kOctospi + octospi::DCR1, 0x021F0000); // memory type 2, device size field 31
    regs::write(kOctospi + octospi::DCR2, 7);          // kernel clock / 8
    regs::write(kOctospi + octospi::DCR3, 0);
    regs::write(kOctospi + octospi::DCR4, 0);
    regs::write(kOctospi + octospi::DLR, 0xFFFFFFFF); // no end: the DMA decides
    // Data phase only, on two lines.
    regs::write(kOctospi + octospi::CCR, 0x02000000);
    regs::write(kOctospi + octospi::WCCR, 0x02000000);
    regs::write(kOctospi + octospi::TCR, 0);
    regs::write(kOctospi + octospi::IR, 0);
    // Indirect write, FIFO threshold 1.
    regs::write(kOctospi + octospi::CR, octospi::kCrDmaen);
    regs::set(kOctospi + octospi::CR, octospi::kCrEn);
    regs::set(octospim::kBase + octospim::PCR1, octospim::kPcrClken | octospim::kPcrDqsen);
    const GpioPin* pins[] = {&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1,
                             &gpio_front_display_dclk_ospi_clk};
    for(const GpioPin* pin : pins) {
        tarn_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kPinAf);
    }
}

void octospi_dma_init() {
    tarn_check(tarn_hal_dma_allocate_gpdma_channel(&led_driver.dma_channel));
    const uintptr_t ch = dma();
    regs::write(ch + gpdma::CxCR, regs::field_value(gpdma::kCrPrioMask, gpdma::kPrioHigh) | gpdma::kCrLap);
    regs::write(ch + gpdma::CxTR1, gpdma::kTr1Sinc | regs::field_value(gpdma::kTr1SblMask, 63) | gpdma::kTr1Sap |
                                       regs::field_value(gpdma::kTr1DblMask, 63));
    regs::write(ch + gpdma::CxTR2, gpdma::kRequestOctospi1 | gpdma::kTr2Dreq | gpdma::kTr2Breq);
    regs::write(ch + gpdma::CxDAR, (uint32_t)(kOctospi + octospi::DR));
    regs::write(ch + gpdma::CxLLR, gpdma::kLlrUda);
    regs::set(ch + gpdma::CxCR, gpdma::kCrSusp);
    regs::set(ch + gpdma::CxCR, gpdma::kCrReset);
    tarn_hal_interrupt_set_isr_ex(tarn_hal_dma_get_gpdma_interrupt_id(led_driver.dma_channel),
                                  TarnHalInterruptPriorityHighest, octospi_dma_isr, nullptr);
}

void write_configuration() {
    struct Write {
        uint8_t command;
        uint16_t data[3];
    };
    static constexpr Write kWrites[] = {
        {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}}, // data mapping 3, 24 scan lines
        {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}}, // full gain; blanking 31, 28, 23
        {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
        {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
        {LedDriverCmdEnOp, {0, 0, 0}},
    };
    for(const Write& w : kWrites) led_driver_write_reg(w.command, w.data);
}

} // namespace

void led_driver_encode_word(uint8_t out[4], uint16_t word, uint8_t command) {
    for(int k = 0; k < 4; k++) out[k] = kInterleave[(word >> (12 - 4 * k)) & 0x0F];
    if(command == 0) return;
    uint64_t mask = 0;
    for(uint32_t i = 0; i < command && i < 32; i++) mask |= 1ull << (2 * i);
    const uint32_t le = (uint32_t)(mask << 1);
    for(int k = 0; k < 4; k++) out[k] |= (uint8_t)(le >> (24 - 8 * k));
}

void led_driver_encode_reg(uint8_t out[40], uint8_t command, const uint16_t data[3]) {
    led_driver_encode_word(out, 0, LedDriverCmdPreactive);
    // Which of the last round's three words carry how much of the LE length.
    uint8_t last[3] = {0, 0, 0};
    if(command <= 16) {
        last[2] = command;
    } else if(command <= 32) {
        last[1] = (uint8_t)(command - 16);
        last[2] = 16;
    } else {
        last[0] = (uint8_t)(command - 32);
        last[1] = last[2] = 16;
    }
    uint8_t* p = out + 4;
    for(int round = 0; round < 3; round++) {
        for(int w = 0; w < 3; w++, p += 4) led_driver_encode_word(p, data[2 - w], round == 2 ? last[w] : 0);
    }
}

void front_display_driver_build_gamma(uint16_t lut[256], uint8_t brightness) {
    const uint32_t percent = brightness < 100 ? brightness : 100;
    const uint32_t s = percent * 65535u / 100u;
    for(int i = 0; i < 256; i++) {
        const float v = (float)s * powf((float)i / 255.0f, kGammaExponent);
        lut[i] = (uint16_t)(uint32_t)v;
    }
}

void front_display_driver_build_index(uint16_t lut[FRONT_DISPLAY_TRANSFERS]) {
    for(uint32_t t = 0; t < FRONT_DISPLAY_TRANSFERS; t++) {
        const uint32_t q = t / 3, k = t % 3, s = t / 48, r = q % 16;
        const uint32_t y = r >= 8 ? r - 8 : 15 - r;
        const uint32_t x = s + 24 * (2 - k);
        lut[t] = (uint16_t)(FRONT_DISPLAY_WIDTH * y + x);
    }
}

void front_display_driver_encode_frame(uint8_t out[FRONT_DISPLAY_STREAM_SIZE], const uint8_t* frame,
                                       const uint16_t gamma[256], const uint16_t index[FRONT_DISPLAY_TRANSFERS]) {
    uint8_t* p = out;
    for(uint32_t t = 0; t < FRONT_DISPLAY_TRANSFERS; t++) {
        const uint8_t* px = frame + 3u * index[t];
        if((px[0] | px[1] | px[2]) == 0) {
            memset(p, 0, 12);
        } else {
            led_driver_encode_word(p, gamma[px[0]], 0);
            led_driver_encode_word(p + 4, gamma[px[1]], 0);
            led_driver_encode_word(p + 8, gamma[px[2]], 0);
        }
        p += 12;
        // The group's last word latches the three chips' data.
        if(t % 3 == 2) p[-1] |= 0x02;
    }
}

const FrontDisplayDriver* front_display_driver_get(void) {
    return &led_driver;
}

void front_display_driver_init(uint8_t initial_brightness) {
    memset(&led_driver, 0, sizeof(led_driver));
    front_display_driver_build_index(led_driver.index_lut);
    front_display_driver_build_gamma(led_driver.gamma_lut, initial_brightness);
    octospi_init();
    octospi_dma_init();
    write_configuration();
}

void front_display_driver_deinit(void) {
    const uintptr_t ch = dma();
    if(regs::read(ch + gpdma::CxCR) & gpdma::kCrEn) {
        regs::set(ch + gpdma::CxCR, gpdma::kCrSusp);
        while(!(regs::read(ch + gpdma::CxSR) & gpdma::kSuspf)) {
        }
    }
    regs::set(ch + gpdma::CxCR, gpdma::kCrReset);
    tarn_hal_interrupt_set_isr_ex(tarn_hal_dma_get_gpdma_interrupt_id(led_driver.dma_channel),
                                  TarnHalInterruptPriorityHighest, nullptr, nullptr);
    tarn_hal_dma_free_gpdma_channel(led_driver.dma_channel);
    tarn_hal_bus_reset(TarnHalBusOCTOSPI1);
    tarn_hal_bus_disable(TarnHalBusOCTOSPI1);
    tarn_hal_bus_reset(TarnHalBusOCTOSPIM);
    tarn_hal_bus_disable(TarnHalBusOCTOSPIM);
    const GpioPin* pins[] = {&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1,
                             &gpio_front_display_dclk_ospi_clk};
    for(const GpioPin* pin : pins) tarn_hal_gpio_init_simple(pin, GpioModeInput);
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    led_driver.callback_context = context;
    led_driver.load_done_callback = callback;
}

void front_display_driver_start(void) {
    memset(led_driver.spi_buf, 0, sizeof(led_driver.spi_buf));
    for(uint32_t g = 0; g < FRONT_DISPLAY_STREAM_SIZE / FRONT_DISPLAY_GROUP_BYTES; g++) {
        led_driver.spi_buf[g * FRONT_DISPLAY_GROUP_BYTES + FRONT_DISPLAY_GROUP_BYTES - 1] = 0x02;
    }
    while(true) {
        tarn_delay_ms(5);
        if(load_count(&led_driver.refresh_count) >= FRONT_DISPLAY_STARTUP_FRAMES) break;
        front_display_driver_send_buffer();
    }
}

void front_display_driver_send_frame(const uint8_t* frame_buf) {
    tarn_check(frame_buf);
    front_display_driver_encode_frame(led_driver.spi_buf, frame_buf, led_driver.gamma_lut, led_driver.index_lut);
    front_display_driver_send_buffer();
}

void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_driver_build_gamma(led_driver.gamma_lut, brightness);
}

void front_display_driver_vsync_trig(void) {
    if(led_driver.vsync_count >= FRONT_DISPLAY_STARTUP_FRAMES) return;
    regs::write8(kOctospi + octospi::DR, kVsyncByte);
    led_driver.vsync_count++;
}

void front_display_driver_send_buf_start(void) {
    octospi_dma_enable();
}
