#pragma once

// Host-only: the processor's memory protection unit (non-secure MPU, from
// 0xE000ED90) on the register bus, as the Armv8-M protected memory system
// architecture defines it: eight regions, each a base (RBAR: 32-byte
// aligned, shareability, access permissions, execute-never) and a limit
// (RLAR: the last 32-byte granule, attribute index, enable), selected by
// RNR or through the RBAR/RLAR aliases; the memory attribute registers
// MAIR0/MAIR1; CTRL with ENABLE, HFNMIENA and PRIVDEFENA.
//
// The host's firmware reaches memory through the host's own loads and
// stores, which no MPU sees: the model answers, for tests, what the
// programmed unit would do with an access.

#include <stdbool.h>
#include <stdint.h>

typedef enum {
    MpuModelRead = 0,
    MpuModelWrite = 1,
    MpuModelFetch = 2,
} MpuModelAccess;

// Whether the access would fault (MemManage) with the unit as programmed:
// privileged or not, from a handler that runs with the MPU or from a
// HardFault/NMI handler (`in_hardfault_or_nmi`).
bool mpu_model_faults(uint32_t address, MpuModelAccess access, bool privileged, bool in_hardfault_or_nmi);

// Puts the unit on the bus (board wiring).
void mpu_model_attach(void);
