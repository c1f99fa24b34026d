#pragma once

// The USB Power Delivery sink on UCPD1: Type-C detection, the PD protocol
// as a sink, and its reports to the power service. Runs in the power
// service's thread: the service subscribes the sink's queue to
// power_usb_pd_msg_handler on its event loop.

#include <stdint.h>

#include "applications/services/power/power_service/power.h"
#include "core/event_loop.h"
#include "core/message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PowerUsbPd PowerUsbPd;

typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t data[32]; // header first
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;

// Type-C current advertisement levels (the detector's CC states).
typedef enum {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

// The sink, stopped; its queue through `pd_queue`. Touches no hardware.
PowerUsbPd* power_usb_pd_alloc(TarnMessageQueue** pd_queue);
// Stops everything the sink started (timers, interrupt, DMA channels, the
// peripheral) and frees it; its queue must no longer be subscribed.
void power_usb_pd_free(PowerUsbPd* usb_pd);
// Starts the sink (once).
void power_usb_pd_start(PowerUsbPd* usb_pd);
void power_usb_pd_get_capabilities(PowerUsbPd* usb_pd, PowerUsbPdCapability* caps);
// Asks for `voltage_mv` at `current_ma` (0: the object's maximum).
void power_usb_pd_request_power(PowerUsbPd* usb_pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_msg_handler(TarnEventLoopObject* object, void* context);

#ifdef __cplusplus
}
#endif
