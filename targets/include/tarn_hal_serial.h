#pragma once

// Serial ports and the control that lends them out, the log port included.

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

// Creates the port control (once, during hardware start-up).
void tarn_hal_serial_control_init(void);
// Routes the log to `serial_id` at `baud_rate` (9600 to 4000000);
// TarnHalSerialIdMax switches the log output off. Ignored before the port
// control exists.
void tarn_hal_serial_control_set_logging_config(TarnHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
