#pragma once

// Host-only: the processor's debug control block (DHCSR, DCRSR, DCRDR,
// DEMCR from 0xE000EDF0) on the register bus. No debugger is attached, so
// halting debug stays off (software cannot set C_DEBUGEN); DEMCR's trace
// enable (TRCENA) powers the data watchpoint unit and its cycle counter.

// Whether DEMCR TRCENA is set.
bool dcb_model_trace_enabled(void);

// Puts the block on the bus (board wiring).
void dcb_model_attach(void);
