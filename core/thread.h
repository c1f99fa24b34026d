#pragma once

// Threads: a kernel task with its stack, name, application id, priority,
// entry callback, return code and a state machine with a state callback.
// A finished thread hands itself to the scrub queue; the Init thread deletes
// its kernel task and reports it Stopped.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnThreadStateStopped = 0,
    TarnThreadStateStopping = 1,
    TarnThreadStateStarting = 2,
    TarnThreadStateRunning = 3,
} TarnThreadState;

// A greater number is a higher priority; 31 is the largest accepted value.
typedef enum {
    TarnThreadPriorityIdle = 0,
    TarnThreadPriorityInit = 4,
    TarnThreadPriorityLowest = 14,
    TarnThreadPriorityLow = 15,
    TarnThreadPriorityNormal = 16,
    TarnThreadPriorityHigh = 17,
    TarnThreadPriorityHighest = 18,
    TarnThreadPriorityIsr = 31,
} TarnThreadPriority;

typedef struct TarnThread TarnThread;

// The kernel task handle of a thread; for threads made here it equals the
// thread object's address.
typedef void* TarnThreadId;

typedef int32_t (*TarnThreadCallback)(void* context);
// Called on every state change, in the thread that makes it (Stopped: in
// Init). It must not free the thread: the owner joins, then frees.
typedef void (*TarnThreadStateCallback)(TarnThread* thread, TarnThreadState state, void* context);
typedef bool (*TarnThreadSignalCallback)(uint32_t signal, void* arg, void* context);

// Largest stack a thread may ask for, in bytes.
#define TARN_THREAD_STACK_SIZE_MAX 0x3FFFCU

// Creation and configuration. Setters need a Stopped thread.
TarnThread* tarn_thread_alloc(void);
TarnThread* tarn_thread_alloc_ex(const char* name, size_t stack_size, TarnThreadCallback callback, void* context);
TarnThread* tarn_thread_alloc_service(const char* name, size_t stack_size, TarnThreadCallback callback, void* context);
void tarn_thread_free(TarnThread* thread);

void tarn_thread_set_name(TarnThread* thread, const char* name);
void tarn_thread_set_appid(TarnThread* thread, const char* appid);
void tarn_thread_set_stack_size(TarnThread* thread, size_t stack_size);
void tarn_thread_set_callback(TarnThread* thread, TarnThreadCallback callback);
void tarn_thread_set_context(TarnThread* thread, void* context);
void tarn_thread_set_priority(TarnThread* thread, TarnThreadPriority priority);
void tarn_thread_set_state_callback(TarnThread* thread, TarnThreadStateCallback callback);
void tarn_thread_set_state_context(TarnThread* thread, void* context);
// Allowed while Stopped or by the thread itself.
void tarn_thread_set_signal_callback(TarnThread* thread, TarnThreadSignalCallback callback, void* context);
TarnThreadSignalCallback tarn_thread_get_signal_callback(const TarnThread* thread);
void* tarn_thread_get_signal_context(const TarnThread* thread);

TarnThreadState tarn_thread_get_state(const TarnThread* thread);
// Only once the thread is Stopped.
int32_t tarn_thread_get_return_code(const TarnThread* thread);
TarnThreadId tarn_thread_get_id(const TarnThread* thread);

// Running.
void tarn_thread_start(TarnThread* thread);
// Waits until the thread is Stopped and its state callback has seen
// Stopped (the callback runs in Init after the state is written); after
// that the caller may free or restart it. Always true.
bool tarn_thread_join(TarnThread* thread);

TarnThread* tarn_thread_get_current(void);
TarnThreadId tarn_thread_get_current_id(void);
// "system" from an interrupt, for a null id or for a task that is no TarnThread.
const char* tarn_thread_get_appid(TarnThreadId thread_id);
// The thread's name, or null for a null id, a task that is no TarnThread or a nameless thread.
const char* tarn_thread_get_name(TarnThreadId thread_id);
void tarn_thread_set_current_priority(TarnThreadPriority priority);
void tarn_thread_yield(void);

// Thread flags (24 + 7 bits; bit 31 is reserved for error codes).
uint32_t tarn_thread_flags_set(TarnThreadId thread_id, uint32_t flags);
uint32_t tarn_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Module level: creates the scrub queue (runtime start-up) and runs the
// scrubbing loop for ever (the Init thread).
void tarn_thread_init(void);
void tarn_thread_scrub(void);

#ifdef __cplusplus
}
#endif
