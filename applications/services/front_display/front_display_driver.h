#pragma once

// The front matrix's LED-driver chips: three chips in a cascade take 16-bit
// words on a data line (SDI) and a latch line (LE), clocked by DCLK. The
// driver turns a 72 x 16 RGB888 frame into that serial stream (gamma,
// pixel order, commands) and sends it with OCTOSPI1 on two lines fed by a
// GPDMA channel; a frame starts only at the end of a scan pass (see
// front_display_scan.h). Used from the front display service's thread and
// from the interrupt handlers named below.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH       72
#define FRONT_DISPLAY_HEIGHT      16
#define FRONT_DISPLAY_FRAME_SIZE  (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)
// 384 latch groups of 3 pixels x 3 words x 4 bytes.
#define FRONT_DISPLAY_STREAM_SIZE 13824
#define FRONT_DISPLAY_GROUP_BYTES 36
#define FRONT_DISPLAY_TRANSFERS   1152
// Black frames sent at start-up before the picture is let out.
#define FRONT_DISPLAY_STARTUP_FRAMES 10

typedef void (*FrontDisplayCallback)(void* context);

// A command is the number of DCLK cycles LE stays high at the end of a word.
typedef enum {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

typedef struct {
    uint8_t spi_buf[FRONT_DISPLAY_STREAM_SIZE]; // the encoded stream (also register writes)
    uint16_t gamma_lut[256];                    // channel value -> grey-scale word
    uint16_t index_lut[FRONT_DISPLAY_TRANSFERS]; // transfer position -> pixel index
    uint32_t dma_channel;                       // GPDMA channel feeding OCTOSPI1
    uint32_t refresh_count;                     // frames completed during start-up
    uint32_t vsync_count;                       // synchronisation commands sent
    FrontDisplayCallback load_done_callback;
    void* callback_context;
} FrontDisplayDriver;

void front_display_driver_init(uint8_t initial_brightness);
void front_display_driver_deinit(void);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// Sends ten black frames, each at a scan-pass boundary; returns once the
// tenth has gone out.
void front_display_driver_start(void);
// Encodes the frame and arms its transfer for the end of the current scan
// pass; completion comes through the update callback. One at a time.
void front_display_driver_send_frame(const uint8_t* frame_buf);
// Percent; above 100 counts as 100. Takes effect with the next frame.
void front_display_driver_set_brightness(uint8_t brightness);
// From the scan timer's interrupt at a scan-pass boundary.
void front_display_driver_vsync_trig(void);
void front_display_driver_send_buf_start(void);

// The pieces of the encoding, for tests and benchmarks.
void led_driver_encode_word(uint8_t out[4], uint16_t word, uint8_t command);
void front_display_driver_build_gamma(uint16_t lut[256], uint8_t brightness);
void front_display_driver_build_index(uint16_t lut[FRONT_DISPLAY_TRANSFERS]);
void front_display_driver_encode_frame(uint8_t out[FRONT_DISPLAY_STREAM_SIZE], const uint8_t* frame,
                                       const uint16_t gamma[256], const uint16_t index[FRONT_DISPLAY_TRANSFERS]);
// A register write's 40 bytes: a pre-activation word, then three rounds of
// data[2], data[1], data[0], the write command's LE spread over the last.
void led_driver_encode_reg(uint8_t out[40], uint8_t command, const uint16_t data[3]);
// The driver record (tests).
const FrontDisplayDriver* front_display_driver_get(void);

#ifdef __cplusplus
}
#endif
