#pragma once

// The runtime: start-up and everything the rest of the firmware builds on.

#include "core/base.h"
#include "core/critical.h"
#include "core/event_flag.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"
#include "core/timer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Initialises the runtime (scrub queue, log, record registry); only before
// the scheduler runs and outside interrupts.
void tarn_init(void);
// Starts the scheduler; does not return while the system runs.
void tarn_run(void);
// The scrubbing loop of the Init thread; never returns.
void tarn_background(void);

#ifdef __cplusplus
}
#endif
