// The real-time clock driver against the RTC model: the first boot sets
// 1 January 2025 and marks the backup domain; the calendar counts in device
// time from the LSE across month, year and leap-day boundaries and across
// resets; a wrong register sequence (no keys, no initialisation mode) leaves
// the calendar alone; a stopped RTC clock ends the set-up with a log line
// instead of hanging.

#include "targets/host/models/rcc_model.h"
#include "targets/host/models/rtc_model.h"
#include "targets/host/models/tamp_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_nvm.h"
#include "targets/include/tarn_hal_rtc.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_backup_domain.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;
using namespace tarn_hal_backup_domain;

constexpr int64_t kFirstBootTimestamp = 1735689600; // 2025-01-01 00:00:00

DateTime at(int64_t timestamp) {
    DateTime datetime;
    datetime_timestamp_to_datetime((time_t)timestamp, &datetime);
    return datetime;
}

std::string text(const DateTime& d) {
    char buffer[48];
    snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u wd%u", d.year, d.month, d.day, d.hour, d.minute,
             d.second, d.weekday);
    return buffer;
}

std::string now_text() {
    DateTime now;
    tarn_hal_rtc_get_datetime(&now);
    return text(now);
}

// The steps of the start-up that concern the RTC: early (before threads)
// and full.
void boot() {
    // A quick crystal: its start-up time is not under test here, and each
    // boot starts it twice (the clock tree, then a fresh backup domain).
    rcc_model_set_lse_startup_ns(1000000);
    hal_chip::reset_and_boot();
    tarn_hal_bus_init_early();
    tarn_hal_rtc_init_early();
    tarn_hal_nvm_init_early();
    tarn_hal_rtc_init();
}

// A board whose backup domain never had a supply, then the device's boot.
void first_boot() {
    rcc_model_backup_domain_power_on();
    boot();
}

TEST(Rtc, FirstBootStartsTheCalendarOnNewYear2025) {
    storage_harness::run([] {
        storage_harness::log_clear();
        first_boot();
        EXPECT_NE(storage_harness::log_text().find("[TarnHalRtc] \033[0mInit OK"), std::string::npos)
            << storage_harness::log_text();
        EXPECT_EQ(tamp_model_backup_register(kRtcMarkerRegister), kRtcMarker);
        EXPECT_EQ(rcc_model_rtc_clock_hz(), 32768u);
        EXPECT_EQ(now_text(), text(at(kFirstBootTimestamp)));

        // 2.5 s of device time: two whole seconds and half of the third.
        storage_harness::sleep_ms(2500);
        DateTime now;
        tarn_hal_rtc_get_datetime(&now);
        EXPECT_EQ(text(now), text(at(kFirstBootTimestamp + 2)));
        EXPECT_NEAR(now.millis, 500, 10);
        EXPECT_EQ((int64_t)tarn_hal_rtc_get_timestamp(), kFirstBootTimestamp + 2);
    });
}

TEST(Rtc, CalendarCountsAcrossBoundaries) {
    struct Case {
        int64_t start;
        uint32_t wait_ms;
    };
    const Case cases[] = {
        {1835395199, 1000},  // 2028-02-28 23:59:59: the leap day follows
        {1740787199, 1000},  // 2025-02-28 23:59:59: March follows
        {1767225598, 3000},  // 2025-12-31 23:59:58: into 2026
        {1743465570, 30500}, // 2025-03-31 23:59:30: half a minute, into April
        {1751327999, 1000},  // 2025-06-30 23:59:59: a month of 30 days ends
    };
    storage_harness::run([&] {
        first_boot();
        for(const Case& c : cases) {
            DateTime start = at(c.start);
            SCOPED_TRACE(text(start));
            tarn_hal_rtc_set_datetime(&start);
            EXPECT_EQ(now_text(), text(start));
            storage_harness::sleep_ms(c.wait_ms);
            EXPECT_EQ(now_text(), text(at(c.start + c.wait_ms / 1000)));
        }
    });
}

TEST(Rtc, CalendarRunsOnAcrossResets) {
    storage_harness::run([] {
        first_boot();
        DateTime start = at(1800000000);
        tarn_hal_rtc_set_datetime(&start);
        storage_harness::sleep_ms(1000);
        // The next boot finds the marker and keeps the calendar.
        boot();
        storage_harness::sleep_ms(1000);
        EXPECT_EQ(now_text(), text(at(1800000002)));

        // Without the backup supply the next boot starts afresh.
        rcc_model_backup_domain_power_on();
        boot();
        EXPECT_EQ(now_text(), text(at(kFirstBootTimestamp)));
    });
}

// The model refuses what the reference manual forbids: calendar writes
// without the key sequence or outside the initialisation mode are lost.
TEST(Rtc, CalendarWritesNeedKeysAndInitialisationMode) {
    struct Case {
        const char* name;
        uint32_t key1;
        uint32_t key2;
        bool init_mode;
        bool written;
    };
    const Case cases[] = {
        {"keys and init mode", rtc::kWprKey1, rtc::kWprKey2, true, true},
        {"keys in the wrong order", rtc::kWprKey2, rtc::kWprKey1, true, false},
        {"one key", rtc::kWprKey1, 0x00, true, false},
        {"no init mode", rtc::kWprKey1, rtc::kWprKey2, false, false},
    };
    storage_harness::run([&] {
        first_boot();
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            DateTime start = at(kFirstBootTimestamp);
            tarn_hal_rtc_set_datetime(&start);
            rtc::WPR::write(c.key1);
            rtc::WPR::write(c.key2);
            if(c.init_mode) {
                rtc::ICSR::set(rtc::kIcsrInit);
                for(int poll = 0; poll < 10000 && !rtc::ICSR::is_set(rtc::kIcsrInitf); poll++) {
                }
            }
            rtc::TR::write(0x00123456); // 12:34:56
            rtc::ICSR::clear(rtc::kIcsrInit);
            rtc::WPR::write(0xFF);
            storage_harness::sleep_ms(1);
            EXPECT_EQ(rtc_model_calendar().hour, c.written ? 12 : 0);
        }
    });
}

// A dead RTC clock never lets the RTC enter its initialisation mode: the
// set-up gives up after its time-out and the calendar stays as it was.
TEST(Rtc, StoppedClockEndsTheSetUpWithALogLine) {
    storage_harness::run([] {
        first_boot();
        const RtcModelCalendar before = rtc_model_calendar();
        rcc_model_set_backup_domain_control(rcc::kBdcrRtcEn | (rcc::kBdcrRtcSelLse << 8)); // LSE off
        storage_harness::log_clear();
        DateTime other = at(1900000000);
        tarn_hal_rtc_set_datetime(&other);
        EXPECT_NE(storage_harness::log_text().find("Initialization mode not entered"), std::string::npos);
        const RtcModelCalendar after = rtc_model_calendar();
        EXPECT_EQ(after.year, before.year);
        EXPECT_EQ(after.second, before.second);
        EXPECT_FALSE(rtc::ICSR::is_set(rtc::kIcsrInit));
        rcc_model_set_backup_domain_control(rcc::kBdcrLseOn | rcc::kBdcrRtcEn | (rcc::kBdcrRtcSelLse << 8));
    });
}

TEST(RtcDeathTest, DatesTheRtcCannotHoldAreFatal) {
    struct Case {
        const char* name;
        int64_t timestamp;
        int field;
    };
    first_boot();
    for(const Case& c : {Case{"year 2100", 4102444800, 0}, Case{"30 February", kFirstBootTimestamp, 1},
                         Case{"hour 24", kFirstBootTimestamp, 2}, Case{"weekday 0", kFirstBootTimestamp, 3}}) {
        SCOPED_TRACE(c.name);
        DateTime bad = at(c.timestamp);
        if(c.field == 1) {
            bad.month = 2;
            bad.day = 30;
        } else if(c.field == 2) {
            bad.hour = 24;
        } else if(c.field == 3) {
            bad.weekday = 0;
        }
        EXPECT_EXIT(tarn_hal_rtc_set_datetime(&bad), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
    }
}

} // namespace
