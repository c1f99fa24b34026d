#pragma once

// The register layer of the serial ports, one per target (the device's
// USART registers, the host's UART model), below the shared logic of
// tarn_hal_serial.cpp and tarn_hal_serial_control.cpp. The shared logic
// checks every argument and the port's state before it calls down here, so
// these functions only act.

#include "targets/include/tarn_hal_serial.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Port resources, written with the chip's names (pins null where the board
// does not route them).
typedef struct {
    const char* peripheral;
    uint8_t alternate_function;
    const char* tx;
    const char* rx;
    const char* rts;
    const char* cts;
    const char* interrupt;
    uint8_t dma_request_tx;
    uint8_t dma_request_rx;
} TarnHalSerialResources;

extern const TarnHalSerialResources tarn_hal_serial_resources[TarnHalSerialIdMax];

// The kernel clock of every port: the core clock.
#define TARN_HAL_SERIAL_KERNEL_CLOCK_HZ 160000000U

// Divider settings for a rate: OVER8 above 10 Mbaud, the prescaler from the
// table of the reference manual, BRR as the vendor's formulas compute it.
typedef struct {
    bool over8;
    uint8_t presc;  // PRESC field: index into the prescaler table
    uint32_t brr;
} TarnHalSerialDivider;

TarnHalSerialDivider tarn_hal_serial_divider(uint32_t clock_hz, uint32_t baud_rate);
// The rate a divider really gives.
uint32_t tarn_hal_serial_divider_rate(uint32_t clock_hz, TarnHalSerialDivider divider);

// Clocks on, direction TxRx, 8N1 at `baud_rate`, no flow control, FIFO on,
// port enabled (both acknowledges seen), both directions cleared.
void tarn_hal_serial_port_enable(TarnHalSerialId id, uint32_t baud_rate);
// Port disabled, pins released, clock off.
void tarn_hal_serial_port_disable(TarnHalSerialId id);
void tarn_hal_serial_port_set_baud_rate(TarnHalSerialId id, uint32_t baud_rate);
uint32_t tarn_hal_serial_port_get_baud_rate(TarnHalSerialId id);
bool tarn_hal_serial_port_auto_baud_rate(TarnHalSerialId id, TarnHalSerialAutoBaudRateMode mode, uint32_t timeout_ms);
void tarn_hal_serial_port_set_hw_flow_control(TarnHalSerialId id, TarnHalSerialHwFlowControl flow_control);
void tarn_hal_serial_port_set_config(TarnHalSerialId id, TarnHalSerialConfigDataBits data_bits,
                                     TarnHalSerialConfigParity parity, TarnHalSerialConfigStopBits stop_bits);
void tarn_hal_serial_port_set_direction(TarnHalSerialId id, TarnHalSerialDirection direction);
bool tarn_hal_serial_port_is_enabled(TarnHalSerialId id);
void tarn_hal_serial_port_suspend(TarnHalSerialId id);
void tarn_hal_serial_port_resume(TarnHalSerialId id);
// Receive interrupt on (with the error interrupt when `report_errors`) / off.
void tarn_hal_serial_port_rx_irq_enable(TarnHalSerialId id, bool report_errors);
void tarn_hal_serial_port_rx_irq_disable(TarnHalSerialId id);
bool tarn_hal_serial_port_rx_available(TarnHalSerialId id);
uint8_t tarn_hal_serial_port_rx(TarnHalSerialId id);
size_t tarn_hal_serial_port_tx(TarnHalSerialId id, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
void tarn_hal_serial_port_clear(TarnHalSerialId id, TarnHalSerialDirection direction);

// Shared: whether the port has driver state (between init and deinit).
bool tarn_hal_serial_is_initialized(TarnHalSerialId id);

// Shared: the port's interrupt reports its events (TarnHalSerialRxEvent
// bits) here, in interrupt context; the holder's callback gets them.
void tarn_hal_serial_irq(TarnHalSerialId id, uint32_t events);

#ifdef __cplusplus
}
#endif
