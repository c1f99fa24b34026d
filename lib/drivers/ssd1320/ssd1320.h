#pragma once

// The SSD1320 OLED controller of the back display (160 x 80 pixels, 16 grey
// levels) on the shared SPI bus. The data/command pin tells the chip what a
// byte is: low, a command byte (or one of its parameters); high, display
// data for its RAM. Every transfer waits until its bytes are out.

#include "targets/include/tarn_hal_spi.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_WIDTH  160
#define SSD1320_HEIGHT 80
// One frame in the chip's format: two pixels a byte.
#define SSD1320_FRAME_SIZE (SSD1320_WIDTH * SSD1320_HEIGHT / 2)

// Command table entries: n followed by n + 1 bytes sent as one command (n at
// most 15), SSD1320_TABLE_DELAY followed by a delay in milliseconds, or
// SSD1320_TABLE_END.
#define SSD1320_TABLE_DELAY 254
#define SSD1320_TABLE_END   255

// D/C low, then the bytes as one command on a bus of its own (acquired and
// released here). D/C stays low.
void ssd1320_send_command(TarnHalSpiBusHandle* handle, const uint8_t* bytes, size_t len);

// Sends a command table (see above) to the back display. A malformed entry
// or a table without its end is an assertion failure.
void ssd1320_send_table(const uint8_t* table, size_t size);

// Brings the panel up: supply off, pins set up, the init table, the RAM
// cleared, supply on, display on. Takes about 16 ms.
void ssd1320_init(void);

// Sends a whole frame (SSD1320_FRAME_SIZE bytes, rows top first, the left
// pixel of each pair in the low nibble) into the chip's RAM.
void ssd1320_draw(const uint8_t* buf);

// Fills the frame's RAM with black.
void ssd1320_clear(void);

void ssd1320_set_contrast(uint8_t contrast);

// Display off (sleep) or on.
void ssd1320_sleep_mode(bool sleep);

#ifdef __cplusplus
}
#endif
