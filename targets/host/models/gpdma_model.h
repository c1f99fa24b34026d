#pragma once

// Host-only: the general-purpose DMA controller GPDMA1 on the register
// bus, its sixteen channels with their interrupt lines.
//
// Per channel: CxLBAR, CxFCR, CxSR, CxCR (EN, RESET, SUSP, interrupt
// enables, priority), CxTR1, CxTR2 (request selection), CxBR1, CxSAR,
// CxDAR, CxLLR. As the reference manual has it:
// - EN can only be set by software; writing 0 does not stop a channel. The
//   way to stop one is to suspend it (SUSP: SUSPF and IDLEF set once
//   suspended) and then reset it (RESET, taken only by a disabled or a
//   suspended channel: EN and SUSP cleared, IDLEF set).
// - The transfer registers (LBAR, TR1, TR2, BR1, SAR, DAR, LLR) ignore
//   writes while the channel is enabled.
// - Enabling a channel whose addresses or byte count do not fit its data
//   widths raises the user setting error (USEF) and leaves it disabled.
// - A channel's interrupt line is asserted while a flag of CxSR is set
//   whose enable is set in CxCR; CxFCR clears flags; MISR shows the lines.
// Transfers themselves are not modelled: an enabled channel waits for
// requests that never move data (no firmware of this system starts one).

#include <stdint.h>

// The channel's request selection and enable, for tests of the drivers
// that set channels up.
struct GpdmaModelChannel {
    bool enabled;
    bool suspended;
    uint32_t tr1, tr2, br1, sar, dar, cr;
};
GpdmaModelChannel gpdma_model_channel(uint32_t channel);

// Raises a channel's transfer-complete flag, as the end of a block would.
void gpdma_model_complete(uint32_t channel);

// Puts the controller on the bus (board wiring).
void gpdma_model_attach(void);
