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
// counts BR1 down; at zero the block is over: TCF set, then the next
// linked-list item, or with none the channel disabled (see below). Memory outside the heap is a
// data transfer error (DTEF, channel disabled).

#include <stdint.h>

#include <stddef.h>

// The channel's request selection and enable, for tests of the drivers
// that set channels up.
struct GpdmaModelChannel {
    bool enabled;
    bool suspended;
    uint32_t tr1, tr2, br1, sar, dar, cr;
    uint32_t sr, lbar, llr;
};
GpdmaModelChannel gpdma_model_channel(uint32_t channel);

// Raises a channel's transfer-complete flag, as the end of a block would.
void gpdma_model_complete(uint32_t channel);

// A peripheral's request for one byte: received data into memory, or the
// next byte to send from memory. False when no channel serves the request
// (the peripheral sees an overrun or an underrun).
bool gpdma_model_peripheral_to_memory(uint32_t request, uint32_t peripheral_address, uint8_t byte);
bool gpdma_model_memory_to_peripheral(uint32_t request, uint32_t peripheral_address, uint8_t* byte);

// ---- Hardware triggers and whole-block peripherals ---------------------------
//
// A channel with a trigger (CxTR2 TRIGPOL not 0) moves one burst per
// trigger edge. Its source (a timer's trigger output) tells the controller
// when its edges come; the controller counts them whenever somebody looks
// and accounts for the blocks they completed at once (flags, the next
// linked-list item, the destination's block sink), with one event only at
// a block end that software waits for (transfer-complete interrupt
// enabled). Linked lists: at a block end the next item (CxLBAR high half,
// CxLLR LA low half) loads the registers its update bits name, in the order
// TR1, TR2, BR1, SAR, DAR, LLR. The list goes on while CxLLR names a next
// item (ULL set, or a link address with update bits); otherwise the channel
// is done.
class GpdmaModelTriggerSource {
public:
    virtual ~GpdmaModelTriggerSource() = default;
    // Edges in (from_ns, to_ns].
    virtual uint64_t triggers(uint64_t from_ns, uint64_t to_ns) = 0;
    // The time of the n-th edge after after_ns (n >= 1); UINT64_MAX: never.
    virtual uint64_t time_of(uint64_t after_ns, uint64_t n) = 0;
};
void gpdma_model_set_trigger_source(uint32_t trigger, GpdmaModelTriggerSource* source);
// A source calls these around a change of its timing (started, stopped,
// another period): the edges so far are counted first.
void gpdma_model_triggers_changing(void);
void gpdma_model_triggers_changed(void);

// Bytes of a triggered channel's completed block, as they reached the
// peripheral register `address` (the newest block when several completed
// since the last look), with the time of the block's end.
typedef void (*GpdmaModelBlockSink)(const uint8_t* bytes, uint32_t count, uint64_t time_ns, void* context);
// Several sinks may watch one address; they are called in the order set.
void gpdma_model_set_block_sink(uint32_t peripheral_address, GpdmaModelBlockSink sink, void* context);
void gpdma_model_remove_block_sink(uint32_t peripheral_address, GpdmaModelBlockSink sink, void* context);
// Bytes moved so far of the current block of the triggered channel writing
// to `address`, or -1 when none runs; when that block will end (UINT64_MAX:
// not foreseeable).
int32_t gpdma_model_block_position(uint32_t peripheral_address);
uint64_t gpdma_model_block_end_ns(uint32_t peripheral_address);

// A peripheral that takes whole blocks (memory to peripheral, hardware
// request `request`) is told when a channel serving it starts (ready) and
// stops (reset, suspended, block done); it then takes the block's bytes at
// the moment its transfer ends, which completes the block.
typedef void (*GpdmaModelRequestListener)(uint32_t channel, bool ready, void* context);
void gpdma_model_set_request_listener(uint32_t request, GpdmaModelRequestListener listener, void* context);
uint32_t gpdma_model_move_block(uint32_t channel, uint32_t peripheral_address, uint8_t* out, uint32_t max);

// Puts the controller on the bus (board wiring).
void gpdma_model_attach(void);
