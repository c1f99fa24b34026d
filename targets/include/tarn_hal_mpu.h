#pragma once

// The memory protection unit: the first megabyte of the address space
// closed to writes and instruction fetches (null pointers), and a 32-byte
// read-only guard at the bottom of the running task's stack.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalMpuRegionNull = 0,
    TarnHalMpuRegionStack = 1,
} TarnHalMpuRegion;

// Memory attributes and the null region; logs "Initialization successful".
void tarn_hal_mpu_init(void);
// Moves the stack guard to the 32 bytes from `stack` (the stack's lowest
// address) rounded up to a multiple of 32.
void tarn_hal_mpu_set_stack_protection(uint32_t* stack);

#ifdef __cplusplus
}
#endif
