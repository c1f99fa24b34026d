#pragma once

// The register bus on the host: every access is handed to the register
// model that owns the address (reg_bus.cpp).

#include <stdint.h>

namespace regs::target {

uint32_t read32(uintptr_t address);
void write32(uintptr_t address, uint32_t value);
uint16_t read16(uintptr_t address);
void write16(uintptr_t address, uint16_t value);
uint8_t read8(uintptr_t address);
void write8(uintptr_t address, uint8_t value);
// The 32-bit address a model acting as a bus master (DMA) is given for the
// host memory at `p` (reg_bus_host_memory turns it back).
uint32_t memory_address(const volatile void* p);
// One access of the bus: no interrupt can come between the read and the
// write.
void modify_atomic32(uintptr_t address, uint32_t clear_bits, uint32_t set_bits);

} // namespace regs::target
