#pragma once

// Host-only: the SDMMC1 controller (SD/SDIO/eMMC host interface) on the
// register bus, with the card in the slot on its CMD and DAT lines.
//
// As the reference manual describes the peripheral:
// - Clock: SDMMC_CK = SDMMCCLK / (2 x CLKDIV), SDMMCCLK itself when CLKDIV
//   is 0, with SDMMCCLK the kernel clock the clock controller selects
//   (CCIPR2 SDMMCSEL: PLL1 P; otherwise ICLK, of which HSI48 and PLL1 Q are
//   modelled). Nothing moves without the peripheral clock (AHB2ENR1), with
//   the power off (POWER PWRCTRL) or with no kernel clock.
// - Command path (CPSM): writing CMDR with CPSMEN sends ARGR to the card
//   (48 bits), then, by WAITRESP, no response (CMDSENT), a short response
//   with CRC check (R1, R6, R7), a short one without (R3) or a long one
//   (R2): CMDREND, CCRCFAIL (a damaged response, a response of the other
//   length, an R3 taken as checked) or CTIMEOUT 64 clocks after the command
//   when the card stays silent. RESPCMDR holds the index the response
//   carried, RESP1R..RESP4R its content (RESP4R bit 0 reads 0). CPSMEN
//   reads back 0 once the CPSM is idle again; CPSMACT says it is busy.
//   After a short response a card holding DAT0 low shows BUSYD0, and
//   BUSYD0END when it lets go. CMDSTOP aborts a running data transfer
//   (DABORT) once the command is out.
// - Data path (DPSM): CMDTRANS starts it with the command (reads from the
//   end of the command, writes after the response), in block mode with
//   DBLOCKSIZE blocks of DLENR bytes in all; DCNTR counts down. Reads wait
//   up to DTIMER card clocks for each block (DTIMEOUT), check its CRC
//   (DCRCFAIL, the DPSM stops); writes send a block, take the card's CRC
//   status (DCRCFAIL) and wait for its busy period, again up to DTIMER
//   clocks. DATAEND when all is through; DPSMACT while active.
// - IDMA (IDMACTRLR IDMAEN, single buffer): moves the data between the
//   FIFO and memory from IDMABASER, whose two low bits read as 0; memory
//   that does not exist gives IDMATE. Without the IDMA, reads go through
//   the 16-word FIFO (FIFOR): RXFIFOHF, RXFIFOF, RXFIFOE; with hardware
//   flow control (CLKCR HWFC_EN) the card clock stops while the FIFO is
//   full, without it data is lost (RXOVERR). Writes need the IDMA here.
// - Interrupts: STAR & MASKR drive the SDMMC1 line of the interrupt
//   controller; ICR clears the static flags.
// - Time: every bit on the bus costs a card clock at the width and rate
//   CLKCR sets (DDR: two bits per line per clock), plus the card's own
//   access and programming times.

#include <stdint.h>

#include "targets/host/models/card_model.h"

// Puts the controller on the bus (board wiring).
void sdmmc_model_attach(void);

// The card in the slot, or null for an empty slot. The model does not own
// it; the slot (tarn_hal_sdmmc_host.h) swaps cards under the bus lock.
void sdmmc_model_set_card(card_model::Card* card);

// What the controller did since the program started.
struct SdmmcModelStats {
    uint64_t commands = 0;       // commands sent
    uint64_t busy_ns = 0;        // device time with the command or data path active
    uint64_t data_bytes = 0;     // bytes moved over the data lines
    uint64_t data_ns = 0;        // device time those bytes took on the lines
    uint32_t card_clock_hz = 0;  // SDMMC_CK as last set up (0: stopped)
    unsigned bus_width = 1;      // as last set up
    bool ddr = false;
};
SdmmcModelStats sdmmc_model_stats(void);

// SDMMC_CK for the current set-up (0 when no clock runs).
uint32_t sdmmc_model_card_clock_hz(void);
