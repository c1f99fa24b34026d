// The SSD1320 driver: commands with D/C low, RAM data with D/C high, each
// transfer holding the shared SPI bus for itself.
//
// The frame's RAM window is 80 column addresses (a column address is one
// byte, two pixels) by 160 row addresses. In horizontal addressing the
// 6400 bytes of a frame fill the first 80 rows of that window; the chip
// shows them on the panel's 80 lines through its multiplex ratio and display
// offset.

#include "lib/drivers/ssd1320/ssd1320.h"

#include "core/check.h"
#include "core/kernel.h"
#include "targets/include/tarn_hal_gpio.h"

namespace {

// Every transfer's time-out (not used by the bus: it waits until the bytes
// are out).
constexpr uint32_t kTimeoutMs = 100;
// RAM data of the clear is sent in pieces of this size.
constexpr size_t kClearChunk = 32;

TarnHalSpiBusHandle* const kHandle = &tarn_hal_spi_bus_handle_back_display;

enum : uint8_t {
    Cmd1320_MemoryMode = 0x20,
    Cmd1320_ColumnAddress = 0x21,
    Cmd1320_RowAddress = 0x22,
    Cmd1320_ContrastControl = 0x81,
    Cmd1320_SegmentRemap1 = 0xA1,
    Cmd1320_DisplayStartLine = 0xA2,
    Cmd1320_DisplayModeNormal = 0xA4,
    Cmd1320_DisplayModeAllOff = 0xA6,
    Cmd1320_MultiplexRatio = 0xA8,
    Cmd1320_IREFSelect = 0xAD,
    Cmd1320_DisplayOff = 0xAE,
    Cmd1320_DisplayOn = 0xAF,
    Cmd1320_PrechargeVoltage = 0xBC,
    Cmd1320_GrayScaleTable = 0xBE,
    Cmd1320_ComOutputScanDirNormal = 0xC0,
    Cmd1320_DisplayOffset = 0xD3,
    Cmd1320_DisplayClockDiv = 0xD5,
    Cmd1320_DisplayEnhancement = 0xD8,
    Cmd1320_PhaseLength = 0xD9,
    Cmd1320_SegPinsHardwareConfig = 0xDA,
    Cmd1320_VCOMHDeselectLevel = 0xDB,
};

// The panel's settings, sent once at start-up. The RAM window the frames use
// is set with each frame.
constexpr uint8_t display_init_table_ssd1320[] = {
    0,  Cmd1320_DisplayOff,
    1,  Cmd1320_DisplayClockDiv, 0x22,
    1,  Cmd1320_MultiplexRatio, 0x4F, // 80 rows
    1,  Cmd1320_DisplayOffset, 0x78,
    1,  Cmd1320_DisplayStartLine, 0x00,
    0,  Cmd1320_SegmentRemap1,
    0,  Cmd1320_ComOutputScanDirNormal,
    1,  Cmd1320_SegPinsHardwareConfig, 0x32,
    1,  Cmd1320_ContrastControl, 0x27,
    1,  Cmd1320_PrechargeVoltage, 0x10,
    1,  Cmd1320_PhaseLength, 0x42,
    1,  Cmd1320_VCOMHDeselectLevel, 0x30,
    1,  Cmd1320_IREFSelect, 0x10,
    3,  Cmd1320_DisplayEnhancement, 0xD5, 0xF0, 0x21,
    15, Cmd1320_GrayScaleTable, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,
    1,  Cmd1320_MemoryMode, 0x00,     // horizontal addressing
    0,  Cmd1320_DisplayModeNormal,
    0,  Cmd1320_DisplayModeAllOff,
    SSD1320_TABLE_END,
};

// The frame's RAM window: column addresses 0-79, row addresses 0-159.
constexpr uint8_t kFrameWindow[] = {Cmd1320_ColumnAddress, 0x00, 0x4F, Cmd1320_RowAddress, 0x00, 0x9F};

void send_window(void) {
    tarn_hal_gpio_write(&gpio_back_display_dc, false);
    tarn_hal_spi_bus_tx(kHandle, kFrameWindow, sizeof(kFrameWindow), kTimeoutMs);
    tarn_hal_gpio_write(&gpio_back_display_dc, true);
}

} // namespace

void ssd1320_send_command(TarnHalSpiBusHandle* handle, const uint8_t* bytes, size_t len) {
    tarn_hal_gpio_write(&gpio_back_display_dc, false);
    tarn_hal_spi_acquire(handle);
    tarn_hal_spi_bus_tx(handle, bytes, len, kTimeoutMs);
    tarn_hal_spi_release(handle);
}

void ssd1320_send_table(const uint8_t* table, size_t size) {
    tarn_assert(table);
    size_t i = 0;
    for(;;) {
        tarn_assert(i < size);
        const uint8_t entry = table[i++];
        if(entry == SSD1320_TABLE_END) break;
        if(entry == SSD1320_TABLE_DELAY) {
            tarn_assert(i < size);
            tarn_delay_ms(table[i++]);
            continue;
        }
        tarn_assert(entry <= 15);
        const size_t len = (size_t)entry + 1;
        tarn_assert(size - i >= len);
        ssd1320_send_command(kHandle, &table[i], len);
        i += len;
    }
}

void ssd1320_init(void) {
    // Panel supply off until the chip is set up and its RAM is black.
    tarn_hal_gpio_write(&gpio_back_display_vcc_en, false);
    tarn_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
    tarn_hal_gpio_write(&gpio_back_display_dc, true);
    tarn_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
    tarn_delay_ms(1);
    ssd1320_send_table(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    ssd1320_clear();
    tarn_hal_gpio_write(&gpio_back_display_vcc_en, true);
    tarn_delay_ms(5);
    ssd1320_sleep_mode(false);
    tarn_delay_ms(10);
}

void ssd1320_draw(const uint8_t* buf) {
    tarn_check(buf);
    tarn_hal_spi_acquire(kHandle);
    send_window();
    tarn_hal_spi_bus_tx(kHandle, buf, SSD1320_FRAME_SIZE, kTimeoutMs);
    tarn_hal_spi_release(kHandle);
}

void ssd1320_clear(void) {
    static const uint8_t black[kClearChunk] = {};
    tarn_hal_spi_acquire(kHandle);
    send_window();
    for(size_t sent = 0; sent < SSD1320_FRAME_SIZE; sent += kClearChunk) {
        tarn_hal_spi_bus_tx(kHandle, black, kClearChunk, kTimeoutMs);
    }
    tarn_hal_spi_release(kHandle);
}

void ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t command[] = {Cmd1320_ContrastControl, contrast};
    ssd1320_send_command(kHandle, command, sizeof(command));
}

void ssd1320_sleep_mode(bool sleep) {
    const uint8_t command = sleep ? Cmd1320_DisplayOff : Cmd1320_DisplayOn;
    ssd1320_send_command(kHandle, &command, 1);
}
