#pragma once

// Host-only: the serial ports USART1, USART2, USART3, UART4, UART5 and
// USART6 on the register bus, as the reference manual describes them in
// asynchronous mode.
//
// - Registers: CR1 (UE, RE, TE, FIFOEN, word length M0/M1, parity PCE/PS,
//   OVER8 and the interrupt enables), CR2 (STOP, ABREN, ABRMODE), CR3 (EIE,
//   RTSE, CTSE, the FIFO thresholds, DMAT/DMAR), BRR, PRESC, RQR, ISR, ICR,
//   RDR, TDR. The bits the manual reserves to a disabled port (word length,
//   parity, OVER8, FIFOEN, STOP, RTSE/CTSE...) ignore writes while UE is
//   set. A port without its bus clock ignores accesses; a reset from the
//   clock controller brings back the reset values.
// - Timing: the bit time is PRESC x BRR kernel-clock periods (half of that
//   with OVER8); the kernel clock is the one CCIPR selects (PCLK and SYSCLK
//   160 MHz as the full clock start-up leaves them, HSI16, LSE). A frame is
//   a start bit, the word and the stop bits. Enabling the transmitter sends
//   an idle frame first; TEACK and REACK follow TE and RE a few kernel
//   clocks later.
// - 8-deep transmit and receive FIFOs with FIFOEN (one data register
//   without). TXFNF, TXFE, TXFT, TC, RXFNE, RXFF, RXFT follow them; TDR
//   writes into a full FIFO are lost, a frame arriving at a full receive
//   FIFO sets ORE.
// - Reception samples the peer's frame with the port's rate and format:
//   parity errors, framing errors (rates apart, or changed during the
//   frame), noise and overrun set PE, FE, NE, ORE; IDLE after a frame of
//   silence.
// - Automatic baud-rate detection (ABREN, modes 0-3: start bit, falling
//   edge to falling edge, 0x7F and 0x55 frames) measures the next frame
//   after ABREN or an ABRRQ: BRR takes the measured value and ABRF is set;
//   a character that does not fit the mode or a rate out of range sets ABRE
//   (with ABRF).
// - Changing the rate (BRR, PRESC, the kernel clock) while a byte is on
//   the line garbles it; clearing UE cuts it short and flushes both FIFOs.
// - The interrupt line (USARTn of the interrupt controller) is asserted
//   while a flag is set whose enable is set.
// - The wire: bytes only leave through the TX pin in the port's alternate
//   function, and only arrive through the RX pin in it (GPIO model).
//
// The far ends of the ports are in tarn_hal_serial_host.h.

// Puts the ports on the bus (board wiring).
void usart_model_attach(void);
