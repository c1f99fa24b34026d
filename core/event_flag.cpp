#include "core/event_flag.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/event_loop_link.h"
#include "core/primitive_i.h"

#include <stdlib.h>

struct TarnEventFlag {
    StaticEventGroup_t container;
    TarnEventLoopLink link;
};

static_assert(TARN_EVENT_FLAG_MASK == eventGROUP_USABLE_BITS);

namespace {

EventGroupHandle_t handle(TarnEventFlag* flag) {
    return (EventGroupHandle_t)&flag->container;
}

} // namespace

TarnEventFlag* tarn_event_flag_alloc(void) {
    tarn_check(!tarn_primitive_in_isr());

    TarnEventFlag* flag = (TarnEventFlag*)calloc(1, sizeof(TarnEventFlag));
    tarn_check(xEventGroupCreateStatic(&flag->container) == handle(flag));
    return flag;
}

void tarn_event_flag_free(TarnEventFlag* flag) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(flag);
    tarn_check(flag->link.item_in == nullptr && flag->link.item_out == nullptr);

    vEventGroupDelete(handle(flag));
    free(flag);
}

uint32_t tarn_event_flag_set(TarnEventFlag* flag, uint32_t flags) {
    tarn_check(flag);
    tarn_check((flags & ~TARN_EVENT_FLAG_MASK) == 0);

    uint32_t result;
    TARN_CRITICAL_ENTER();
    if(tarn_primitive_in_isr()) {
        BaseType_t woken = pdFALSE;
        if(xEventGroupSetBitsFromISR(handle(flag), flags, &woken) == pdFAIL) {
            result = TarnFlagErrorResource;
        } else {
            result = flags;
            portYIELD_FROM_ISR(woken);
        }
    } else {
        result = xEventGroupSetBits(handle(flag), flags);
    }
    // An error code carries the top bit, which no flag can: only real bits
    // wake a subscriber.
    if(!(result & TarnFlagError) && (result & flags)) {
        tarn_event_loop_link_notify(&flag->link, TarnEventLoopEventIn);
    }
    TARN_CRITICAL_EXIT();
    return result;
}

uint32_t tarn_event_flag_clear(TarnEventFlag* flag, uint32_t flags) {
    tarn_check(flag);
    tarn_check((flags & ~TARN_EVENT_FLAG_MASK) == 0);

    uint32_t result;
    TARN_CRITICAL_ENTER();
    if(tarn_primitive_in_isr()) {
        result = xEventGroupGetBitsFromISR(handle(flag));
        if(xEventGroupClearBitsFromISR(handle(flag), flags) == pdFAIL) {
            result = TarnFlagErrorResource;
        } else {
            portYIELD_FROM_ISR(pdTRUE);
        }
    } else {
        result = xEventGroupClearBits(handle(flag), flags);
    }
    if(!(result & TarnFlagError) && (result & flags)) {
        tarn_event_loop_link_notify(&flag->link, TarnEventLoopEventOut);
    }
    TARN_CRITICAL_EXIT();
    return result;
}

uint32_t tarn_event_flag_get(TarnEventFlag* flag) {
    tarn_check(flag);
    if(tarn_primitive_in_isr()) return xEventGroupGetBitsFromISR(handle(flag));
    return xEventGroupGetBits(handle(flag));
}

uint32_t tarn_event_flag_wait(TarnEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(flag);
    tarn_check((flags & ~TARN_EVENT_FLAG_MASK) == 0);
    // Waiting for no bit at all could never be told apart from a timeout.
    tarn_check(flags != 0);

    const bool wait_all = options & TarnFlagWaitAll;
    const bool clear = !(options & TarnFlagNoClear);
    uint32_t bits = xEventGroupWaitBits(
        handle(flag), flags, clear ? pdTRUE : pdFALSE, wait_all ? pdTRUE : pdFALSE, timeout);

    const bool satisfied = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
    if(!satisfied) return tarn_primitive_flag_wait_failed(timeout);

    tarn_event_loop_link_notify(&flag->link, TarnEventLoopEventOut);
    return bits;
}
