#pragma once

// Host-only: the extended interrupt and event controller (EXTI) on the
// register bus.
//
// Registers: RTSR1, FTSR1, SWIER1, RPR1, FPR1, EXTICR1-4 (which port drives
// each of the lines 0-15), IMR1, EMR1 (and the second bank, kept as
// written). An edge of the selected trigger on the pin routed to line n
// sets its rising or falling pending flag, whether or not the line is
// unmasked; line EXTIn of the interrupt controller is asserted while a
// pending flag of an unmasked line is set, and drops when software clears
// the flag (write 1). A write of 1 to SWIER1 is a rising event of its own.

#include <stdint.h>

// The GPIO model reports each change of a pin's input level.
void exti_model_input(uint32_t port, uint32_t pin, bool level);

// Puts the controller on the bus (board wiring).
void exti_model_attach(void);
