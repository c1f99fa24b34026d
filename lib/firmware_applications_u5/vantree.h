#pragma once

// The firmware's own start: the version block, the boot mode and the service
// table with its start loop, run by the Init thread.

#include "core/thread.h"
#include "core/version.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VantreeInternalApplicationFlagDefault = 0,
    VantreeInternalApplicationFlagInsomniaSafe = 1,
} VantreeInternalApplicationFlag;

typedef struct {
    TarnThreadCallback app; // service entry, called with a null context; never returns
    const char* name;       // thread name
    const char* appid;      // application id given to the thread
    size_t stack_size;      // bytes
    VantreeInternalApplicationFlag flags;
} VantreeInternalApplication;

// The services in start order; VANTREE_SERVICES_COUNT entries.
extern const VantreeInternalApplication VANTREE_SERVICES[];
extern const size_t VANTREE_SERVICES_COUNT;

// The firmware's start from reset, what `main` of every target does: the
// runtime, the early hardware, the "Init" thread, then the scheduler. Halts
// with "Kernel is Dead" should the scheduler ever return.
__attribute__((noreturn)) void vantree_main(void);
// Body of the "Init" thread: the rest of the hardware, the log on its serial
// port, vantree_init, then the scrubber of finished threads for good.
int32_t init_task(void* context);

// Prints the version and the boot mode, starts the services, then logs
// "Startup complete".
void vantree_init(void);
// Logs the version block of the image labelled `target`.
void vantree_print_version(const char* target, const Version* version);
// Starts every entry of VANTREE_SERVICES in table order.
void vantree_init_services(void);

#ifdef __cplusplus
}
#endif
