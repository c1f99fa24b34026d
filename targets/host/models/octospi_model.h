#pragma once

// Host-only: OCTOSPI1 and the OCTOSPI I/O manager on the register bus, in
// indirect write mode, as the front display uses it (its two data lines
// IO0/IO1 on PB1/PB0 and its clock on PB10, alternate function 10, through
// the manager's port 1).
//
// As the reference manual describes it:
// - CR EN enables the controller, FMODE 00 is indirect write, DMAEN lets a
//   DMA channel on request 40 fill the FIFO. CCR/WCCR DMODE sets the data
//   lines; with no instruction, address or alternate bytes a transfer is a
//   data phase only. DLR all ones: the transfer never ends by itself (TCF
//   stays clear) and goes on as long as data comes.
// - Bytes written to DR (8-, 16- or 32-bit accesses, lowest byte first) go
//   out in the order written, each in 8 / lines clock cycles at the kernel
//   clock (SYSCLK, 160 MHz) / (DCR2 PRESCALER + 1). On two lines a byte
//   takes four cycles, bits 7 and 6 first, the even bit on IO0.
// - A DMA channel serving request 40 is taken a block at a time: its bytes
//   leave after those already queued, and its block completes when the last
//   of them has gone out.
// - SR: BUSY while bytes are on their way, FTF while the FIFO has room.
// - Bytes reach the chip on the lines only while the pins are in their
//   alternate function and the manager's port 1 has its clock enabled.
// - The registers answer only while the OCTOSPI1 clock runs (the manager's
//   while the manager's does); a clock-controller reset returns them to
//   their reset values.

#include <stddef.h>
#include <stdint.h>

// A chip on the lines gets every byte sent on two lines, with the time its
// last cycle ends (model event or register access, bus lock held).
typedef void (*OctospiModelListener)(const uint8_t* bytes, size_t count, uint64_t time_ns, void* context);
void octospi_model_set_listener(OctospiModelListener listener, void* context);

struct OctospiModelStats {
    uint64_t bytes_sent;      // on the lines, to the chips
    uint64_t bytes_lost;      // sent while the lines did not reach a chip
    uint64_t dma_blocks;      // blocks taken from the DMA
};
OctospiModelStats octospi_model_stats(void);

// Puts OCTOSPI1 and the manager on the bus (board wiring).
void octospi_model_attach(void);
