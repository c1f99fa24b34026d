#pragma once

// The front matrix's line scanning: the scan timer (TIM5) paces the lines,
// its trigger output starts a burst of grey-scale clocks on the GCLK timer
// (TIM8) and moves the next byte of a 24-byte line table into the line
// selector's shift registers over SPI2, through a circular GPDMA list. Its
// channel 2 latches the selector. The end of a pass over the table is the
// moment a new frame may start (front_display_scan_data_sync_enable).

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_SCAN_LINES 24
// The line selector's code for "no line".
#define FRONT_DISPLAY_SCAN_NO_LINE 0x20

void front_display_scan_init(void);
void front_display_scan_start(void);
void front_display_scan_deinit(void);
// The line codes into the table (true) or "no line" everywhere (false);
// the DMA picks them up on its next pass.
void front_display_scan_output_enable(bool enable);
// The end of the current pass starts the pending frame.
void front_display_scan_data_sync_enable(void);

// The table as the DMA reads it (tests).
const uint8_t* front_display_scan_get_table(void);

#ifdef __cplusplus
}
#endif
