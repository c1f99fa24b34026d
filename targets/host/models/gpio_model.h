#pragma once

// Host-only: the GPIO ports A to J on the register bus, and the pins as
// the chips of the board see them.
//
// Registers (per port, 0x400 apart from 0x42020000): MODER with the
// reference manual's reset values (port A 0xABFFFFFF and port B 0xFFFFFEBF
// for the debug pins, 0xFFFFFFFF elsewhere: analog), OTYPER, OSPEEDR,
// PUPDR, IDR, ODR, BSRR, LCKR with its lock sequence, AFRL/AFRH, BRR. A
// port ignores accesses while its clock is off and returns to its reset
// values when the clock controller resets it.
//
// A pin's level is what the wire carries: the microcontroller's drive
// (push-pull output, an open-drain output driving low, or the peripheral
// of its alternate function), else an outside chip's drive, else a pull
// (the port's pull-up or pull-down, not in analog mode, or the outside
// chip's), else it floats, which reads low. IDR and the EXTI edge detector
// see the level through the input stage, which analog mode switches off
// (reads 0).
//
// Chip models drive and watch pins here; peripheral models ask whether a
// pin is in their alternate function and drive it when it is.

#include <stdbool.h>
#include <stdint.h>

// A pin: port index (0 = A ... 9 = J) and pin number 0-15.
struct GpioModelPin {
    uint8_t port;
    uint8_t number;
};

constexpr GpioModelPin gpio_model_pin(char port, uint8_t number) {
    return GpioModelPin{(uint8_t)(port - 'A'), number};
}

enum class GpioModelMode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
enum class GpioModelPull : uint8_t { None = 0, Up = 1, Down = 2 };

// A pin's configuration as the registers hold it.
struct GpioModelPinConfig {
    GpioModelMode mode;
    bool open_drain;
    GpioModelPull pull;
    uint8_t alternate_function; // AFR value
};

GpioModelPinConfig gpio_model_config(GpioModelPin pin);
// True when the pin is in alternate-function mode with function `af`.
bool gpio_model_in_alternate(GpioModelPin pin, uint8_t af);

// The level on the wire.
bool gpio_model_level(GpioModelPin pin);

// An outside chip drives the pin (push-pull) / lets it go.
void gpio_model_drive(GpioModelPin pin, bool level);
void gpio_model_release(GpioModelPin pin);
// An outside chip's own pull on the pin (a pull-up on its reset input...).
void gpio_model_set_external_pull(GpioModelPin pin, GpioModelPull pull);

// A peripheral drives the pin through alternate function `af`; it counts
// while the pin is in that function. `driving` false: not driving.
void gpio_model_set_peripheral_output(GpioModelPin pin, uint8_t af, bool driving, bool level);

// Called whenever the pin's level changes, inside the register access or
// the model event that changed it, with the bus lock held: a watcher only
// records or schedules.
typedef void (*GpioModelWatcher)(GpioModelPin pin, bool level, void* context);
// Returns an id for gpio_model_unwatch.
int gpio_model_watch(GpioModelPin pin, GpioModelWatcher watcher, void* context);
void gpio_model_unwatch(int id);

// Outside drives, pulls and peripheral outputs forgotten (tests).
void gpio_model_clear_outside(void);

// Puts the ports on the bus (board wiring).
void gpio_model_attach(void);
