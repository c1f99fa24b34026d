// The GPIO ports of the simulated chip and the wires of its pins.

#include "targets/host/models/gpio_model.h"

#include "targets/host/models/exti_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <array>
#include <vector>

namespace {

using namespace stm32u5;

constexpr uint32_t kPorts = gpio::kPorts;
constexpr uint32_t kPins = 16;
// AHB2ENR1 / AHB2RSTR1 bit of port n is n.

struct Outside {
    bool driven = false;
    bool level = false;
    GpioModelPull pull = GpioModelPull::None;
    // The peripheral output through an alternate function.
    bool peripheral_driving = false;
    bool peripheral_level = false;
    uint8_t peripheral_af = 0;
};

struct Watcher {
    int id;
    GpioModelPin pin;
    GpioModelWatcher watcher;
    void* context;
};

class GpioPort : public RegModel {
public:
    explicit GpioPort(uint32_t index) : index_(index) {
        reset_registers();
        for(uint32_t n = 0; n < kPins; n++) {
            last_level_ |= (uint16_t)((uint32_t)level(n) << n);
            last_input_ |= (uint16_t)((uint32_t)input(n) << n);
        }
    }

    const char* name() const override {
        static const char* const names[kPorts] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE",
                                                  "GPIOF", "GPIOG", "GPIOH", "GPIOI", "GPIOJ"};
        return names[index_];
    }

    void reset() override {
        reset_registers();
        settle();
    }
    void reset_registers();
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, uint32_t value, unsigned width) override;

    GpioModelPinConfig config(uint32_t n) const {
        GpioModelPinConfig c;
        c.mode = (GpioModelMode)((moder_ >> (2 * n)) & 3);
        c.open_drain = (otyper_ >> n) & 1;
        c.pull = (GpioModelPull)((pupdr_ >> (2 * n)) & 3);
        c.alternate_function = (uint8_t)((n < 8 ? afrl_ >> (4 * n) : afrh_ >> (4 * (n - 8))) & 0xF);
        return c;
    }

    // The level on the wire.
    bool level(uint32_t n) const {
        const GpioModelPinConfig c = config(n);
        const Outside& o = outside_[n];
        bool driving = false;
        bool driven_level = false;
        if(c.mode == GpioModelMode::Output) {
            driven_level = (odr_ >> n) & 1;
            driving = !c.open_drain || !driven_level;
        } else if(c.mode == GpioModelMode::Alternate && o.peripheral_driving &&
                  o.peripheral_af == c.alternate_function) {
            driven_level = o.peripheral_level;
            driving = !c.open_drain || !driven_level;
        }
        if(driving) return driven_level;
        if(o.driven) return o.level;
        if(c.mode != GpioModelMode::Analog && c.pull != GpioModelPull::None) return c.pull == GpioModelPull::Up;
        if(o.pull != GpioModelPull::None) return o.pull == GpioModelPull::Up;
        return false; // floating
    }

    // What the input stage passes on (IDR, EXTI): nothing in analog mode.
    bool input(uint32_t n) const {
        return config(n).mode != GpioModelMode::Analog && level(n);
    }

    // After any change: tells watchers and the EXTI of every changed level.
    void settle();

    Outside outside_[kPins];

private:
    bool clocked() const {
        return rcc_model_clock_on(rcc::AHB2ENR1, index_);
    }
    bool locked(uint32_t n) const {
        return lock_active_ && (lckr_ >> n) & 1;
    }
    // Writes `value` to a register with `bits_per_pin` bits per pin,
    // keeping the fields of locked pins.
    uint32_t lockable(uint32_t old, uint32_t value, uint32_t bits_per_pin, uint32_t first_pin) const {
        uint32_t keep = 0;
        const uint32_t field = (1u << bits_per_pin) - 1;
        for(uint32_t i = 0; i * bits_per_pin < 32; i++) {
            if(locked(first_pin + i)) keep |= field << (i * bits_per_pin);
        }
        return (old & keep) | (value & ~keep);
    }
    void lock_sequence(uint32_t value);

    uint32_t index_;
    uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, afrl_ = 0, afrh_ = 0, hslvr_ = 0;
    uint32_t lckr_ = 0;      // LCK bits as written
    bool lock_active_ = false;
    uint32_t lock_step_ = 0; // progress through the key sequence
    uint32_t lock_value_ = 0;
    uint16_t last_level_ = 0;
    uint16_t last_input_ = 0;
};

struct Model {
    std::vector<GpioPort*> ports;
    std::vector<Watcher> watchers;
    int next_id = 1;
};

Model& model() {
    static Model* m = [] {
        Model* created = new Model();
        for(uint32_t i = 0; i < kPorts; i++) created->ports.push_back(new GpioPort(i));
        return created;
    }();
    return *m;
}

GpioPort& port(GpioModelPin pin) {
    tarn_check(pin.port < kPorts && pin.number < kPins);
    return *model().ports[pin.port];
}

void GpioPort::reset_registers() {
    moder_ = index_ == 0 ? 0xABFFFFFFu : index_ == 1 ? 0xFFFFFEBFu : 0xFFFFFFFFu;
    otyper_ = 0;
    ospeedr_ = index_ == 0 ? 0x0C000000u : index_ == 1 ? 0x000000C0u : 0;
    pupdr_ = index_ == 0 ? 0x64000000u : index_ == 1 ? 0x00000100u : 0;
    odr_ = 0;
    afrl_ = afrh_ = 0;
    hslvr_ = 0;
    lckr_ = 0;
    lock_active_ = false;
    lock_step_ = 0;
}

uint32_t GpioPort::read(uint32_t offset, unsigned width) {
    if(!clocked()) return 0;
    uint32_t value = 0;
    switch(offset & ~3u) {
    case gpio::MODER:
        value = moder_;
        break;
    case gpio::OTYPER:
        value = otyper_;
        break;
    case gpio::OSPEEDR:
        value = ospeedr_;
        break;
    case gpio::PUPDR:
        value = pupdr_;
        break;
    case gpio::IDR:
        for(uint32_t n = 0; n < kPins; n++) value |= (uint32_t)input(n) << n;
        break;
    case gpio::ODR:
        value = odr_;
        break;
    case gpio::LCKR:
        value = lckr_ | (lock_active_ ? gpio::kLckrLckk : 0);
        break;
    case gpio::AFRL:
        value = afrl_;
        break;
    case gpio::AFRH:
        value = afrh_;
        break;
    case gpio::HSLVR:
        value = hslvr_;
        break;
    default: // BSRR, BRR: write-only; SECCFGR: no TrustZone, reads 0
        break;
    }
    if(width == 4) return value;
    return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
}

void GpioPort::write(uint32_t offset, uint32_t value, unsigned width) {
    if(!clocked()) return;
    if(width != 4) {
        // A narrow store writes its bytes in place (BSRR's halves, ODR's).
        const uint32_t shift = 8 * (offset % 4);
        const uint32_t mask = ((1u << (8 * width)) - 1) << shift;
        value <<= shift;
        if((offset & ~3u) == gpio::BSRR || (offset & ~3u) == gpio::BRR) {
            value &= mask;
        } else {
            value = (read(offset & ~3u, 4) & ~mask) | (value & mask);
        }
        offset &= ~3u;
    }
    switch(offset) {
    case gpio::MODER:
        moder_ = lockable(moder_, value, 2, 0);
        break;
    case gpio::OTYPER:
        otyper_ = lockable(otyper_, value & 0xFFFF, 1, 0);
        break;
    case gpio::OSPEEDR:
        ospeedr_ = lockable(ospeedr_, value, 2, 0);
        break;
    case gpio::PUPDR:
        pupdr_ = lockable(pupdr_, value, 2, 0);
        break;
    case gpio::ODR:
        odr_ = value & 0xFFFF;
        break;
    case gpio::BSRR:
        // Set wins over reset when both are asked for.
        odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFF);
        break;
    case gpio::BRR:
        odr_ &= ~(value & 0xFFFF);
        break;
    case gpio::LCKR:
        lock_sequence(value);
        break;
    case gpio::AFRL:
        afrl_ = lockable(afrl_, value, 4, 0);
        break;
    case gpio::AFRH:
        afrh_ = lockable(afrh_, value, 4, 8);
        break;
    case gpio::HSLVR:
        hslvr_ = value & 0xFFFF;
        break;
    default: // IDR is read-only
        break;
    }
    settle();
}

// The key sequence: LCKK=1 with the pins, LCKK=0 with the same pins, LCKK=1
// with the same pins; from then on the pins' configuration stays until the
// port is reset. A wrong step starts over.
void GpioPort::lock_sequence(uint32_t value) {
    if(lock_active_) return;
    const uint32_t pins = value & 0xFFFF;
    const bool key = value & gpio::kLckrLckk;
    const bool expected_key = lock_step_ != 1;
    if(key != expected_key || (lock_step_ > 0 && pins != lock_value_)) {
        lock_step_ = key ? 1 : 0;
        lock_value_ = pins;
        lckr_ = pins;
        return;
    }
    lock_value_ = pins;
    lckr_ = pins;
    if(++lock_step_ == 3) lock_active_ = true;
}

void GpioPort::settle() {
    uint16_t levels = 0;
    uint16_t inputs = 0;
    for(uint32_t n = 0; n < kPins; n++) {
        levels |= (uint16_t)((uint32_t)level(n) << n);
        inputs |= (uint16_t)((uint32_t)input(n) << n);
    }
    const uint16_t level_changes = levels ^ last_level_;
    const uint16_t input_changes = inputs ^ last_input_;
    last_level_ = levels;
    last_input_ = inputs;
    for(uint32_t n = 0; n < kPins; n++) {
        if(input_changes & (1u << n)) exti_model_input(index_, n, (inputs >> n) & 1);
    }
    if(!level_changes) return;
    // Watchers may watch or unwatch: walk a copy.
    const std::vector<Watcher> watchers = model().watchers;
    for(const Watcher& w : watchers) {
        if(w.pin.port == index_ && (level_changes & (1u << w.pin.number))) {
            w.watcher(w.pin, (levels >> w.pin.number) & 1, w.context);
        }
    }
}

void reset_port(void* context) {
    static_cast<GpioPort*>(context)->reset();
}

} // namespace

GpioModelPinConfig gpio_model_config(GpioModelPin pin) {
    RegBusHostLock lock;
    return port(pin).config(pin.number);
}

bool gpio_model_in_alternate(GpioModelPin pin, uint8_t af) {
    RegBusHostLock lock;
    const GpioModelPinConfig c = port(pin).config(pin.number);
    return c.mode == GpioModelMode::Alternate && c.alternate_function == af;
}

bool gpio_model_level(GpioModelPin pin) {
    RegBusHostLock lock;
    return port(pin).level(pin.number);
}

void gpio_model_drive(GpioModelPin pin, bool level) {
    RegBusHostLock lock;
    GpioPort& p = port(pin);
    p.outside_[pin.number].driven = true;
    p.outside_[pin.number].level = level;
    p.settle();
}

void gpio_model_release(GpioModelPin pin) {
    RegBusHostLock lock;
    GpioPort& p = port(pin);
    p.outside_[pin.number].driven = false;
    p.settle();
}

void gpio_model_set_external_pull(GpioModelPin pin, GpioModelPull pull) {
    RegBusHostLock lock;
    GpioPort& p = port(pin);
    p.outside_[pin.number].pull = pull;
    p.settle();
}

void gpio_model_set_peripheral_output(GpioModelPin pin, uint8_t af, bool driving, bool level) {
    RegBusHostLock lock;
    GpioPort& p = port(pin);
    Outside& o = p.outside_[pin.number];
    if(o.peripheral_driving == driving && o.peripheral_level == level && o.peripheral_af == af) return;
    o.peripheral_driving = driving;
    o.peripheral_level = level;
    o.peripheral_af = af;
    p.settle();
}

int gpio_model_watch(GpioModelPin pin, GpioModelWatcher watcher, void* context) {
    RegBusHostLock lock;
    port(pin);
    tarn_check(watcher);
    const int id = model().next_id++;
    model().watchers.push_back(Watcher{id, pin, watcher, context});
    return id;
}

void gpio_model_unwatch(int id) {
    RegBusHostLock lock;
    auto& watchers = model().watchers;
    for(auto it = watchers.begin(); it != watchers.end(); ++it) {
        if(it->id == id) {
            watchers.erase(it);
            return;
        }
    }
}

void gpio_model_clear_outside(void) {
    RegBusHostLock lock;
    for(GpioPort* p : model().ports) {
        for(Outside& o : p->outside_) o = Outside();
        p->settle();
    }
}

void gpio_model_attach(void) {
    for(uint32_t i = 0; i < kPorts; i++) {
        GpioPort* p = model().ports[i];
        reg_bus_host_attach(gpio::port_base(i), base::GPIO_STRIDE, p);
        rcc_model_add_reset_listener(rcc::AHB2RSTR1, i, reset_port, p);
    }
}
