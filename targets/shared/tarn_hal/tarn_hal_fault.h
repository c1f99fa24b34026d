#pragma once

// The processor's fault and clock-security handlers, as shared code: they
// read the fault status and address registers through the register bus
// and print their reports on the log output. The device's vector table
// enters them through its fault entry (targets/device); the TAMP and FPU
// lines' vectors are defined with them. Host tests call them directly
// with the fault registers of the system control block model set.

#ifdef __cplusplus
extern "C" {
#endif

// NMI: the HSE clock security system resets the system; anything else
// returns.
void tarn_hal_fault_nmi(void);
// Crash reports naming the fault, after its causes for the configurable
// faults.
__attribute__((noreturn)) void tarn_hal_fault_hard(void);
__attribute__((noreturn)) void tarn_hal_fault_mem_manage(void);
__attribute__((noreturn)) void tarn_hal_fault_bus(void);
__attribute__((noreturn)) void tarn_hal_fault_usage(void);
// The debug monitor: returns.
void tarn_hal_fault_debug_mon(void);

// The vectors of the TAMP line (the LSE clock security system) and of the
// FPU line.
void tarn_hal_vector_TAMP(void);
void tarn_hal_vector_FPU(void);

#ifdef __cplusplus
}
#endif
