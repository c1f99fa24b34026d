#pragma once

// Host-only: the instruction cache controller (ICACHE, 0x40030400) on the
// register bus: enable, associativity (WAYSEL: 2-way from reset, 1-way
// when cleared; it only changes while the cache is off) and the
// invalidation, which keeps BUSYF set while it runs and sets BSYENDF when
// it is over. The host runs no instructions from a cache: the model keeps
// the controller's state only.

#include <stdint.h>

// Cache invalidations started since the program started (tests).
uint64_t icache_model_invalidations(void);

// Puts the controller on the bus (board wiring).
void icache_model_attach(void);
