#pragma once

// Shared inside the synchronisation primitives: the interrupt-context test,
// the status of a failed kernel wait and the switch request on interrupt
// exit.

#include "core/base.h"
#include "lib/kernel/kernel.h"

// The processor is executing an interrupt handler.
static inline bool tarn_primitive_in_isr(void) {
    return xPortIsInsideInterrupt() != pdFALSE;
}

// A kernel wait that failed: it ran out of time, or it was a single attempt.
static inline TarnStatus tarn_primitive_wait_failed(uint32_t timeout) {
    return timeout ? TarnStatusErrorTimeout : TarnStatusErrorResource;
}

static inline uint32_t tarn_primitive_flag_wait_failed(uint32_t timeout) {
    return timeout ? TarnFlagErrorTimeout : TarnFlagErrorResource;
}
