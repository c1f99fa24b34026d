#pragma once

// Inside the serial module: what the port control needs of the port
// operations.

#include "targets/include/tarn_hal_serial.h"

#include <stdbool.h>

// Whether the port has driver state (between init and deinit).
bool tarn_hal_serial_is_initialized(TarnHalSerialId id);
