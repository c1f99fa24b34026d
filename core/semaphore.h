/*
 * Declares semaphores whose maximum count chooses the kind: 1 gives a binary semaphore, and more
 * gives a counting one.
 */
#pragma once

// Binary (max count 1) and counting semaphores.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnSemaphore TarnSemaphore;

// max_count must be nonzero and initial_count must not exceed it.
TarnSemaphore* tarn_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void tarn_semaphore_free(TarnSemaphore* semaphore);
TarnStatus tarn_semaphore_acquire(TarnSemaphore* semaphore, uint32_t timeout);
TarnStatus tarn_semaphore_release(TarnSemaphore* semaphore);
uint32_t tarn_semaphore_get_count(TarnSemaphore* semaphore);
uint32_t tarn_semaphore_get_space(TarnSemaphore* semaphore);

#ifdef __cplusplus
}
#endif
