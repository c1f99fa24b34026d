#pragma once

// Serial ports (USART/UART) behind small handles, and the control that
// lends them out one user at a time, the log port included: a port that the
// log owns is taken away from the log while another user holds it and
// given back on release.
//
// Reception is interrupt driven: the interrupt hands received-data and
// line-error events to the holder's callback, which fetches the bytes one at
// a time with tarn_hal_serial_rx_available / tarn_hal_serial_rx.
// Transmission is a blocking byte loop.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalSerialIdUsart1 = 0,
    TarnHalSerialIdUsart2 = 1,
    TarnHalSerialIdUsart3 = 2,
    TarnHalSerialIdUart4 = 3,
    TarnHalSerialIdUart5 = 4,
    TarnHalSerialIdUsart6 = 5,
    TarnHalSerialIdMax = 6, // also: no port
} TarnHalSerialId;

typedef struct {
    TarnHalSerialId id;
    bool in_use;
} TarnHalSerialHandle;

typedef enum {
    TarnHalSerialRxEventData = 1,
    TarnHalSerialRxEventIdle = 2,
    TarnHalSerialRxEventFrameError = 4,
    TarnHalSerialRxEventNoiseError = 8,
    TarnHalSerialRxEventParityError = 16,
    TarnHalSerialRxEventOverrunError = 32,
} TarnHalSerialRxEvent;

typedef enum {
    TarnHalSerialTxEventComplete = 1,
} TarnHalSerialTxEvent;

typedef void (*TarnHalSerialRxCallback)(TarnHalSerialHandle* handle, TarnHalSerialRxEvent events, void* context);
typedef void (*TarnHalSerialTxCallback)(TarnHalSerialHandle* handle, TarnHalSerialTxEvent event, void* context);

typedef enum {
    TarnHalSerialConfigDataBits7 = 0,
    TarnHalSerialConfigDataBits8 = 1,
    TarnHalSerialConfigDataBits9 = 2,
} TarnHalSerialConfigDataBits;

typedef enum {
    TarnHalSerialConfigParityNone = 0,
    TarnHalSerialConfigParityEven = 1,
    TarnHalSerialConfigParityOdd = 2,
} TarnHalSerialConfigParity;

typedef enum {
    TarnHalSerialConfigStopBits_0_5 = 0,
    TarnHalSerialConfigStopBits_1 = 1,
    TarnHalSerialConfigStopBits_1_5 = 2,
    TarnHalSerialConfigStopBits_2 = 3,
} TarnHalSerialConfigStopBits;

typedef enum {
    TarnHalSerialDirectionNone = 0,
    TarnHalSerialDirectionTx = 1,
    TarnHalSerialDirectionRx = 2,
    TarnHalSerialDirectionTxRx = 3,
} TarnHalSerialDirection;

typedef enum {
    TarnHalSerialHwFlowControlNone = 0,
    TarnHalSerialHwFlowControlRts = 1,
    TarnHalSerialHwFlowControlCts = 2,
    TarnHalSerialHwFlowControlRtsCts = 3,
} TarnHalSerialHwFlowControl;

typedef enum {
    TarnHalSerialAutoBaudRateModeStartBit = 0,
    TarnHalSerialAutoBaudRateModeFallingEdge = 1,
    TarnHalSerialAutoBaudRateMode0x7FFrame = 2,
    TarnHalSerialAutoBaudRateMode0x55Frame = 3,
} TarnHalSerialAutoBaudRateMode;

/* ---- Port control (any thread; each call waits for the control thread) ---- */

// Creates the port control and its thread "SerialControlDriver" (once,
// during hardware start-up; a second call is fatal).
void tarn_hal_serial_control_init(void);
// The port's handle, or null while someone holds it. Taking the log's port
// detaches the log from it.
TarnHalSerialHandle* tarn_hal_serial_control_acquire(TarnHalSerialId serial_id);
// De-initialises the port and frees the handle (fatal when it is not in
// use); the log's port goes back to the log.
void tarn_hal_serial_control_release(TarnHalSerialHandle* handle);
// Routes the log to `serial_id` at `baud_rate` (9600 to 4000000, else
// fatal); TarnHalSerialIdMax switches the log output off. Ignored before
// the port control exists.
void tarn_hal_serial_control_set_logging_config(TarnHalSerialId serial_id, uint32_t baud_rate);

/* ---- Port operations (on an acquired handle, in the holder's thread) ---- */

void tarn_hal_serial_init(TarnHalSerialHandle* handle, uint32_t baud_rate);
void tarn_hal_serial_deinit(TarnHalSerialHandle* handle);

void tarn_hal_serial_set_baud_rate(TarnHalSerialHandle* handle, uint32_t baud_rate);
// The rate the port really runs at, as its divider gives it.
uint32_t tarn_hal_serial_get_baud_rate(TarnHalSerialHandle* handle);
// 10 to 20000000 baud.
bool tarn_hal_serial_is_baud_rate_supported(TarnHalSerialHandle* handle, uint32_t baud_rate);
// Measures the next incoming frame of the chosen kind for up to `timeout`
// ms; the port takes the measured rate. False when the port reported an
// auto-baud error or nothing was measured in time.
bool tarn_hal_serial_set_auto_baud_rate(TarnHalSerialHandle* handle, TarnHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout);
// Only ports with both RTS and CTS pins (USART1) are affected.
void tarn_hal_serial_set_hw_flow_control(TarnHalSerialHandle* handle, TarnHalSerialHwFlowControl flow_control);
void tarn_hal_serial_set_config(TarnHalSerialHandle* handle, TarnHalSerialConfigDataBits data_bits,
                                TarnHalSerialConfigParity parity, TarnHalSerialConfigStopBits stop_bits);
void tarn_hal_serial_set_transfer_direction(TarnHalSerialHandle* handle, TarnHalSerialDirection direction);

void tarn_hal_serial_suspend(TarnHalSerialHandle* handle);
void tarn_hal_serial_resume(TarnHalSerialHandle* handle);

void tarn_hal_serial_set_callback(TarnHalSerialHandle* handle, TarnHalSerialTxCallback tx_callback,
                                  TarnHalSerialRxCallback rx_callback, void* context);

void tarn_hal_serial_async_rx_start(TarnHalSerialHandle* handle, bool report_errors);
void tarn_hal_serial_async_rx_stop(TarnHalSerialHandle* handle);
// For use inside the receive callback.
bool tarn_hal_serial_rx_available(TarnHalSerialHandle* handle);
uint8_t tarn_hal_serial_rx(TarnHalSerialHandle* handle);

// Writes `buffer` byte by byte; `timeout` in ms for the whole buffer, or
// TarnWaitForever. Returns the bytes written. Null buffer or size 0 is fatal.
size_t tarn_hal_serial_tx(TarnHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout);

// Waits until everything written has left the line (transmission
// complete): before a change of rate, say, which would garble a byte still
// on its way. `timeout` in ms, or TarnWaitForever; false when it ran out.
bool tarn_hal_serial_wait_tx_complete(TarnHalSerialHandle* handle, uint32_t timeout);

// Flushes the transmit and/or the receive side.
void tarn_hal_serial_clear(TarnHalSerialHandle* handle, TarnHalSerialDirection dir);

#ifdef __cplusplus
}
#endif
