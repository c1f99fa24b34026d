/*
 * Drives the SiWx917 bootloader's text menu over USART2, either to install one image or only to
 * read its version. A run resets the co-processor and starts an event loop. The receive interrupt
 * passes bytes through a stream buffer into a bounded text tail, which sl_updater_handle_rx
 * matches state by state: the leader, the baud-rate change, the image type and slot, a Kermit
 * upload fed from the same text, and the installation result. Two timers bound each run: an idle
 * watchdog for the bootloader's silence and a deadline for each phase. The first failure cause
 * found is kept for sl_updater_get_failure, and every run releases the port before it returns.
 */
#include "applications/system/updater/sl_updater/sl_updater_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "targets/include/tarn_hal_power.h"

#include <stdlib.h>
#include <string.h>

#define TAG "SlUpdater"

// The menu starts at this speed; the faster rate from sl_updater_baudrate is switched to only when
// the menu asks for it.
#define SL_UPDATER_START_BAUD_RATE      115200U
// Starting period of the idle watchdog. In WaitInstall, the first expiry stretches the watchdog to
// the install period instead of ending the run.
#define SL_UPDATER_IDLE_TIMEOUT_MS      3000U
#define SL_UPDATER_TICK_MS              100U
// Longest time the auto-baud measurement at the new speed may block, counted inside the menu
// deadline.
#define SL_UPDATER_AUTO_BAUD_TIMEOUT_MS 13000U
#define SL_UPDATER_IMAGE_TYPE_DELAY_MS  10U
// Sent in the timeout field of the Send-Init packet; the Kermit sender itself runs no timer.
#define SL_UPDATER_KERMIT_TIMEOUT_S     2U
// The menu dialogue from the reset to the transfer, the auto-baud
// measurement at the new speed included; arrivals do not extend it.
#define SL_UPDATER_MENU_DEADLINE_MS     20000U
// The transfer: a fixed allowance for the turnarounds and this many times
// the line time of the file with every byte quoted.
#define SL_UPDATER_TRANSFER_BASE_MS     10000U
// Example: a 200000-byte file at 921600 baud gives quoted_line_ms = 200000*2*10*1000/921600 =
// 4340, so the transfer deadline is 10000 + 3*4340 = 23020 ms.
#define SL_UPDATER_TRANSFER_LINE_FACTOR 3U
// Leaders sent at the new speed while its confirmation is awaited. One is
// enough; a few more cover a leader lost to the rate change, and a line
// that answers every leader (an echo) cannot turn them into a stream.
#define SL_UPDATER_MAX_LEADERS          8U

// Indexed by baud_throttle, fastest first, so a higher throttle picks a slower line. Each row
// pairs the menu key with its rate; row 3 is 115200, the starting speed.
const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUDRATE_COUNT] = {
    {"4", 921600},
    {"3", 460800},
    {"2", 230400},
    {"5", 115200},
    {"1", 38400},
    {"0", 9600},
};

namespace {

// Makes tarn_event_loop_run in sl_update_inner_run return, and that function then tears the run
// down and judges it by the state logged here.
void sl_updater_stop(SlUpdater* instance) {
    TARN_LOG_I(TAG, "Stopping event loop, state: %d", (int)instance->bootloader_state);
    tarn_event_loop_stop(instance->event_loop);
}

// Ends the run for `failure` (the first cause found is the one kept).
void sl_updater_fail(SlUpdater* instance, const char* failure) {
    // Keeping only the first cause matters because one fault can cause more: a failed file read
    // sets its own cause before the Kermit failure is reported.
    if(!instance->failure) instance->failure = failure;
    sl_updater_stop(instance);
}

// What the dialogue was waiting for when the bootloader fell silent.
const char* silence_in(Si917BootloaderState state) {
    // Called on the watchdog's expiry. The install result states and any other state fall to the
    // generic text.
    switch(state) {
    case Si917BootloaderStateInit:
    case Si917BootloaderStateBoot:
        return "no answer from the bootloader's menu";
    case Si917BootloaderStateChangeBaudRate:
    case Si917BootloaderStateChangeBaudRateNewLeader:
    case Si917BootloaderStateChangeBaudRateSuccess:
        return "no answer from the bootloader while changing the line speed";
    case Si917BootloaderStateSetImageType:
    case Si917BootloaderStateSetImageSlot:
    case Si917BootloaderStateKermitInit:
        return "no answer from the bootloader while choosing the image";
    case Si917BootloaderStateKermitSend:
        return "no answer from the bootloader during the transfer";
    case Si917BootloaderStateWaitInstall:
        return "the bootloader did not report the installation in time";
    default:
        return "no answer from the bootloader";
    }
}

// What the dialogue was doing when its phase ran out of time.
const char* overrun_in(Si917BootloaderState state) {
    // Called on the deadline. Only the transfer and the install wait get deadlines of their own;
    // every earlier state runs under the single menu deadline set when a run starts.
    switch(state) {
    case Si917BootloaderStateKermitSend:
        return "the transfer did not complete in time";
    case Si917BootloaderStateWaitInstall:
        return "the bootloader did not report the installation in time";
    default:
        return "the bootloader's menu did not complete in time";
    }
}

// Line time in ms of `bytes` bytes, each quoted into two 10-bit frames.
uint32_t quoted_line_ms(uint64_t bytes, uint32_t baudrate) {
    // Example: 1000 bytes at 115200 baud gives 1000*2*10*1000/115200 = 173 ms. A zero rate divides
    // by 1, not by zero.
    const uint64_t ms = bytes * 2U * 10U * 1000U / (baudrate ? baudrate : 1U);
    // The quarter cap keeps the caller's base plus three times this inside 32 bits: 10000 +
    // 3*1073741823 is still below UINT32_MAX.
    return ms > UINT32_MAX / 4U ? UINT32_MAX / 4U : (uint32_t)ms;
}

void sl_updater_deadline_in(SlUpdater* instance, uint32_t ms) {
    // Each phase calls this with its whole allowance; the timer was created one-shot in
    // sl_updater_alloc.
    tarn_event_loop_timer_start(instance->deadline_timer, ms);
}

void sl_updater_send_byte(SlUpdater* instance, char c) {
    const uint8_t byte = (uint8_t)c;
    tarn_hal_serial_tx(instance->serial_handle, &byte, 1, TarnWaitForever);
}

void sl_updater_report(SlUpdater* instance, SlUpdaterProgressPhase phase, uint8_t percentage) {
    if(instance->progress_callback) {
        // With no callback set, reports are dropped.
        instance->progress_callback(phase, percentage, instance->progress_callback_context);
    }
}

uint32_t install_period_ms(const SlUpdater* instance) {
    // Fits in 32 bits, since the timeout is a uint8_t: at most 255000 ms.
    return (uint32_t)instance->install_timeout_seconds * 1000U;
}

int32_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length) {
    SlUpdater* instance = (SlUpdater*)context;
    TARN_LOG_T(TAG, "Sending %d bytes", (int)length);
    tarn_hal_serial_tx(instance->serial_handle, buffer, length, TarnWaitForever);
    // The watchdog measures the bootloader's silence: a long packet at a
    // low speed takes longer to send than the watchdog's period, and the
    // answer can only start once it has gone out.
    instance->last_activity_tick = tarn_get_tick();
    // The whole length is reported as sent because the transmit call waits without limit.
    return (int32_t)length;
}

// A read that fails is an error for the transfer, never the end of the file.
int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t size) {
    SlUpdater* instance = (SlUpdater*)context;
    size_t read = storage_file_read(instance->firmware_file, buffer, size);
    // The file's error state is checked rather than the count, so a zero read caused by a fault is
    // not taken as the end of the file.
    if(storage_file_get_error(instance->firmware_file) != FSE_OK) {
        TARN_LOG_E(TAG, "Firmware file read failed");
        // Set directly rather than through sl_updater_fail. The Kermit sender turns the -1 into a
        // failed transfer, and the later sl_updater_fail call keeps this earlier cause.
        if(!instance->failure) instance->failure = "the image could not be read from the card";
        return -1;
    }
    if(read > 0 && instance->progress_callback) {
        uint64_t position = storage_file_tell(instance->firmware_file);
        uint64_t file_size = storage_file_size(instance->firmware_file);
        // The +1 keeps the division defined for an empty file and holds the result below 100. For
        // example, 5000 of 10000 bytes reports 500000/10001 = 49.
        sl_updater_report(instance, SL_UPDATER_PROGRESS_PHASE_UPLOADING, (uint8_t)(position * 100 / (file_size + 1)));
    }
    return (int32_t)read;
}

// Interrupt context: only moves the bytes on.
void sl_updater_serial_irq_callback(TarnHalSerialHandle* handle, TarnHalSerialRxEvent events, void* context) {
    SlUpdater* instance = (SlUpdater*)context;
    tarn_check(handle == instance->serial_handle);
    // Other receive events carry no bytes; only data events drain the port.
    if(!(events & TarnHalSerialRxEventData)) return;
    while(tarn_hal_serial_rx_available(handle)) {
        uint8_t byte = tarn_hal_serial_rx(handle);
        // A full buffer loses the byte; the dialogue then fails to match or
        // the transfer fails, and the watchdog or the caller's retry follows.
        if(tarn_stream_buffer_send(instance->rx_buffer, &byte, 1, 0) != 1) instance->rx_dropped++;
    }
}

void sl_updater_handle_rx(SlUpdater* instance) {
    // The chosen row supplies both the key typed in the menu and the rate the port switches to.
    const SlUpdaterBaudeRate* row = &sl_updater_baudrate[instance->baud_throttle];
    const bool stack = instance->is_stack_image;

    switch(instance->bootloader_state) {
    case Si917BootloaderStateInit:
        // A match also drops the text up to its end, so each prompt is acted on once and the next
        // state searches only what followed it.
        if(sl_updater_check_rx_for(instance, "Enter 'U'")) {
            sl_updater_send_byte(instance, 'U');
            TARN_LOG_I(TAG, "Leader sent: %c", 'U');
            instance->bootloader_state = Si917BootloaderStateBoot;
        }
        break;

    case Si917BootloaderStateBoot:
        // A probe stops at the version line, with no baud change and no upload. InstallSuccess
        // doubles as the probe's success state.
        if(instance->bootloader_mode == Si917BootloaderModeProbe) {
            if(sl_update_get_version(instance)) {
                TARN_LOG_I(TAG, "Probe success");
                instance->bootloader_state = Si917BootloaderStateInstallSuccess;
                sl_updater_stop(instance);
            }
        } else if(sl_updater_check_rx_for(instance, "Change UART Baud Rate\r\n")) {
            sl_updater_send_byte(instance, 'b');
            TARN_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
            instance->bootloader_state = Si917BootloaderStateChangeBaudRate;
        }
        break;

    case Si917BootloaderStateChangeBaudRate:
        // The last line of the speed list marks the point where the choice can be typed.
        if(sl_updater_check_rx_for(instance, "5 115200\r\n")) {
            sl_updater_send_byte(instance, row->choice[0]);
            TARN_LOG_I(TAG, "UART Baud Rate speed request sent: %s", row->choice);
            // The key must have left the line before the rate changes under
            // it, or the bootloader receives it garbled.
            tarn_hal_serial_wait_tx_complete(instance->serial_handle, TarnWaitForever);
            tarn_hal_serial_set_baud_rate(instance->serial_handle, row->baudrate);
            TARN_LOG_I(TAG, "Reference baud set %ld", (long)tarn_hal_serial_get_baud_rate(instance->serial_handle));
            // 'U' is the 0x55 pattern: it is the leader at the new speed, and the auto-baud mode
            // used next measures that same frame pattern.
            sl_updater_send_byte(instance, 'U');
            if(tarn_hal_serial_set_auto_baud_rate(
                   instance->serial_handle, TarnHalSerialAutoBaudRateMode0x55Frame, SL_UPDATER_AUTO_BAUD_TIMEOUT_MS)) {
                TARN_LOG_I(TAG, "Baud rate auto set %ld", (long)tarn_hal_serial_get_baud_rate(instance->serial_handle));
            } else {
                TARN_LOG_E(TAG, "Baud rate auto set failed");
            }
            instance->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
        }
        break;

    case Si917BootloaderStateChangeBaudRateNewLeader:
        if(sl_updater_check_rx_for(instance, "Baud Rate was updated successfully!")) {
            TARN_LOG_I(TAG, "BL baud rate set to %ld", (long)row->baudrate);
            instance->bootloader_state = Si917BootloaderStateSetImageType;
        } else if(instance->leaders_sent < SL_UPDATER_MAX_LEADERS) {
            // Anything else that arrives may be our leader garbled by the
            // change: send it again, a bounded number of times.
            sl_updater_send_byte(instance, 'U');
            // The leader sent at the rate change is not counted, so at most SL_UPDATER_MAX_LEADERS
            // more follow it in one run.
            instance->leaders_sent++;
            TARN_LOG_I(TAG, "New Leader sent: %c", 'U');
        }
        break;

    case Si917BootloaderStateSetImageType:
        if(sl_updater_check_rx_for(instance, "Enter Next Command")) {
            tarn_delay_ms(SL_UPDATER_IMAGE_TYPE_DELAY_MS);
            // The type key, the slot prompt and the transfer prompt below all follow
            // is_stack_image, so one run handles one kind of image.
            const char type = stack ? 'B' : '4';
            sl_updater_send_byte(instance, type);
            TARN_LOG_I(TAG, "Image type set to: %c", type);
            instance->bootloader_state = Si917BootloaderStateSetImageSlot;
        }
        break;

    case Si917BootloaderStateSetImageSlot:
        if(sl_updater_check_rx_for(instance, stack ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) {
            // Each key is the lowest slot its prompt offers: 0 of "0-f" and 1 of "1-f".
            const char slot = stack ? '0' : '1';
            sl_updater_send_byte(instance, slot);
            TARN_LOG_I(TAG, "Image slot set to: %c", slot);
            instance->bootloader_state = Si917BootloaderStateKermitInit;
        }
        break;

    case Si917BootloaderStateKermitInit:
        if(sl_updater_check_rx_for(instance, stack ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) {
            TARN_LOG_W(TAG, "Kermit init");
            // The state is set before kermit_start. Because the state changed,
            // sl_updater_process_rx runs KermitSend on the same pass, feeding any acknowledgement
            // already received.
            instance->bootloader_state = Si917BootloaderStateKermitSend;
            // From here the transfer's own allowance, sized from the file length and the chosen
            // rate, bounds the run in place of the menu deadline.
            sl_updater_deadline_in(
                instance, SL_UPDATER_TRANSFER_BASE_MS +
                              SL_UPDATER_TRANSFER_LINE_FACTOR *
                                  quoted_line_ms(storage_file_size(instance->firmware_file), row->baudrate));
            if(!kermit_start(instance->kermit, SL_UPDATER_KERMIT_TIMEOUT_S)) {
                TARN_LOG_E(TAG, "Kermit error");
                sl_updater_fail(instance, "the Kermit transfer failed");
            }
        }
        break;

    case Si917BootloaderStateKermitSend: {
        // The transfer takes the text up to its last packet; whatever
        // follows it (the installation's first lines, or its result) stays
        // for the next state.
        const size_t size = tarn_string_size(instance->rx_string);
        const uint8_t* text = (const uint8_t*)tarn_string_get_cstr(instance->rx_string);
        size_t used = 0;
        bool ok = true;
        // Bytes are fed one at a time so the loop halts right after the byte that ends the
        // transfer. The failing byte is consumed too.
        while(used < size && kermit_is_active(instance->kermit)) {
            ok = kermit_feed_serial_data(instance->kermit, text + used, 1);
            used++;
            if(!ok) break;
        }
        // Removes only the consumed prefix; text after the last packet stays for WaitInstall.
        tarn_string_right(instance->rx_string, used);
        if(!ok) {
            TARN_LOG_E(TAG, "Kermit error");
            sl_updater_fail(instance, "the Kermit transfer failed");
        } else if(!kermit_is_active(instance->kermit)) {
            TARN_LOG_I(TAG, "Kermit upload complete");
            instance->bootloader_state = Si917BootloaderStateWaitInstall;
            // The silence before the install period, then the period: the
            // bootloader's progress text does not extend it. A second more,
            // so that a silent bootloader still ends on the watchdog.
            sl_updater_deadline_in(instance, SL_UPDATER_IDLE_TIMEOUT_MS + install_period_ms(instance) + 1000U);
            sl_updater_report(instance, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
        }
        break;
    }

    case Si917BootloaderStateWaitInstall:
        // The search covers all retained text, so a result line that arrived with the last packet
        // is found on the same pass.
        if(sl_updater_check_rx_for(instance, "Upgradation Successful")) {
            TARN_LOG_W(TAG, "Install success");
            instance->bootloader_state = Si917BootloaderStateInstallSuccess;
            sl_updater_stop(instance);
        } else if(sl_updater_check_rx_for(instance, "Upgradation Failed")) {
            TARN_LOG_E(TAG, "Install failed");
            instance->bootloader_state = Si917BootloaderStateInstallFail;
            sl_updater_fail(instance, "the bootloader reported the installation failed");
        }
        break;

    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail:
        // Text arriving after the result only stops the loop again.
        sl_updater_stop(instance);
        break;

    default:
        TARN_LOG_E(TAG, "Invalid state: %d", (int)instance->bootloader_state);
        // Any state outside the dialogue ends the run with its own cause.
        sl_updater_fail(instance, "the dialogue reached an invalid state");
        break;
    }
}

// Handles the text received so far: one step of the dialogue after the
// other, as long as a step leaves the state changed (several texts can
// arrive in one fragment).
void sl_updater_process_rx(SlUpdater* instance) {
    for(;;) {
        const Si917BootloaderState before = instance->bootloader_state;
        sl_updater_handle_rx(instance);
        // The final states end the loop at once, so their handler, which only stops the loop
        // again, is not run.
        if(instance->failure || instance->bootloader_state == before ||
           instance->bootloader_state == Si917BootloaderStateInstallSuccess ||
           instance->bootloader_state == Si917BootloaderStateInstallFail) {
            return;
        }
    }
}

void sl_updater_rx_buffer_callback(TarnEventLoopObject* object, void* context) {
    (void)object;
    SlUpdater* instance = (SlUpdater*)context;
    // Any arrival counts as activity: the watchdog restarts, and the tick is noted for the silence
    // check in sl_updater_idle_timer_callback.
    tarn_event_loop_timer_restart(instance->idle_timer);
    instance->last_activity_tick = tarn_get_tick();
    uint8_t buffer[64];
    size_t received;
    // Drains the whole buffer before matching, so a prompt split across several interrupts is
    // matched as one text.
    while((received = tarn_stream_buffer_receive(instance->rx_buffer, buffer, sizeof(buffer), 0)) > 0) {
        sl_updater_rx_append(instance, buffer, received);
    }
    sl_updater_process_rx(instance);
}

void sl_updater_deadline_timer_callback(void* context) {
    SlUpdater* instance = (SlUpdater*)context;
    TARN_LOG_W(TAG, "Deadline passed, state: %d", (int)instance->bootloader_state);
    sl_updater_fail(instance, overrun_in(instance->bootloader_state));
}

void sl_updater_idle_timer_callback(void* context) {
    SlUpdater* instance = (SlUpdater*)context;
    const uint32_t install_period = (uint32_t)instance->install_timeout_seconds * 1000U;
    // Sending a long packet is no silence of the bootloader: count from the
    // end of our last packet when that came later than the last arrival.
    const uint32_t interval = tarn_event_loop_timer_get_interval(instance->idle_timer);
    // Unsigned subtraction keeps the difference right across a wrap of the tick counter.
    const uint32_t quiet = tarn_get_tick() - instance->last_activity_tick;
    // Example: with a 3000 ms interval, a packet that finished sending 1000 ms ago gives quiet =
    // 1000, so the watchdog restarts instead of failing the run.
    if(quiet < interval) {
        tarn_event_loop_timer_restart(instance->idle_timer);
        return;
    }
    // In WaitInstall the first expiry only stretches the watchdog to the install period. The
    // bootloader may then stay silent for the idle timeout plus that period, and only the next
    // expiry fails the run.
    if(instance->bootloader_state == Si917BootloaderStateWaitInstall &&
       tarn_event_loop_timer_get_interval(instance->idle_timer) != install_period) {
        tarn_event_loop_timer_start(instance->idle_timer, install_period);
        TARN_LOG_I(TAG, "Setting install timeout to %d seconds", (int)instance->install_timeout_seconds);
        return;
    }
    TARN_LOG_W(TAG, "Watchdog expired");
    sl_updater_fail(instance, silence_in(instance->bootloader_state));
}

void sl_updater_tick(void* context) {
    SlUpdater* instance = (SlUpdater*)context;
    const uint32_t period = (uint32_t)instance->install_timeout_seconds * 1000U;
    if(instance->bootloader_state != Si917BootloaderStateWaitInstall || !instance->progress_callback) return;
    // Install progress starts only once the watchdog runs at the install period, that is, after
    // its first silent expiry in WaitInstall.
    if(tarn_event_loop_timer_get_interval(instance->idle_timer) != period) return;
    uint32_t remaining = tarn_event_loop_timer_get_remaining_time(instance->idle_timer);
    // The clamp keeps the subtraction below from wrapping.
    if(remaining > period) remaining = period;
    // Example: with a 60000 ms period and 15000 ms remaining, the report is 45000*100/60000 = 75.
    sl_updater_report(
        instance, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, (uint8_t)((uint64_t)(period - remaining) * 100 / period));
}

// One run of the dialogue in `mode`; true when it reached InstallSuccess.
bool sl_update_inner_run(SlUpdater* instance, Si917BootloaderMode mode, uint8_t baud_throttle) {
    // Every per-run field is reset so that a retry starts as fresh as the first run.
    instance->baud_throttle = baud_throttle;
    instance->failure = nullptr;
    kermit_reset_state(instance->kermit);
    tarn_event_loop_timer_start(instance->idle_timer, SL_UPDATER_IDLE_TIMEOUT_MS);
    sl_updater_deadline_in(instance, SL_UPDATER_MENU_DEADLINE_MS);
    instance->leaders_sent = 0;
    instance->bootloader_mode = mode;
    instance->bootloader_state = Si917BootloaderStateInit;
    // Nothing of an earlier run counts.
    tarn_string_reset(instance->rx_string);
    uint8_t stale[64];
    // Bytes left in the stream buffer from an earlier run are discarded before the port is
    // reopened.
    while(tarn_stream_buffer_receive(instance->rx_buffer, stale, sizeof(stale), 0) > 0) {
    }
    instance->rx_dropped = 0;
    instance->last_activity_tick = tarn_get_tick();

    TarnHalSerialHandle* handle = tarn_hal_serial_control_acquire(TarnHalSerialIdUsart2);
    // Both timers were started above, so they are stopped before this early return.
    if(!handle) {
        TARN_LOG_E(TAG, "Serial port busy");
        if(!instance->failure) instance->failure = "the co-processor's serial port is busy";
        tarn_event_loop_timer_stop(instance->idle_timer);
        tarn_event_loop_timer_stop(instance->deadline_timer);
        return false;
    }
    instance->serial_handle = handle;
    tarn_hal_serial_init(handle, SL_UPDATER_START_BAUD_RATE);
    tarn_hal_serial_set_callback(handle, nullptr, sl_updater_serial_irq_callback, instance);
    // The interrupt callback is installed before reception starts, so no early byte bypasses the
    // stream buffer.
    tarn_hal_serial_async_rx_start(handle, false);

    // Switched with true only after the port is listening, so the first menu text is captured; the
    // same call with false follows at the end of the run.
    tarn_hal_power_reset_917(true);
    sl_updater_send_byte(instance, '\0');

    // Blocks until a handler or a timer calls sl_updater_stop.
    tarn_event_loop_run(instance->event_loop);

    const bool result = instance->bootloader_state == Si917BootloaderStateInstallSuccess;
    if(result) {
        // A cause recorded along the way is cleared when the run still succeeded.
        instance->failure = nullptr;
    } else if(!instance->failure) {
        instance->failure = "the dialogue ended early";
    }
    tarn_event_loop_timer_stop(instance->idle_timer);
    tarn_event_loop_timer_stop(instance->deadline_timer);
    tarn_hal_power_reset_917(false);
    // Reception stops before the callback is removed and the port released, so the interrupt never
    // runs against a released handle.
    tarn_hal_serial_async_rx_stop(handle);
    tarn_hal_serial_set_callback(handle, nullptr, nullptr, nullptr);
    tarn_hal_serial_control_release(handle);
    instance->serial_handle = nullptr;
    if(instance->rx_dropped) TARN_LOG_W(TAG, "Receive buffer overflowed: %d bytes lost", (int)instance->rx_dropped);
    return result;
}

} // namespace

void sl_updater_rx_append(SlUpdater* instance, const uint8_t* data, size_t length) {
    tarn_assert(instance);
    tarn_assert(data || length == 0);
    // Keep only the tail that can still matter.
    if(length > SL_UPDATER_RX_STRING_MAX) {
        data += length - SL_UPDATER_RX_STRING_MAX;
        length = SL_UPDATER_RX_STRING_MAX;
    }
    const size_t size = tarn_string_size(instance->rx_string);
    if(size + length > SL_UPDATER_RX_STRING_MAX) {
        // Drops from the front just enough that the kept text plus the new bytes fit the limit.
        tarn_string_right(instance->rx_string, size + length - SL_UPDATER_RX_STRING_MAX);
    }
    for(size_t i = 0; i < length; i++) {
        // Zero bytes are not stored, so the C-string view used by the searches and the Kermit feed
        // covers the whole text.
        if(data[i] != 0) tarn_string_push_back(instance->rx_string, (char)data[i]);
    }
}

bool sl_updater_check_rx_for(SlUpdater* instance, const char* text) {
    tarn_assert(instance);
    tarn_assert(text);
    const size_t at = tarn_string_search_str(instance->rx_string, text, 0);
    if(at == TARN_STRING_FAILURE) return false;
    // Drops everything up to and including the match, unmatched earlier text too.
    tarn_string_right(instance->rx_string, at + strlen(text));
    return true;
}

bool sl_update_get_version(SlUpdater* instance) {
    tarn_assert(instance);
    // The text is not consumed; the run keeps matching until a carriage return has arrived after
    // the version line.
    const size_t start = tarn_string_search_str(instance->rx_string, "BootLoader Version", 0);
    if(start == TARN_STRING_FAILURE) return false;
    TarnString* version = tarn_string_alloc_set_str(tarn_string_get_cstr(instance->rx_string) + start);
    // The last carriage return in the retained text ends the version string.
    const size_t cr = tarn_string_search_rchar(version, '\r', 0);
    const bool found = cr != TARN_STRING_FAILURE;
    if(found) {
        tarn_string_left(version, cr);
        tarn_string_set(instance->bootloader_version, version);
    }
    tarn_string_free(version);
    return found;
}

SlUpdater* sl_updater_alloc(void) {
    TARN_LOG_I(TAG, "Starting");
    SlUpdater* instance = (SlUpdater*)malloc(sizeof(SlUpdater));
    instance->event_loop = tarn_event_loop_alloc();
    instance->rx_buffer = tarn_stream_buffer_alloc(SL_UPDATER_RX_BUFFER_SIZE, 1);
    instance->rx_string = tarn_string_alloc();
    instance->bootloader_version = tarn_string_alloc();
    instance->kermit_io.src_file_read = kermit_src_file_read;
    instance->kermit_io.comms_send = kermit_comms_send;
    // kermit_io lives inside the instance, so the pointer held by the Kermit sender stays valid
    // for the instance's lifetime.
    instance->kermit = kermit_alloc(&instance->kermit_io, instance);
    instance->storage = (Storage*)tarn_record_open(RECORD_STORAGE);
    instance->firmware_file = storage_file_alloc(instance->storage);
    // Periodic and restarted on each arrival, whereas the deadline timer below fires once per
    // start.
    instance->idle_timer = tarn_event_loop_timer_alloc(
        instance->event_loop, sl_updater_idle_timer_callback, TarnEventLoopTimerTypePeriodic, instance);
    instance->deadline_timer = tarn_event_loop_timer_alloc(
        instance->event_loop, sl_updater_deadline_timer_callback, TarnEventLoopTimerTypeOnce, instance);
    instance->leaders_sent = 0;
    tarn_event_loop_subscribe_stream_buffer(
        instance->event_loop, instance->rx_buffer, TarnEventLoopEventIn, sl_updater_rx_buffer_callback, instance);
    // The 100 ms tick drives only the install progress report.
    tarn_event_loop_tick_set(instance->event_loop, SL_UPDATER_TICK_MS, sl_updater_tick, instance);
    // sl_updater_run sets the real value before any install wait.
    instance->install_timeout_seconds = 1;
    instance->bootloader_state = Si917BootloaderStateInit;
    instance->baud_throttle = 0;
    instance->failure = nullptr;
    return instance;
}

void sl_updater_free(SlUpdater* instance) {
    tarn_assert(instance);
    // May only be freed between runs, once the port has been released.
    tarn_check(!instance->serial_handle);
    // The tick and the subscription are detached before the timers and the loop are freed; the
    // stream buffer goes last, after the loop that watched it.
    tarn_event_loop_tick_set(instance->event_loop, 0, nullptr, nullptr);
    tarn_event_loop_unsubscribe(instance->event_loop, instance->rx_buffer);
    tarn_event_loop_timer_free(instance->idle_timer);
    tarn_event_loop_timer_free(instance->deadline_timer);
    storage_file_free(instance->firmware_file);
    tarn_record_close(RECORD_STORAGE);
    kermit_free(instance->kermit);
    tarn_string_free(instance->bootloader_version);
    tarn_string_free(instance->rx_string);
    tarn_event_loop_free(instance->event_loop);
    tarn_stream_buffer_free(instance->rx_buffer);
    free(instance);
    TARN_LOG_I(TAG, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* instance, SlUpdaterProgressCallback callback, void* context) {
    tarn_assert(instance);
    instance->progress_callback = callback;
    instance->progress_callback_context = context;
}

bool sl_updater_run(SlUpdater* instance, const char* firmware_path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    tarn_assert(instance);
    tarn_assert(firmware_path);
    tarn_check(!instance->serial_handle);
    // baud_throttle indexes sl_updater_baudrate.
    tarn_check(baud_throttle < SL_UPDATER_BAUDRATE_COUNT);
    // A zero install timeout would leave no time to install at all.
    tarn_check(install_timeout_seconds > 0);

    instance->is_stack_image = is_stack_image;
    instance->install_timeout_seconds = install_timeout_seconds;
    instance->failure = nullptr;
    if(!storage_file_open(instance->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TARN_LOG_E(TAG, "Failed to open firmware file");
        instance->failure = "the image cannot be opened";
        // Closed even after a failed open, leaving the file object ready for the next run.
        storage_file_close(instance->firmware_file);
        return false;
    }
    // One attempt only; a caller that retries calls this again, and the file is reopened.
    bool result = sl_update_inner_run(instance, Si917BootloaderModeDefault, baud_throttle);
    storage_file_close(instance->firmware_file);
    return result;
}

bool sl_updater_probe(SlUpdater* instance) {
    tarn_assert(instance);
    tarn_check(!instance->serial_handle);
    tarn_string_reset(instance->bootloader_version);
    // The probe stays at the starting speed.
    bool result = sl_update_inner_run(instance, Si917BootloaderModeProbe, 3);
    // A success without a captured version still counts as a failed probe.
    return result && !tarn_string_empty(instance->bootloader_version);
}

const char* sl_updater_get_failure(SlUpdater* instance) {
    tarn_assert(instance);
    // An empty string means no failure was recorded.
    return instance->failure ? instance->failure : "";
}

const char* sl_updater_get_bootloader_version(SlUpdater* instance) {
    tarn_assert(instance);
    return tarn_string_get_cstr(instance->bootloader_version);
}
