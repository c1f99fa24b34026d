#pragma once

// Host-only: the SPI1 controller on the register bus, as a master, and the
// chips on its lines (SCK PA5, MOSI PA7, each with its own chip-select and
// data/command pins).
//
// As the reference manual describes the controller:
// - CFG1 (frame size DSIZE, FIFO threshold FTHLV, baud rate MBR) and CFG2
//   (MASTER, COMM, CPOL, CPHA, LSBFRST, SSM) and CR2 (TSIZE) take writes
//   only while SPE is clear. Enabling a master whose slave-select input is
//   active (software management, SSI low) is a mode fault: MODF set, SPE
//   and MASTER cleared.
// - Writes to TXDR put frames into the 16-byte transmit FIFO: an 8-bit
//   access one frame of up to 8 bits, a 16-bit access two, a 32-bit access
//   four (frames that do not fit are lost). TXP says the FIFO has room for a
//   packet (FTHLV + 1 frames).
// - With SPE and CSTART set the frames shift out one after another, each
//   DSIZE + 1 bits at the kernel clock / 2^(MBR + 1) (CCIPR1 SPI1SEL: PCLK2
//   and SYSCLK at the board's 160 MHz, HSI16, MSIK at 4 MHz). TXC says the
//   FIFO is empty and the last frame has left. With TSIZE above 0, EOT rises
//   after that many frames and CSTART clears.
// - In full duplex each frame also shifts one in from the chip into the
//   receive FIFO (RXP); a frame arriving when it is full is lost and sets
//   OVR. In transmit-only mode nothing is received.
// - Clearing SPE stops the controller and flushes both FIFOs: frames not
//   sent by then never leave. IFCR clears EOT, TXTF, UDR, OVR, MODF, SUSP.
// - The registers answer only while the SPI1 clock runs; a clock-controller
//   reset of SPI1 puts them back to their reset values. The interrupt line
//   follows the flags and IER as of the last access or completed transfer.
// A chip receives a frame only while SCK and MOSI carry SPI1's alternate
// function (AF5); it gets the frame with the master's frame format and the
// levels of its chip-select and data/command pins at that moment. CRC,
// suspend, slave mode and the receive-only and half-duplex modes are not
// modelled.

#include "targets/host/models/gpio_model.h"

#include <stdint.h>

// One frame as a chip on the lines sees it.
struct SpiModelFrame {
    uint32_t data;   // as written into TXDR, right-aligned
    uint8_t bits;    // frame size
    bool lsb_first;  // bit order the master sends in
    bool cpol;       // clock idle level
    bool cpha;       // data sampled on the second edge
    bool cs;         // level of the chip's chip-select pin
    bool dc;         // level of the chip's data/command pin
};

class SpiModelDevice {
public:
    virtual ~SpiModelDevice() = default;
    // A frame went out on the lines; returns what the chip shifted back in
    // on MISO at the same time (all ones when it does not drive it).
    virtual uint32_t frame(const SpiModelFrame& frame) = 0;
};

// A chip on SPI1's lines with its chip-select and data/command pins.
void spi_model_attach_device(SpiModelDevice* device, GpioModelPin cs, GpioModelPin dc);
void spi_model_detach_device(SpiModelDevice* device);

// SPI2 is the same controller on other lines: SCK PB13 (AF5), MOSI PC1
// (AF3), its clock in APB1ENR1 bit 14, its kernel clock from CCIPR1
// SPI2SEL (bits 17:16). It feeds the front matrix's line selector, whose
// bytes come from a DMA channel paced by a timer: such bytes reach the
// chips one frame each, in order (gpdma_model.h, block sinks).
enum class SpiModelBus { Spi1, Spi2 };
void spi_model_attach_device(SpiModelBus bus, SpiModelDevice* device, GpioModelPin cs, GpioModelPin dc);
void spi_model_detach_device(SpiModelBus bus, SpiModelDevice* device);

// Puts SPI1 and SPI2 on the bus (board wiring).
void spi_model_attach(void);
