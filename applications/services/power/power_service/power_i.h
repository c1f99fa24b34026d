#pragma once

// Inside the power service: the Power object and its request messages.

#include "applications/services/power/power_service/power.h"
#include "applications/services/power/power_service/power_usb_pd.h"

#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "core/semaphore.h"

#ifdef __cplusplus
extern "C" {
#endif

// The reply lock of a synchronous request: the caller waits for bit 0x1.
typedef TarnEventFlag* TarnApiLock;

#define POWER_API_LOCK_FLAG 0x1U
#define POWER_MESSAGE_QUEUE_SIZE 4

typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    TarnApiLock lock;
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;
            uint32_t current;
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

struct Power {
    TarnEventLoop* event_loop;
    TarnMessageQueue* message_queue;
    TarnSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    TarnPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
};

Power* power_alloc(void);
void power_run(Power* power);

// One second's work: status, measurements, estimate, states.
void power_update(void* context);
// The battery state machine on voltage `voltage_mv` (filtered, whole mV).
void power_battery_state_update(Power* power, uint32_t voltage_mv, bool is_charging);
const char* power_battery_state_name(PowerBatteryState state);
void power_message_handler(TarnEventLoopObject* object, void* context);

#ifdef __cplusplus
}
#endif
