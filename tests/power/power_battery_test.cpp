// The battery's charge estimate (curves picked by charging and current,
// blended between the low- and high-current curves) and its state machine
// (normal, low, critical with their hysteresis and the events published).

#include "applications/services/power/power_service/power_i.h"

#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PowerBattery, ChargeEstimate) {
    struct Case {
        uint32_t mv;
        int32_t ma;
        bool charging;
        uint8_t expected;
    };
    const Case cases[] = {
        // 45 + 5 * 56 / 63 on the low load curve, held at 300 mA.
        {3700, 300, false, 49},
        // Blended towards the high load curve (64.3 %) at 500 mA, either sign.
        {3700, 500, false, 50},
        {3700, -500, false, 50},
        // Charging with a negative current still uses the load curves.
        {3700, -500, true, 50},
        // Extrapolated below 300 mA.
        {3700, 0, false, 47},
        // Charging curves at 2500 mA: 40 + 5 * 1 / 46.
        {3800, 2500, true, 40},
        // Ends of the curves.
        {2600, 300, false, 0},
        {2000, 1000, false, 0},
        {4200, 300, false, 100},
        {4400, 3000, true, 100},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.expected)
            << c.mv << " mV " << c.ma << " mA charging " << c.charging;
    }
}

struct Step {
    uint32_t mv;
    bool charging;
    PowerBatteryState state;
    std::vector<PowerEventType> events;
};

void run_steps(PowerBatteryState start, const std::vector<Step>& steps) {
    storage_harness::run([&] {
        Power power = {};
        power.battery_state = start;
        power.event_pubsub = tarn_pubsub_alloc();
        std::vector<PowerEventType> events;
        TarnPubSubSubscription* sub = tarn_pubsub_subscribe(
            power.event_pubsub,
            [](const void* message, void* context) {
                static_cast<std::vector<PowerEventType>*>(context)->push_back(
                    static_cast<const PowerEvent*>(message)->type);
            },
            &events);
        for(const Step& step : steps) {
            events.clear();
            power_battery_state_update(&power, step.mv, step.charging);
            EXPECT_EQ(power.battery_state, step.state) << step.mv << " mV";
            EXPECT_EQ(events, step.events) << step.mv << " mV";
        }
        tarn_pubsub_unsubscribe(power.event_pubsub, sub);
        tarn_pubsub_free(power.event_pubsub);
    });
}

TEST(PowerBattery, LowWithHysteresis) {
    run_steps(PowerBatteryStateNormal,
              {
                  {3300, false, PowerBatteryStateNormal, {}},
                  {3250, false, PowerBatteryStateLow, {PowerEventBatteryNormalStop, PowerEventBatteryLowStart}},
                  {3450, false, PowerBatteryStateLow, {}},
                  {3500, false, PowerBatteryStateLow, {}},
                  {3510, false, PowerBatteryStateNormal, {PowerEventBatteryLowStop, PowerEventBatteryNormalStart}},
              });
}

TEST(PowerBattery, CriticalAndBack) {
    run_steps(PowerBatteryStateNormal,
              {
                  {3050, false, PowerBatteryStateCritical,
                   {PowerEventBatteryNormalStop, PowerEventBatteryCriticalStart}},
                  {3300, false, PowerBatteryStateCritical, {}},
                  {3301, false, PowerBatteryStateLow, {PowerEventBatteryCriticalStop, PowerEventBatteryLowStart}},
                  {3099, false, PowerBatteryStateCritical, {PowerEventBatteryLowStop, PowerEventBatteryCriticalStart}},
                  // Charging ends every alarm, whatever the voltage.
                  {3000, true, PowerBatteryStateNormal, {PowerEventBatteryCriticalStop, PowerEventBatteryNormalStart}},
                  {3000, true, PowerBatteryStateNormal, {}},
              });
}

TEST(PowerBattery, StateNames) {
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateNormal), "Normal");
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateLow), "Low");
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateCritical), "Critical");
    EXPECT_STREQ(power_battery_state_name((PowerBatteryState)7), "Unknown");
}

} // namespace
