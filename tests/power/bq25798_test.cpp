// The BQ25798 driver against the charger model on the I2C bus: the part
// check, the configuration it leaves in the chip, the limits in the chip's
// units, the interrupt flags (cleared as they are read, the INT line for
// VBUS presence only), the measurements, the power switch, and the limits'
// range checks.

#include "lib/drivers/bq25798/bq25798.h"

#include "targets/host/models/bq25798_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_resources.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/check.h"
#include "core/kernel.h"

#include <gtest/gtest.h>

#include <functional>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

TarnHalI2cBusHandle* const handle = &tarn_hal_i2c_handle_1;

void with_charger(Bq25798Model& chip, const std::function<void()>& body) {
    storage_harness::run([&] {
        hal_chip::reset_and_boot();
        tarn_hal_bus_init_early();
        tarn_hal_resources_init_early();
        tarn_hal_i2c_init_early();
        i2c_model_attach_target(&chip);
        // The board's pull-up on the open-drain INT line.
        gpio_model_set_external_pull(gpio_model_pin('C', 6), GpioModelPull::Up);
        tarn_hal_i2c_acquire(handle);
        body();
        tarn_hal_i2c_release(handle);
        i2c_model_detach_target(&chip);
    });
}

TEST(Bq25798, InitChecksThePart) {
    Bq25798Model chip;
    with_charger(chip, [&] {
        storage_harness::log_clear();
        EXPECT_TRUE(bq25798_init(handle));
        EXPECT_NE(storage_harness::log_text().find("ret: 1 pn: 3 rev: 1"), std::string::npos);
        chip.present = false;
        storage_harness::log_clear();
        EXPECT_FALSE(bq25798_init(handle));
        EXPECT_NE(storage_harness::log_text().find("ret: 0 pn: 0 rev: 0"), std::string::npos);
    });
}

TEST(Bq25798, ConfigurationReachesTheChip) {
    Bq25798Model chip;
    with_charger(chip, [&] {
        bq25798_charge_enable(handle, false);
        bq25798_set_input_current_limit(handle, 1200);
        bq25798_reset(handle);
        // Back to the defaults: charging on, 3 A input.
        EXPECT_TRUE(chip.reg(0x0F) & 0x20);
        EXPECT_EQ(chip.input_current_limit_ma(), 3000u);

        bq25798_set_cfg(handle);
        EXPECT_EQ(chip.reg(0x10) & 0x07, 0);  // watchdog off
        EXPECT_EQ(chip.reg(0x28), 0xFE);
        EXPECT_EQ(chip.reg(0x29), 0xFF);
        EXPECT_EQ(chip.reg(0x2A), 0xFF);
        EXPECT_EQ(chip.reg(0x2B), 0xFF);
        EXPECT_EQ(chip.reg(0x2E), 0x80);
        EXPECT_EQ(chip.reg(0x11), 0x00);
        EXPECT_TRUE(chip.reg(0x12) & 0x10);
        EXPECT_EQ(chip.reg(0x14) & 0xA2, 0xA0); // EN_IBAT, SFET_PRESENT, bit 1 clear
        EXPECT_EQ(chip.reg(0x17), 0x72);
        EXPECT_EQ(chip.reg(0x18), 0x34);
        EXPECT_EQ(chip.input_current_limit_ma(), 500u);

        // The watchdog stays quiet: the settings survive its old period.
        tarn_delay_ms(45000);
        Bq25798ChargerStatus status = {};
        ASSERT_TRUE(bq25798_get_charger_status(handle, &status));
        EXPECT_FALSE(status.wd);
        EXPECT_EQ(chip.input_current_limit_ma(), 500u);
    });
}

TEST(Bq25798, WatchdogLeftRunningLosesTheSettings) {
    Bq25798Model chip;
    with_charger(chip, [&] {
        bq25798_set_input_current_limit(handle, 700);
        tarn_delay_ms(41000);
        Bq25798ChargerStatus status = {};
        ASSERT_TRUE(bq25798_get_charger_status(handle, &status));
        EXPECT_TRUE(status.wd);
        EXPECT_EQ(chip.input_current_limit_ma(), 3000u);
    });
}

TEST(Bq25798, LimitsInTheChipsUnits) {
    struct Case {
        void (*set)(TarnHalI2cBusHandle*, uint32_t);
        uint32_t value;
        uint32_t (*get)(const Bq25798Model&);
        uint32_t expected;
    };
    const Case cases[] = {
        {bq25798_set_input_current_limit, 3300, [](const Bq25798Model& m) { return m.input_current_limit_ma(); }, 3300},
        {bq25798_set_input_current_limit, 1505, [](const Bq25798Model& m) { return m.input_current_limit_ma(); }, 1500},
        {bq25798_set_charge_current_limit, 1500, [](const Bq25798Model& m) { return m.charge_current_limit_ma(); }, 1500},
        {bq25798_set_charge_current_limit, 5000, [](const Bq25798Model& m) { return m.charge_current_limit_ma(); }, 5000},
        {bq25798_set_charge_voltage_limit, 4200, [](const Bq25798Model& m) { return m.charge_voltage_limit_mv(); }, 4200},
        {bq25798_set_charge_voltage_limit, 3600, [](const Bq25798Model& m) { return m.charge_voltage_limit_mv(); }, 3600},
    };
    Bq25798Model chip;
    with_charger(chip, [&] {
        for(const Case& c : cases) {
            c.set(handle, c.value);
            EXPECT_EQ(c.get(chip), c.expected) << c.value;
        }
    });
}

TEST(Bq25798, FlagsStatusAndInterruptLine) {
    Bq25798Model chip;
    with_charger(chip, [&] {
        bq25798_reset(handle);
        bq25798_set_cfg(handle);
        uint32_t flags = 0;
        ASSERT_TRUE(bq25798_get_charger_irq_flags(handle, &flags)); // whatever the start-up left
        const uint32_t before = chip.interrupts();

        chip.set_input(5000, 3000);
        EXPECT_EQ(chip.interrupts(), before + 1);
        EXPECT_FALSE(gpio_model_level(gpio_model_pin('C', 6)));
        tarn_delay_ms(200); // the BC1.2 detection, masked: no pulse
        EXPECT_TRUE(gpio_model_level(gpio_model_pin('C', 6)));
        EXPECT_EQ(chip.interrupts(), before + 1);

        ASSERT_TRUE(bq25798_get_charger_irq_flags(handle, &flags));
        EXPECT_TRUE(flags & Bq25798ChargerFlagVbusPresent);
        EXPECT_TRUE(flags & Bq25798ChargerFlagPowerGood);
        EXPECT_TRUE(flags & Bq25798ChargerFlagBC12Done);
        ASSERT_TRUE(bq25798_get_charger_irq_flags(handle, &flags));
        EXPECT_EQ(flags & Bq25798ChargerFlagVbusPresent, 0u);

        Bq25798ChargerStatus status = {};
        ASSERT_TRUE(bq25798_get_charger_status(handle, &status));
        EXPECT_TRUE(status.vbus_present);
        EXPECT_TRUE(status.power_good);
        EXPECT_TRUE(status.bc1_2_done_stat);
        EXPECT_TRUE(status.vbat_present_stat);
        EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatFast);

        Bq25798AdcValues adc = {};
        ASSERT_TRUE(bq25798_get_adc_values(handle, &adc));
        EXPECT_EQ(adc.usb_v, 5000);
        EXPECT_GT(adc.bat_i, 0);
        EXPECT_GT(adc.usb_i, 0);
        EXPECT_NEAR(adc.bat_v, chip.battery.terminal_mv(adc.bat_i), 5);
        EXPECT_FLOAT_EQ(adc.temp_charger, 30.0f);
        EXPECT_NEAR(adc.temp_bat_pct, 50.0f, 0.01f);

        chip.set_input(0, 0);
        ASSERT_TRUE(bq25798_get_charger_status(handle, &status));
        EXPECT_FALSE(status.vbus_present);
        EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatNot);
        ASSERT_TRUE(bq25798_get_adc_values(handle, &adc));
        EXPECT_LT(adc.bat_i, 0);
        tarn_delay_ms(200);
    });
}

TEST(Bq25798, AdcOffKeepsOldReadings) {
    Bq25798Model chip;
    with_charger(chip, [&] {
        bq25798_reset(handle); // ADC off
        Bq25798AdcValues adc = {};
        ASSERT_TRUE(bq25798_get_adc_values(handle, &adc));
        EXPECT_EQ(adc.bat_v, 0);
        bq25798_adc_enable(handle, true);
        ASSERT_TRUE(bq25798_get_adc_values(handle, &adc));
        EXPECT_GT(adc.bat_v, 3000);
    });
}

TEST(Bq25798, AbsentChipFailsEveryRead) {
    Bq25798Model chip;
    chip.present = false;
    with_charger(chip, [&] {
        Bq25798ChargerStatus status;
        Bq25798ChargerFault fault;
        uint32_t flags;
        Bq25798AdcValues adc = {};
        adc.bat_v = 1234;
        EXPECT_FALSE(bq25798_get_charger_status(handle, &status));
        EXPECT_FALSE(bq25798_get_charger_fault(handle, &fault));
        EXPECT_FALSE(bq25798_get_charger_irq_flags(handle, &flags));
        EXPECT_FALSE(bq25798_get_adc_values(handle, &adc));
        EXPECT_EQ(adc.bat_v, 1234);
    });
}

TEST(Bq25798, PowerSwitch) {
    Bq25798Model chip;
    with_charger(chip, [&] {
        bq25798_power_switch(handle, Bq25798PowerOff);
        EXPECT_EQ(chip.power_switch_action(), Bq25798PowerOff);
        EXPECT_TRUE(chip.reg(0x11) & 0x01); // SDRV_DLY
        bq25798_power_switch(handle, Bq25798PowerReset);
        EXPECT_EQ(chip.power_switch_action(), Bq25798PowerReset);
    });
}

TEST(Bq25798DeathTest, LimitsOutOfRange) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"input", [] { bq25798_set_input_current_limit(handle, 3310); }},
        {"charge current", [] { bq25798_set_charge_current_limit(handle, 5010); }},
        {"charge voltage", [] { bq25798_set_charge_voltage_limit(handle, 4210); }},
        {"power switch", [] { bq25798_power_switch(handle, (Bq25798PowerSwitch)4); }},
        {"null handle", [] { bq25798_reset(nullptr); }},
        {"null status", [] { bq25798_get_charger_status(handle, nullptr); }},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "") << c.name;
    }
}

} // namespace
