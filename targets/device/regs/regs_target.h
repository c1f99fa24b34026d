#pragma once

// The register bus on the device: plain volatile loads and stores.

#include <stdint.h>

namespace regs::target {

inline uint32_t read32(uintptr_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
inline void write32(uintptr_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}
inline uint16_t read16(uintptr_t address) {
    return *reinterpret_cast<volatile uint16_t*>(address);
}
inline void write16(uintptr_t address, uint16_t value) {
    *reinterpret_cast<volatile uint16_t*>(address) = value;
}
inline uint8_t read8(uintptr_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}
inline void write8(uintptr_t address, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(address) = value;
}

// Memory as a bus master sees it: the same 32-bit address.
inline uint32_t memory_address(const volatile void* p) {
    return (uint32_t)(uintptr_t)p;
}

// Exclusive load and store: retried until no interrupt came in between.
inline void modify_atomic32(uintptr_t address, uint32_t clear_bits, uint32_t set_bits) {
    volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(address);
    uint32_t value;
    uint32_t failed;
    do {
        asm volatile("ldrex %0, [%1]" : "=r"(value) : "r"(reg) : "memory");
        value = (value & ~clear_bits) | set_bits;
        asm volatile("strex %0, %2, [%1]" : "=&r"(failed) : "r"(reg), "r"(value) : "memory");
    } while(failed);
}

} // namespace regs::target
