#pragma once

// Event flags: 24 usable bits that threads wait on and anyone may set.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnEventFlag TarnEventFlag;

// The bits an event flag can carry; the top 8 bits are not usable.
#define TARN_EVENT_FLAG_MASK 0x00FFFFFFU

TarnEventFlag* tarn_event_flag_alloc(void);
void tarn_event_flag_free(TarnEventFlag* flag);
// The flags afterwards (from an interrupt: `flags`), or a TarnFlagError code.
uint32_t tarn_event_flag_set(TarnEventFlag* flag, uint32_t flags);
// The flags before clearing, or a TarnFlagError code.
uint32_t tarn_event_flag_clear(TarnEventFlag* flag, uint32_t flags);
uint32_t tarn_event_flag_get(TarnEventFlag* flag);
// The flags that satisfied the wait, or a TarnFlagError code.
uint32_t tarn_event_flag_wait(TarnEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
