// Pins: the board's pin table, pin configuration, levels, and the
// per-line callbacks of the external interrupt controller (EXTI).
//
// A pin's EXTI line is its pin number; the line is routed to one port at a
// time (EXTICR), so PA4 and PC4 cannot both interrupt. The line handlers
// run a callback once per edge: the rising-edge flag first, then the
// falling one, each cleared before its callback runs so that an edge
// arriving during the callback is not lost. A callback reads the pin to
// learn the level.
//
// Port clocks and the EXTI lines of the interrupt controller are started
// by the early resources start-up (tarn_hal_resources.h).

#include "targets/include/tarn_hal_gpio.h"

#include "core/check.h"
#include "core/critical.h"
#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

namespace {

constexpr uintptr_t port_address(char port) {
    return gpio::port_base((uint32_t)(port - 'A'));
}

constexpr GpioPin pin(char port, uint32_t number) {
    return GpioPin{port_address(port), (uint16_t)(1u << number)};
}

struct ExtiSlot {
    GpioExtiCallback callback;
    void* context;
};

// One callback per EXTI line; read by the line handlers.
ExtiSlot exti_slots[exti::kGpioLines] = {};

// The port's index (0 = A) of a pin, checked.
uint32_t port_index(const GpioPin* p) {
    tarn_check(p);
    const uintptr_t base = p->port;
    tarn_check(base >= gpio::port_base(0) && base < gpio::port_base(gpio::kPorts));
    tarn_check((base - gpio::port_base(0)) % base::GPIO_STRIDE == 0);
    return (uint32_t)((base - gpio::port_base(0)) / base::GPIO_STRIDE);
}

// The pin's number (its EXTI line), checked: exactly one bit.
uint32_t pin_number(const GpioPin* p) {
    port_index(p);
    tarn_check(p->pin != 0 && (p->pin & (p->pin - 1)) == 0);
    return (uint32_t)__builtin_ctz(p->pin);
}

bool is_alternate(GpioMode mode) {
    return mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain;
}

bool is_exti(GpioMode mode) {
    return mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall;
}

} // namespace

/* ---- The board's pins ---- */

const GpioPin gpio_front_display_sdi_ospi_d0 = pin('B', 1);
const GpioPin gpio_front_display_le_ospi_d1 = pin('B', 0);
const GpioPin gpio_front_display_dclk_ospi_clk = pin('B', 10);
const GpioPin gpio_front_display_gclk = pin('B', 2);
const GpioPin gpio_front_display_scan_clk = pin('B', 13);
const GpioPin gpio_front_display_scan_sdi = pin('C', 1);
const GpioPin gpio_front_display_scan_latch = pin('A', 1);
const GpioPin gpio_front_display_power_en = pin('B', 12);
const GpioPin gpio_back_display_spi_sclk = pin('A', 5);
const GpioPin gpio_back_display_spi_sdin = pin('A', 7);
const GpioPin gpio_back_display_cs = pin('A', 6);
const GpioPin gpio_back_display_dc = pin('C', 4);
const GpioPin gpio_back_display_fr = pin('C', 5);
const GpioPin gpio_back_display_vcc_en = pin('C', 0);
const GpioPin gpio_i2c_scl = pin('B', 8);
const GpioPin gpio_i2c_sda = pin('B', 9);
const GpioPin gpio_bq25798_irq = pin('C', 6);
const GpioPin gpio_ucpd_cc1 = pin('A', 15);
const GpioPin gpio_ucpd_cc2 = pin('B', 15);
const GpioPin gpio_usb_dm = pin('A', 11);
const GpioPin gpio_usb_dp = pin('A', 12);
const GpioPin gpio_i2s_sck = pin('A', 8);
const GpioPin gpio_i2s_fs = pin('A', 9);
const GpioPin gpio_i2s_sd = pin('A', 10);
const GpioPin gpio_audio_en = pin('H', 3);
const GpioPin gpio_sd_card_ck = pin('C', 12);
const GpioPin gpio_sd_card_cmd = pin('D', 2);
const GpioPin gpio_sd_card_d0 = pin('C', 8);
const GpioPin gpio_sd_card_d1 = pin('C', 9);
const GpioPin gpio_sd_card_d2 = pin('C', 10);
const GpioPin gpio_sd_card_d3 = pin('C', 11);
const GpioPin gpio_usart1_tx = pin('B', 6);
const GpioPin gpio_usart1_rx = pin('B', 7);
const GpioPin gpio_usart1_rts = pin('B', 3);
const GpioPin gpio_usart1_cts = pin('B', 4);
const GpioPin gpio_usart2_tx = pin('A', 2);
const GpioPin gpio_usart2_rx = pin('A', 3);
const GpioPin gpio_log_usart_tx = pin('C', 3);
const GpioPin gpio_log_usart_rx = pin('C', 2);
const GpioPin gpio_917_rst = pin('A', 4);
const GpioPin gpio_917_swo = pin('C', 7);

/* ---- Configuration ---- */

void tarn_hal_gpio_init_ex(const GpioPin* p, GpioMode mode, GpioPull pull, GpioSpeed speed, uint8_t alt_fn) {
    const uint32_t port = port_index(p);
    const uint32_t n = pin_number(p);
    tarn_check((uint32_t)mode <= GpioModeEventRiseFall);
    tarn_check((uint32_t)pull <= GpioPullDown);
    tarn_check((uint32_t)speed <= GpioSpeedVeryHigh);
    tarn_check(!is_alternate(mode) || alt_fn < GPIO_ALT_FN_UNUSED);
    const uintptr_t base = p->port;
    const uint32_t two = 3u << (2 * n);

    TARN_CRITICAL_ENTER();
    regs::modify(base + gpio::OSPEEDR, two, (uint32_t)speed << (2 * n));
    const uint32_t pupd = pull == GpioPullUp ? gpio::kPullUp : pull == GpioPullDown ? gpio::kPullDown : gpio::kPullNone;
    regs::modify(base + gpio::PUPDR, two, pupd << (2 * n));
    if(is_alternate(mode)) {
        const uintptr_t afr = base + (n < 8 ? gpio::AFRL : gpio::AFRH);
        const uint32_t shift = 4 * (n % 8);
        regs::modify(afr, 0xFu << shift, (uint32_t)alt_fn << shift);
    }
    const bool open_drain = mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain;
    regs::modify(base + gpio::OTYPER, 1u << n, open_drain ? 1u << n : 0);

    uint32_t moder;
    switch(mode) {
    case GpioModeOutputPushPull:
    case GpioModeOutputOpenDrain:
        moder = gpio::kModeOutput;
        break;
    case GpioModeAltFunctionPushPull:
    case GpioModeAltFunctionOpenDrain:
        moder = gpio::kModeAlternate;
        break;
    case GpioModeAnalog:
        moder = gpio::kModeAnalog;
        break;
    default: // input, interrupt and event modes
        moder = gpio::kModeInput;
        break;
    }
    regs::modify(base + gpio::MODER, two, moder << (2 * n));

    if(is_exti(mode)) {
        const uint32_t line = 1u << n;
        regs::modify(exti::exticr(n), exti::exticr_mask(n), port << (8 * (n % 4)));
        const bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
        const bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
        regs::modify(exti::RTSR1::address, line, rise ? line : 0);
        regs::modify(exti::FTSR1::address, line, fall ? line : 0);
        const bool interrupt = mode <= GpioModeInterruptRiseFall;
        regs::modify(exti::IMR1::address, line, interrupt ? line : 0);
        regs::modify(exti::EMR1::address, line, interrupt ? 0 : line);
    }
    TARN_CRITICAL_EXIT();
}

void tarn_hal_gpio_init(const GpioPin* p, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    tarn_check(!is_alternate(mode));
    tarn_hal_gpio_init_ex(p, mode, pull, speed, GPIO_ALT_FN_UNUSED);
}

void tarn_hal_gpio_init_simple(const GpioPin* p, GpioMode mode) {
    tarn_hal_gpio_init(p, mode, GpioPullNo, GpioSpeedLow);
}

/* ---- Levels ---- */

void tarn_hal_gpio_write(const GpioPin* p, bool state) {
    pin_number(p);
    // One store: atomic against interrupts without a critical section.
    regs::write(p->port + gpio::BSRR, state ? (uint32_t)p->pin : (uint32_t)p->pin << 16);
}

bool tarn_hal_gpio_read(const GpioPin* p) {
    pin_number(p);
    return (regs::read(p->port + gpio::IDR) & p->pin) != 0;
}

/* ---- Line callbacks ---- */

void tarn_hal_gpio_add_int_callback(const GpioPin* p, GpioExtiCallback cb, void* ctx) {
    tarn_check(p);
    tarn_check(cb);
    const uint32_t n = pin_number(p);
    TARN_CRITICAL_ENTER();
    tarn_check(exti_slots[n].callback == nullptr);
    exti_slots[n].context = ctx;
    exti_slots[n].callback = cb;
    regs::set(exti::IMR1::address, 1u << n);
    TARN_CRITICAL_EXIT();
}

void tarn_hal_gpio_remove_int_callback(const GpioPin* p) {
    const uint32_t n = pin_number(p);
    TARN_CRITICAL_ENTER();
    regs::clear(exti::IMR1::address, 1u << n);
    exti_slots[n].callback = nullptr;
    exti_slots[n].context = nullptr;
    TARN_CRITICAL_EXIT();
}

void tarn_hal_gpio_enable_int_callback(const GpioPin* p) {
    const uint32_t n = pin_number(p);
    regs::set_atomic(exti::IMR1::address, 1u << n);
}

void tarn_hal_gpio_disable_int_callback(const GpioPin* p) {
    const uint32_t n = pin_number(p);
    regs::clear_atomic(exti::IMR1::address, 1u << n);
}

namespace {

void exti_line(uint32_t n) {
    const uint32_t line = 1u << n;
    const ExtiSlot slot = exti_slots[n];
    if(exti::RPR1::read() & line) {
        exti::RPR1::write(line); // write 1 to clear
        if(slot.callback) slot.callback(slot.context);
    }
    if(exti::FPR1::read() & line) {
        exti::FPR1::write(line);
        if(slot.callback) slot.callback(slot.context);
    }
}

} // namespace

// The line handlers, as the vector table names them.
#define TARN_HAL_GPIO_EXTI_VECTOR(n)                \
    extern "C" void tarn_hal_vector_EXTI##n(void) { \
        exti_line(n);                               \
    }
TARN_HAL_GPIO_EXTI_VECTOR(0)
TARN_HAL_GPIO_EXTI_VECTOR(1)
TARN_HAL_GPIO_EXTI_VECTOR(2)
TARN_HAL_GPIO_EXTI_VECTOR(3)
TARN_HAL_GPIO_EXTI_VECTOR(4)
TARN_HAL_GPIO_EXTI_VECTOR(5)
TARN_HAL_GPIO_EXTI_VECTOR(6)
TARN_HAL_GPIO_EXTI_VECTOR(7)
TARN_HAL_GPIO_EXTI_VECTOR(8)
TARN_HAL_GPIO_EXTI_VECTOR(9)
TARN_HAL_GPIO_EXTI_VECTOR(10)
TARN_HAL_GPIO_EXTI_VECTOR(11)
TARN_HAL_GPIO_EXTI_VECTOR(12)
TARN_HAL_GPIO_EXTI_VECTOR(13)
TARN_HAL_GPIO_EXTI_VECTOR(14)
TARN_HAL_GPIO_EXTI_VECTOR(15)
#undef TARN_HAL_GPIO_EXTI_VECTOR

/* ---- Front display supply ---- */

void tarn_hal_display_power_pin_init(void) {
    // The line's edges are watched on both sides; the pin then drives the
    // supply enable as an open-drain output, whose input side still sees
    // the line (and its EXTI routing stays).
    tarn_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    tarn_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
}

void tarn_hal_display_power_enable(void) {
    tarn_hal_gpio_write(&gpio_front_display_power_en, true);
}

void tarn_hal_display_power_disable(void) {
    tarn_hal_gpio_write(&gpio_front_display_power_en, false);
}

bool tarn_hal_display_power_pin_read(void) {
    return tarn_hal_gpio_read(&gpio_front_display_power_en);
}

void tarn_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx) {
    tarn_hal_gpio_add_int_callback(&gpio_front_display_power_en, cb, ctx);
}

void tarn_hal_display_power_pin_interrupt_enable(void) {
    tarn_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void tarn_hal_display_power_pin_interrupt_disable(void) {
    tarn_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}
