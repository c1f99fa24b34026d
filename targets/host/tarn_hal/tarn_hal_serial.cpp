// Serial port control of the host: the log port writes to standard output.
// Which port carries the log and at which rate is checked as on the device;
// the bytes themselves go out at once.

#include "targets/include/tarn_hal_serial.h"

#include "core/check.h"
#include "core/log.h"

#include <errno.h>
#include <unistd.h>

#define TARN_HAL_SERIAL_LOG_BAUD_MIN 9600U
#define TARN_HAL_SERIAL_LOG_BAUD_MAX 4000000U

namespace {

struct TarnHalSerialControl {
    TarnHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    bool log_attached;
};

bool control_exists = false;
TarnHalSerialControl control = {};

// Must work with interrupts masked (crash report): a plain write loop.
void tarn_hal_serial_log_tx(const uint8_t* data, size_t size, void* context) {
    (void)context;
    while(size > 0) {
        ssize_t written = write(STDOUT_FILENO, data, size);
        if(written < 0) {
            if(errno == EINTR) continue;
            return; // nobody reads the log any more: drop it
        }
        data += written;
        size -= (size_t)written;
    }
}

const TarnLogHandler log_handler = {.callback = tarn_hal_serial_log_tx, .context = &control};

} // namespace

void tarn_hal_serial_control_init(void) {
    tarn_check(!control_exists);
    control = {};
    control.log_config_serial_id = TarnHalSerialIdMax;
    control_exists = true;
}

void tarn_hal_serial_control_set_logging_config(TarnHalSerialId serial_id, uint32_t baud_rate) {
    tarn_check((uint32_t)serial_id <= TarnHalSerialIdMax);
    tarn_check(baud_rate >= TARN_HAL_SERIAL_LOG_BAUD_MIN && baud_rate <= TARN_HAL_SERIAL_LOG_BAUD_MAX);
    if(!control_exists) return;

    control.log_config_serial_id = serial_id;
    control.log_config_serial_baud_rate = baud_rate;

    const bool attach = serial_id != TarnHalSerialIdMax;
    if(attach && !control.log_attached) {
        tarn_log_add_handler(log_handler);
    } else if(!attach && control.log_attached) {
        tarn_log_remove_handler(log_handler);
    }
    control.log_attached = attach;
}
