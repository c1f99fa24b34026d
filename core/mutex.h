#pragma once

// Mutexes: normal or recursive, with priority inheritance from the kernel.

#include "core/base.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnMutexTypeNormal = 0,
    TarnMutexTypeRecursive = 1,
} TarnMutexType;

typedef struct TarnMutex TarnMutex;

TarnMutex* tarn_mutex_alloc(TarnMutexType type);
void tarn_mutex_free(TarnMutex* mutex);
TarnStatus tarn_mutex_acquire(TarnMutex* mutex, uint32_t timeout);
TarnStatus tarn_mutex_release(TarnMutex* mutex);
// The holder, or null when the mutex is free.
TarnThreadId tarn_mutex_get_owner(TarnMutex* mutex);

#ifdef __cplusplus
}
#endif
