// The serial control: one thread lends the ports out, one user at a time,
// and keeps the log on its port whenever nobody else holds it. Callers put
// a message carrying a reply lock and wait for its bit 0x1.

#include "targets/shared/tarn_hal/tarn_hal_serial_i.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/thread.h"

#include <stdlib.h>

#define SERIAL_CONTROL_QUEUE_SIZE   8U
// The thread's worst case is its end after a stop: the allocation balance
// line, with a crash report from the heap's checks on top (about 850 bytes).
#define SERIAL_CONTROL_STACK_SIZE   1024U
#define SERIAL_CONTROL_LOCK_DONE    0x1U
#define SERIAL_LOG_BAUD_RATE_MIN    9600U
#define SERIAL_LOG_BAUD_RATE_MAX    4000000U

typedef enum {
    TarnHalSerialControlMessageTypeStop = 0,
    TarnHalSerialControlMessageTypeAcquire = 1,
    TarnHalSerialControlMessageTypeRelease = 2,
    TarnHalSerialControlMessageTypeIsBusy = 3,
    TarnHalSerialControlMessageTypeLogging = 4,
} TarnHalSerialControlMessageType;

typedef struct {
    TarnHalSerialId id;
    uint32_t baud_rate;
} TarnHalSerialControlMessageInputLogging;

typedef struct {
    TarnHalSerialControlMessageType type;
    TarnEventFlag* api_lock;
    union {
        TarnHalSerialId id;
        TarnHalSerialHandle* handle;
        const TarnHalSerialControlMessageInputLogging* logging;
    } input;
    union {
        TarnHalSerialHandle** handle;
        bool* busy;
    } output;
} TarnHalSerialControlMessage;

typedef struct {
    TarnHalSerialHandle handles[TarnHalSerialIdMax];
    TarnMessageQueue* queue;
    TarnThread* thread;
    TarnHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    TarnLogHandler log_handler;
    TarnHalSerialHandle* log_serial;
} TarnHalSerialControl;

namespace {

TarnHalSerialControl* serial_control = nullptr;

void log_tx(const uint8_t* data, size_t size, void* context) {
    TarnHalSerialControl* control = (TarnHalSerialControl*)context;
    TarnHalSerialHandle* handle = control->log_serial;
    if(handle && size > 0) tarn_hal_serial_tx(handle, data, size, 0xFFFFFFFFU);
}

// Moves the log to `handle` (null: nowhere).
void log_set_handle(TarnHalSerialControl* control, TarnHalSerialHandle* handle) {
    if(control->log_serial) {
        tarn_log_remove_handler(control->log_handler);
        tarn_hal_serial_deinit(control->log_serial);
        control->log_serial = nullptr;
    }
    if(handle) {
        tarn_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_serial = handle;
        control->log_handler.callback = log_tx;
        control->log_handler.context = control;
        tarn_log_add_handler(control->log_handler);
    }
}

bool handle_stop(TarnHalSerialControl* control, TarnHalSerialControlMessage* message) {
    (void)control;
    (void)message;
    return false;
}

bool handle_acquire(TarnHalSerialControl* control, TarnHalSerialControlMessage* message) {
    TarnHalSerialHandle* handle = &control->handles[message->input.id];
    if(handle->in_use) {
        *message->output.handle = nullptr;
        return true;
    }
    if(message->input.id == control->log_config_serial_id) log_set_handle(control, nullptr);
    handle->in_use = true;
    *message->output.handle = handle;
    return true;
}

bool handle_release(TarnHalSerialControl* control, TarnHalSerialControlMessage* message) {
    TarnHalSerialHandle* handle = message->input.handle;
    // A holder that never initialised the port leaves nothing to undo.
    if(tarn_hal_serial_is_initialized(handle->id)) tarn_hal_serial_deinit(handle);
    handle->in_use = false;
    if(handle->id == control->log_config_serial_id) log_set_handle(control, handle);
    return true;
}

bool handle_is_busy(TarnHalSerialControl* control, TarnHalSerialControlMessage* message) {
    *message->output.busy = control->handles[message->input.id].in_use;
    return true;
}

bool handle_logging(TarnHalSerialControl* control, TarnHalSerialControlMessage* message) {
    control->log_config_serial_id = message->input.logging->id;
    control->log_config_serial_baud_rate = message->input.logging->baud_rate;
    TarnHalSerialHandle* handle = nullptr;
    if(control->log_config_serial_id < TarnHalSerialIdMax) {
        handle = &control->handles[control->log_config_serial_id];
        if(handle->in_use) handle = nullptr;
    }
    log_set_handle(control, handle);
    return true;
}

typedef bool (*MessageHandler)(TarnHalSerialControl* control, TarnHalSerialControlMessage* message);
const MessageHandler handlers[] = {handle_stop, handle_acquire, handle_release, handle_is_busy, handle_logging};

int32_t tarn_hal_serial_control_thread(void* context) {
    TarnHalSerialControl* control = (TarnHalSerialControl*)context;
    bool running = true;
    for(;;) {
        TarnHalSerialControlMessage message;
        // After a stop, serve what is queued and end once the queue is empty.
        TarnStatus status = tarn_message_queue_get(control->queue, &message, running ? 0xFFFFFFFFU : 0);
        if(!running && status == TarnStatusErrorTimeout) break;
        tarn_check(status == TarnStatusOk);
        tarn_check((uint32_t)message.type <= TarnHalSerialControlMessageTypeLogging);
        if(!handlers[message.type](control, &message)) running = false;
        if(message.api_lock) tarn_event_flag_set(message.api_lock, SERIAL_CONTROL_LOCK_DONE);
    }
    return 0;
}

void send_and_wait(TarnHalSerialControlMessage* message) {
    tarn_check(serial_control);
    message->api_lock = tarn_event_flag_alloc();
    tarn_check(tarn_message_queue_put(serial_control->queue, message, 0xFFFFFFFFU) == TarnStatusOk);
    tarn_event_flag_wait(message->api_lock, SERIAL_CONTROL_LOCK_DONE, TarnFlagWaitAny, 0xFFFFFFFFU);
    tarn_event_flag_free(message->api_lock);
}

} // namespace

void tarn_hal_serial_control_init(void) {
    tarn_check(serial_control == nullptr);
    TarnHalSerialControl* control = (TarnHalSerialControl*)malloc(sizeof(TarnHalSerialControl));
    for(uint32_t i = 0; i < TarnHalSerialIdMax; i++) {
        control->handles[i].id = (TarnHalSerialId)i;
        control->handles[i].in_use = false;
    }
    control->log_config_serial_id = TarnHalSerialIdMax;
    control->log_config_serial_baud_rate = 0;
    control->log_serial = nullptr;
    control->queue = tarn_message_queue_alloc(SERIAL_CONTROL_QUEUE_SIZE, sizeof(TarnHalSerialControlMessage));
    control->thread = tarn_thread_alloc_ex(
        "SerialControlDriver", SERIAL_CONTROL_STACK_SIZE, tarn_hal_serial_control_thread, control);
    tarn_thread_set_priority(control->thread, TarnThreadPriorityHighest);
    serial_control = control;
    tarn_thread_start(control->thread);
}

TarnHalSerialHandle* tarn_hal_serial_control_acquire(TarnHalSerialId serial_id) {
    tarn_check((uint32_t)serial_id < TarnHalSerialIdMax);
    TarnHalSerialHandle* handle = nullptr;
    TarnHalSerialControlMessage message = {};
    message.type = TarnHalSerialControlMessageTypeAcquire;
    message.input.id = serial_id;
    message.output.handle = &handle;
    send_and_wait(&message);
    return handle;
}

void tarn_hal_serial_control_release(TarnHalSerialHandle* handle) {
    tarn_check(handle);
    tarn_check((uint32_t)handle->id < TarnHalSerialIdMax);
    tarn_check(handle->in_use);
    TarnHalSerialControlMessage message = {};
    message.type = TarnHalSerialControlMessageTypeRelease;
    message.input.handle = handle;
    send_and_wait(&message);
}

void tarn_hal_serial_control_set_logging_config(TarnHalSerialId serial_id, uint32_t baud_rate) {
    tarn_check((uint32_t)serial_id <= TarnHalSerialIdMax);
    tarn_check(baud_rate >= SERIAL_LOG_BAUD_RATE_MIN && baud_rate <= SERIAL_LOG_BAUD_RATE_MAX);
    if(!serial_control) return;
    TarnHalSerialControlMessageInputLogging logging = {serial_id, baud_rate};
    TarnHalSerialControlMessage message = {};
    message.type = TarnHalSerialControlMessageTypeLogging;
    message.input.logging = &logging;
    send_and_wait(&message);
}
