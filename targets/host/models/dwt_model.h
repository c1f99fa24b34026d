#pragma once

// Host-only: the processor's data watchpoint and trace unit (DWT, from
// 0xE0001000) on the register bus, for its cycle counter.
//
// CYCCNT counts core clock cycles while DEMCR TRCENA (dcb_model) and
// CTRL CYCCNTENA are both set: device time multiplied by the core clock the
// clock controller model reports at each moment (rcc_model). Reading it is
// a bus access like any other and costs device time, so a loop polling it
// sees it advance; where the bus cannot charge the device clock (before
// the scheduler starts, in interrupt context) the unit spends that time
// itself. A polling loop that watches the counter while it waits for a
// register that cannot change before a known time (the register bus's
// poll window) moves the device clock to just before that time at once,
// as the loop would have spun there.

#include <stdbool.h>
#include <stdint.h>

// DEMCR TRCENA changed (dcb_model): the counter counts only while it is
// set.
void dwt_model_set_trace_enabled(bool enabled);

// Puts the unit on the bus (board wiring).
void dwt_model_attach(void);
