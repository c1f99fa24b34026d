#pragma once

// The register bus: every register access of the hardware layer goes
// through these few functions, by address, so that the drivers' register
// sequences are one piece of code for both targets.
//
// On the device an access is a volatile load or store. On the host it is
// handed to the register model of the peripheral that owns the address
// (targets/host/regs), which behaves as the reference manual describes the
// peripheral. Which of the two a build gets is the target's regs_target.h.
//
// Widths: registers are 32-bit; the 8- and 16-bit forms exist for the data
// registers whose access width matters (an 8-bit store into the SPI
// transmit FIFO is one frame, a 32-bit store would be four).

#include <stdint.h>

#include "regs_target.h"

namespace regs {

inline uint32_t read(uintptr_t address) {
    return target::read32(address);
}
inline void write(uintptr_t address, uint32_t value) {
    target::write32(address, value);
}
inline uint16_t read16(uintptr_t address) {
    return target::read16(address);
}
inline void write16(uintptr_t address, uint16_t value) {
    target::write16(address, value);
}
inline uint8_t read8(uintptr_t address) {
    return target::read8(address);
}
inline void write8(uintptr_t address, uint8_t value) {
    target::write8(address, value);
}

// The address a bus master of the chip (the DMA controllers, a
// peripheral's own DMA) is given for the memory at `p`: the pointer itself
// on the device; on the host the address under which the models find that
// memory again.
inline uint32_t memory_address(const volatile void* p) {
    return target::memory_address(p);
}

// Read-modify-write. Not atomic against interrupts: use modify_atomic for
// registers an interrupt handler changes too.
inline void set(uintptr_t address, uint32_t bits) {
    write(address, read(address) | bits);
}
inline void clear(uintptr_t address, uint32_t bits) {
    write(address, read(address) & ~bits);
}
inline void modify(uintptr_t address, uint32_t clear_bits, uint32_t set_bits) {
    write(address, (read(address) & ~clear_bits) | set_bits);
}

// The same, atomic against interrupts (exclusive load and store on the
// device).
inline void modify_atomic(uintptr_t address, uint32_t clear_bits, uint32_t set_bits) {
    target::modify_atomic32(address, clear_bits, set_bits);
}
inline void set_atomic(uintptr_t address, uint32_t bits) {
    modify_atomic(address, 0, bits);
}
inline void clear_atomic(uintptr_t address, uint32_t bits) {
    modify_atomic(address, bits, 0);
}

// Fields: `mask` is the field's bits in place; values are right-aligned.
constexpr uint32_t field_shift(uint32_t mask) {
    return mask ? (uint32_t)__builtin_ctz(mask) : 0;
}
constexpr uint32_t field_value(uint32_t mask, uint32_t value) {
    return (value << field_shift(mask)) & mask;
}
inline uint32_t read_field(uintptr_t address, uint32_t mask) {
    return (read(address) & mask) >> field_shift(mask);
}
inline void write_field(uintptr_t address, uint32_t mask, uint32_t value) {
    modify(address, mask, field_value(mask, value));
}

inline bool is_set(uintptr_t address, uint32_t bits) {
    return (read(address) & bits) == bits;
}

// A register at a fixed address, for single-instance peripherals:
// rcc::CR::set(rcc::kCrHseOn).
template <uintptr_t Address>
struct Reg32 {
    static constexpr uintptr_t address = Address;
    static uint32_t read() {
        return regs::read(Address);
    }
    static void write(uint32_t value) {
        regs::write(Address, value);
    }
    static void set(uint32_t bits) {
        regs::set(Address, bits);
    }
    static void clear(uint32_t bits) {
        regs::clear(Address, bits);
    }
    static void modify(uint32_t clear_bits, uint32_t set_bits) {
        regs::modify(Address, clear_bits, set_bits);
    }
    static void modify_atomic(uint32_t clear_bits, uint32_t set_bits) {
        regs::modify_atomic(Address, clear_bits, set_bits);
    }
    static uint32_t read_field(uint32_t mask) {
        return regs::read_field(Address, mask);
    }
    static void write_field(uint32_t mask, uint32_t value) {
        regs::write_field(Address, mask, value);
    }
    static bool is_set(uint32_t bits) {
        return regs::is_set(Address, bits);
    }
};

} // namespace regs
