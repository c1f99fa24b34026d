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
// Transfers move data on a peripheral's request, one byte per request
// (byte-wide data on both sides): the enabled channel whose request
// selection (TR2 REQSEL) is the request, whose request side (TR2 DREQ) is
// the peripheral and whose peripheral-side address is the peripheral's
// data register moves the byte between that register and memory (the
// heap, at its DMA bus addresses), steps the incremented addresses and
// counts BR1 down; at zero the block is over: TCF set, the channel
// disabled (no linked list is followed). Memory outside the heap is a
// data transfer error (DTEF, channel disabled).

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

// A peripheral's request for one byte: received data into memory, or the
// next byte to send from memory. False when no channel serves the request
// (the peripheral sees an overrun or an underrun).
bool gpdma_model_peripheral_to_memory(uint32_t request, uint32_t peripheral_address, uint8_t byte);
bool gpdma_model_memory_to_peripheral(uint32_t request, uint32_t peripheral_address, uint8_t* byte);

// Puts the controller on the bus (board wiring).
void gpdma_model_attach(void);
