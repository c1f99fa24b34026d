// TEMPORARY: weak stand-ins for hardware-layer functions whose device
// drivers are still being written on other branches (start-up and the
// co-processor's reset; serial ports). They exist only so that the whole device image links and its
// size and stacks can be measured. Each one halts with a crash report
// naming itself, so an image that reaches one says so at once.
//
// Delete this folder once those drivers are merged: check_stand_ins.py
// fails the build as soon as a real definition of any of these exists in
// the firmware's libraries.

#include <stddef.h>
#include <stdint.h>

#include "core/check.h"
#include "targets/include/tarn_hal.h"
#include "targets/include/tarn_hal_nvm.h"
#include "targets/include/tarn_hal_power.h"
#include "targets/shared/tarn_hal/tarn_hal_serial_port.h"

#define STAND_IN extern "C" __attribute__((weak))
#define MISSING(name) tarn_crash("No device driver: " name)

// Start-up and the co-processor's reset.
STAND_IN void tarn_hal_init_early(void) { MISSING("tarn_hal_init_early"); }
STAND_IN void tarn_hal_init(void) { MISSING("tarn_hal_init"); }
STAND_IN void tarn_hal_power_reset_917(bool to_dfu) {
    (void)to_dfu;
    MISSING("tarn_hal_power_reset_917");
}

// The serial ports' register layer.
STAND_IN void tarn_hal_serial_port_enable(TarnHalSerialId id, uint32_t baud_rate) {
    (void)id, (void)baud_rate;
    MISSING("tarn_hal_serial_port_enable");
}
STAND_IN void tarn_hal_serial_port_set_baud_rate(TarnHalSerialId id, uint32_t baud_rate) {
    (void)id, (void)baud_rate;
    MISSING("tarn_hal_serial_port_set_baud_rate");
}
STAND_IN uint32_t tarn_hal_serial_port_get_baud_rate(TarnHalSerialId id) {
    (void)id;
    MISSING("tarn_hal_serial_port_get_baud_rate");
}
STAND_IN bool tarn_hal_serial_port_auto_baud_rate(TarnHalSerialId id, TarnHalSerialAutoBaudRateMode mode,
                                                  uint32_t timeout_ms) {
    (void)id, (void)mode, (void)timeout_ms;
    MISSING("tarn_hal_serial_port_auto_baud_rate");
}
STAND_IN void tarn_hal_serial_port_rx_irq_enable(TarnHalSerialId id, bool report_errors) {
    (void)id, (void)report_errors;
    MISSING("tarn_hal_serial_port_rx_irq_enable");
}
STAND_IN void tarn_hal_serial_port_rx_irq_disable(TarnHalSerialId id) {
    (void)id;
    MISSING("tarn_hal_serial_port_rx_irq_disable");
}
STAND_IN bool tarn_hal_serial_port_rx_available(TarnHalSerialId id) {
    (void)id;
    MISSING("tarn_hal_serial_port_rx_available");
}
STAND_IN uint8_t tarn_hal_serial_port_rx(TarnHalSerialId id) {
    (void)id;
    MISSING("tarn_hal_serial_port_rx");
}
STAND_IN size_t tarn_hal_serial_port_tx(TarnHalSerialId id, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    (void)id, (void)buffer, (void)size, (void)timeout_ms;
    MISSING("tarn_hal_serial_port_tx");
}
