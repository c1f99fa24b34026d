// Pins against the GPIO and EXTI models: what a configuration makes of the
// wire, what the input reads, the line callbacks once per edge, and the
// front display's supply pin.

#include "targets/host/models/gpio_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;

// The board as the early start-up leaves it, with nothing outside attached.
void fresh_board() {
    hal_chip::reset_and_boot();
    gpio_model_clear_outside();
    tarn_hal_resources_init_early();
}

void run(const std::function<void()>& body) {
    storage_harness::run([&] {
        fresh_board();
        body();
    });
}

constexpr GpioPin pin(char port, uint32_t number) {
    return GpioPin{gpio::port_base((uint32_t)(port - 'A')), (uint16_t)(1u << number)};
}

constexpr GpioModelPin model_pin(char port, uint8_t number) {
    return gpio_model_pin(port, number);
}

// Counts line callbacks and remembers the level each one read.
struct Edges {
    std::atomic<int> calls{0};
    std::atomic<int> high{0};
    const GpioPin* pin = nullptr;
    static void callback(void* context) {
        Edges* e = static_cast<Edges*>(context);
        e->calls++;
        if(tarn_hal_gpio_read(e->pin)) e->high++;
    }
};

TEST(Gpio, PortsComeOutOfResetWithTheDebugPinsSet) {
    run([] {
        struct Case {
            char port;
            uint32_t moder, ospeedr, pupdr;
        };
        for(const Case& c : {Case{'A', 0xABFFFFFF, 0x0C000000, 0x64000000},
                             Case{'B', 0xFFFFFEBF, 0x000000C0, 0x00000100},
                             Case{'C', 0xFFFFFFFF, 0, 0}, Case{'J', 0xFFFFFFFF, 0, 0}}) {
            SCOPED_TRACE(c.port);
            const uintptr_t base = gpio::port_base((uint32_t)(c.port - 'A'));
            EXPECT_EQ(regs::read(base + gpio::MODER), c.moder);
            EXPECT_EQ(regs::read(base + gpio::OSPEEDR), c.ospeedr);
            EXPECT_EQ(regs::read(base + gpio::PUPDR), c.pupdr);
        }
        // A port without its clock ignores the driver.
        tarn_hal_bus_disable(TarnHalBusGPIOD);
        const GpioPin pd2 = pin('D', 2);
        tarn_hal_gpio_init_simple(&pd2, GpioModeOutputPushPull);
        EXPECT_EQ(regs::read(gpio::port_base(3) + gpio::MODER), 0u);
        tarn_hal_bus_enable(TarnHalBusGPIOD);
        EXPECT_EQ(gpio_model_config(model_pin('D', 2)).mode, GpioModelMode::Analog);
    });
}

// What each mode makes of the wire and of the input, with and without an
// outside drive.
TEST(Gpio, ModesOnTheWire) {
    enum class Outside { None, DriveLow, DriveHigh };
    struct Case {
        const char* name;
        GpioMode mode;
        GpioPull pull;
        bool written;     // the level written (output modes)
        Outside outside;
        bool wire;        // what a chip on the pin sees
        bool read;        // what the driver reads
    };
    const Case cases[] = {
        {"push-pull high", GpioModeOutputPushPull, GpioPullNo, true, Outside::None, true, true},
        {"push-pull low", GpioModeOutputPushPull, GpioPullNo, false, Outside::None, false, false},
        {"push-pull beats the outside", GpioModeOutputPushPull, GpioPullNo, true, Outside::DriveLow, true, true},
        {"open-drain driving low", GpioModeOutputOpenDrain, GpioPullUp, false, Outside::None, false, false},
        {"open-drain released, pulled up", GpioModeOutputOpenDrain, GpioPullUp, true, Outside::None, true, true},
        {"open-drain released, held low outside", GpioModeOutputOpenDrain, GpioPullUp, true, Outside::DriveLow,
         false, false},
        {"input pulled down", GpioModeInput, GpioPullDown, false, Outside::None, false, false},
        {"input pulled up", GpioModeInput, GpioPullUp, false, Outside::None, true, true},
        {"input driven outside", GpioModeInput, GpioPullDown, false, Outside::DriveHigh, true, true},
        {"analog reads 0 whatever the wire", GpioModeAnalog, GpioPullNo, false, Outside::DriveHigh, true, false},
    };
    run([&] {
        const GpioPin pc5 = pin('C', 5);
        const GpioModelPin wire = model_pin('C', 5);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            gpio_model_release(wire);
            tarn_hal_gpio_write(&pc5, c.written);
            tarn_hal_gpio_init(&pc5, c.mode, c.pull, GpioSpeedMedium);
            if(c.outside != Outside::None) gpio_model_drive(wire, c.outside == Outside::DriveHigh);
            EXPECT_EQ(gpio_model_level(wire), c.wire);
            EXPECT_EQ(tarn_hal_gpio_read(&pc5), c.read);
        }
        EXPECT_EQ(regs::read(gpio::port_base(2) + gpio::OSPEEDR) >> 10 & 3, (uint32_t)GpioSpeedMedium);
    });
}

TEST(Gpio, AlternateFunctionsAndOutputType) {
    run([] {
        struct Case {
            GpioPin pin;
            GpioMode mode;
            uint8_t af;
            bool open_drain;
        };
        for(const Case& c : {Case{pin('B', 9), GpioModeAltFunctionOpenDrain, 4, true},
                             Case{pin('A', 2), GpioModeAltFunctionPushPull, 7, false},
                             Case{pin('A', 15), GpioModeAltFunctionPushPull, 0, false}}) {
            const uint32_t port = (uint32_t)((c.pin.port - gpio::port_base(0)) / base::GPIO_STRIDE);
            const GpioModelPin wire{(uint8_t)port, (uint8_t)__builtin_ctz(c.pin.pin)};
            SCOPED_TRACE(wire.number);
            tarn_hal_gpio_init_ex(&c.pin, c.mode, GpioPullNo, GpioSpeedHigh, c.af);
            const GpioModelPinConfig config = gpio_model_config(wire);
            EXPECT_EQ(config.mode, GpioModelMode::Alternate);
            EXPECT_EQ(config.alternate_function, c.af);
            EXPECT_EQ(config.open_drain, c.open_drain);
            EXPECT_TRUE(gpio_model_in_alternate(wire, c.af));
            // Back to a plain output: push-pull again.
            tarn_hal_gpio_init_simple(&c.pin, GpioModeOutputPushPull);
            EXPECT_FALSE(gpio_model_config(wire).open_drain);
            EXPECT_FALSE(gpio_model_in_alternate(wire, c.af));
        }
    });
}

// A locked pin keeps its configuration until the port is reset.
TEST(Gpio, LockedPinKeepsItsConfiguration) {
    run([] {
        const GpioPin ph3 = pin('H', 3);
        const uintptr_t lckr = gpio::port_base(7) + gpio::LCKR;
        tarn_hal_gpio_init_simple(&ph3, GpioModeOutputPushPull);
        regs::write(lckr, gpio::kLckrLckk | ph3.pin);
        regs::write(lckr, ph3.pin);
        regs::write(lckr, gpio::kLckrLckk | ph3.pin);
        EXPECT_TRUE(regs::read(lckr) & gpio::kLckrLckk);
        tarn_hal_gpio_init_simple(&ph3, GpioModeAnalog);
        EXPECT_EQ(gpio_model_config(model_pin('H', 3)).mode, GpioModelMode::Output);
        // The level is no configuration: it still follows the writes.
        tarn_hal_gpio_write(&ph3, true);
        EXPECT_TRUE(gpio_model_level(model_pin('H', 3)));
        tarn_hal_bus_reset(TarnHalBusGPIOH);
        EXPECT_FALSE(regs::read(lckr) & gpio::kLckrLckk);
        EXPECT_EQ(gpio_model_config(model_pin('H', 3)).mode, GpioModelMode::Analog);
    });
}

// Callbacks run once per selected edge; the line is routed to one port; a
// masked line keeps its pending flag and runs the callback once unmasked;
// event modes raise no interrupt.
TEST(Gpio, LineCallbacks) {
    struct Case {
        const char* name;
        GpioMode mode;
        int calls;  // for one low-high-low pulse
        int high;   // of which the pin read high
    };
    const Case cases[] = {
        {"rising", GpioModeInterruptRise, 1, 1},
        {"falling", GpioModeInterruptFall, 1, 0},
        {"both", GpioModeInterruptRiseFall, 2, 1},
        {"event only", GpioModeEventRiseFall, 0, 0},
    };
    run([&] {
        const GpioPin pc6 = pin('C', 6);
        const GpioModelPin wire = model_pin('C', 6);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Edges edges;
            edges.pin = &pc6;
            gpio_model_drive(wire, false);
            tarn_hal_gpio_init(&pc6, c.mode, GpioPullNo, GpioSpeedLow);
            tarn_hal_gpio_add_int_callback(&pc6, Edges::callback, &edges);
            if(c.mode == GpioModeEventRiseFall) tarn_hal_gpio_disable_int_callback(&pc6);
            gpio_model_drive(wire, true);
            tarn_delay_ms(1);
            gpio_model_drive(wire, false);
            tarn_delay_ms(1);
            EXPECT_EQ(edges.calls.load(), c.calls);
            EXPECT_EQ(edges.high.load(), c.high);
            EXPECT_FALSE(nvic_model_is_pending(irq::EXTI6));
            tarn_hal_gpio_remove_int_callback(&pc6);
            // The event mode's edges stay pending on the masked line.
            exti::RPR1::write(1u << 6);
            exti::FPR1::write(1u << 6);
        }

        // Line 6 routed to port C: the same pin number on port A does nothing.
        Edges edges;
        edges.pin = &pc6;
        tarn_hal_gpio_init(&pc6, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
        tarn_hal_gpio_add_int_callback(&pc6, Edges::callback, &edges);
        const GpioPin pa6 = pin('A', 6);
        tarn_hal_gpio_init(&pa6, GpioModeInput, GpioPullNo, GpioSpeedLow);
        gpio_model_drive(model_pin('A', 6), true);
        tarn_delay_ms(1);
        EXPECT_EQ(edges.calls.load(), 0);

        // Masked: the edge waits as a pending flag.
        tarn_hal_gpio_disable_int_callback(&pc6);
        gpio_model_drive(wire, true);
        tarn_delay_ms(1);
        EXPECT_EQ(edges.calls.load(), 0);
        EXPECT_TRUE(exti::RPR1::read() & (1u << 6));
        tarn_hal_gpio_enable_int_callback(&pc6);
        tarn_delay_ms(1);
        EXPECT_EQ(edges.calls.load(), 1);
        EXPECT_FALSE(exti::RPR1::read() & (1u << 6));
        tarn_hal_gpio_remove_int_callback(&pc6);
        gpio_model_release(model_pin('A', 6));
    });
}

// The supply pin drives low to switch the display off and lets go to switch
// it on; whoever else pulls the line low is seen by the pin's callback.
TEST(Gpio, FrontDisplaySupplyPin) {
    run([] {
        const GpioModelPin wire = model_pin('B', 12);
        Edges edges;
        edges.pin = &gpio_front_display_power_en;
        tarn_hal_display_power_pin_init();
        tarn_hal_display_power_pin_attach_callback(Edges::callback, &edges);
        EXPECT_EQ(gpio_model_config(wire).mode, GpioModelMode::Output);
        EXPECT_TRUE(gpio_model_config(wire).open_drain);

        tarn_hal_display_power_disable();
        tarn_delay_ms(1);
        EXPECT_FALSE(gpio_model_level(wire));
        EXPECT_FALSE(tarn_hal_display_power_pin_read());
        const int before = edges.calls.load();

        tarn_hal_display_power_enable();
        tarn_delay_ms(1);
        EXPECT_TRUE(gpio_model_level(wire));
        EXPECT_TRUE(tarn_hal_display_power_pin_read());
        EXPECT_EQ(edges.calls.load(), before + 1);

        // The supply itself pulls the line down (an overload): seen as a
        // falling edge, while the driver still lets go.
        gpio_model_drive(wire, false);
        tarn_delay_ms(1);
        EXPECT_FALSE(tarn_hal_display_power_pin_read());
        EXPECT_EQ(edges.calls.load(), before + 2);
        EXPECT_EQ(edges.high.load(), 1);

        tarn_hal_display_power_pin_interrupt_disable();
        gpio_model_release(wire);
        tarn_delay_ms(1);
        EXPECT_EQ(edges.calls.load(), before + 2);
        tarn_hal_gpio_remove_int_callback(&gpio_front_display_power_en);
    });
}

using GpioDeathTest = testing::Test;

TEST(GpioDeathTest, Misuse) {
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    static const GpioPin unknown_port{0x42030000, 1};
    static const GpioPin two_bits = pin('A', 0);
    static const GpioPin no_bit{gpio::port_base(0), 0};
    const Case cases[] = {
        {"unknown port", [] { tarn_hal_gpio_init_simple(&unknown_port, GpioModeInput); }},
        {"two pins at once", [] {
             const GpioPin p{two_bits.port, 3};
             tarn_hal_gpio_write(&p, true);
         }},
        {"no pin", [] { (void)tarn_hal_gpio_read(&no_bit); }},
        {"alternate mode without a function", [] {
             tarn_hal_gpio_init(&two_bits, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow);
         }},
        {"null callback", [] { tarn_hal_gpio_add_int_callback(&two_bits, nullptr, nullptr); }},
        {"second callback on a line", [] {
             static const GpioPin pb0 = pin('B', 0);
             tarn_hal_gpio_add_int_callback(&two_bits, Edges::callback, nullptr);
             tarn_hal_gpio_add_int_callback(&pb0, Edges::callback, nullptr);
         }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                fresh_board();
                c.body();
            },
            testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
    }
}

} // namespace
