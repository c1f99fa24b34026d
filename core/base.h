#pragma once

// Values shared by every blocking primitive of the runtime: status codes,
// the infinite timeout, event/thread flag options and flag error codes.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Timeouts are kernel ticks (1 tick = 1 ms). 0 means one attempt without waiting.
#define TarnWaitForever 0xFFFFFFFFU

// Result of blocking runtime operations.
typedef enum {
    TarnStatusOk = 0,
    TarnStatusError = -1,
    TarnStatusErrorTimeout = -2,
    TarnStatusErrorResource = -3,
    TarnStatusErrorParameter = -4,
    TarnStatusErrorNoMemory = -5,
    TarnStatusErrorISR = -6,
    TarnStatusReserved = 0x7FFFFFFF, // keeps the type 32 bits wide and signed
} TarnStatus;

// Options of event-flag and thread-flag waits.
typedef enum {
    TarnFlagWaitAny = 0x00000000U,
    TarnFlagWaitAll = 0x00000001U,
    TarnFlagNoClear = 0x00000002U,
} TarnFlag;

// Flag operations return the flags, or one of these (top bit set).
#define TarnFlagError          0x80000000U
#define TarnFlagErrorUnknown   0xFFFFFFFFU
#define TarnFlagErrorTimeout   0xFFFFFFFEU
#define TarnFlagErrorResource  0xFFFFFFFDU
#define TarnFlagErrorParameter 0xFFFFFFFCU
#define TarnFlagErrorISR       0xFFFFFFFAU

#ifdef __cplusplus
}
#endif
