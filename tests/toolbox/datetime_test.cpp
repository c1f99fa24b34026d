// Calendar conversions: known dates both ways, a day-by-day walk across
// leap days and centuries, times before 1970 and after the range a small
// year counter would hold.

#include "lib/datetime/datetime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

DateTime make(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    DateTime datetime = {};
    datetime.year = year;
    datetime.month = month;
    datetime.day = day;
    datetime.hour = hour;
    datetime.minute = minute;
    datetime.second = second;
    return datetime;
}

std::string text(const DateTime& d) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u.%03u wd%u", d.year, d.month, d.day, d.hour,
             d.minute, d.second, d.millis, d.weekday);
    return buffer;
}

TEST(DateTimeTest, Calendar) {
    struct Case {
        uint16_t year;
        bool leap;
    };
    const Case cases[] = {{2023, false}, {2024, true}, {1900, false}, {2000, true}, {2100, false}, {2400, true}};
    for(const Case& c : cases) {
        EXPECT_EQ(datetime_is_leap_year(c.year), c.leap) << c.year;
        EXPECT_EQ(datetime_get_days_per_year(c.year), c.leap ? 366 : 365) << c.year;
    }
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(true, 1), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 11), 30);
}

TEST(DateTimeTest, KnownDatesBothWays) {
    struct Case {
        DateTime datetime;
        int64_t timestamp;
        uint8_t weekday;
    };
    const Case cases[] = {
        {make(1970, 1, 1, 0, 0, 0), 0, 4},
        {make(2024, 2, 29, 12, 0, 0), 1709208000, 4},
        {make(2000, 2, 29, 0, 0, 0), 951782400, 2},
        {make(2100, 3, 1, 0, 0, 0), 4107542400, 1}, // 2100 has no February 29th
        {make(2038, 1, 19, 3, 14, 8), 2147483648, 2}, // one past 32-bit time
        // Beyond 2225, where counting the years since 1970 in 8 bits wraps.
        {make(2226, 1, 1, 0, 0, 0), 8078572800, 7},
        {make(2400, 2, 29, 23, 59, 59), 13574649599, 2},
        // Before 1970.
        {make(1969, 12, 31, 23, 59, 59), -1, 3},
        {make(1900, 3, 1, 0, 0, 0), -2203891200, 4},
        {make(1, 1, 1, 0, 0, 0), -62135596800, 1},
    };
    for(const Case& c : cases) {
        DateTime in = c.datetime;
        in.millis = 999; // ignored on the way in
        EXPECT_EQ((int64_t)datetime_datetime_to_timestamp(&in), c.timestamp) << text(c.datetime);

        DateTime out;
        memset(&out, 0xAB, sizeof(out));
        datetime_timestamp_to_datetime((time_t)c.timestamp, &out);
        DateTime expected = c.datetime;
        expected.weekday = c.weekday;
        expected.millis = 0;
        EXPECT_EQ(text(out), text(expected)) << c.timestamp;
    }
}

// Every day from 1896 to 2404 (three century years that are not leap years,
// two that are) at two times of day: the conversion goes back and forth
// unchanged, days follow each other by 86400 s and the weekday cycles.
TEST(DateTimeTest, DayByDayRoundTrip) {
    DateTime first = make(1896, 1, 1, 0, 0, 0);
    const int64_t start = datetime_datetime_to_timestamp(&first);
    DateTime previous = {};
    datetime_timestamp_to_datetime((time_t)(start - 86400), &previous);
    int leap_days = 0;
    for(int64_t t = start; previous.year < 2404; t += 86400) {
        for(int64_t second_of_day : {0, 86399}) {
            DateTime d;
            datetime_timestamp_to_datetime((time_t)(t + second_of_day), &d);
            ASSERT_EQ((int64_t)datetime_datetime_to_timestamp(&d), t + second_of_day) << text(d);
        }
        DateTime d;
        datetime_timestamp_to_datetime((time_t)t, &d);
        ASSERT_EQ(d.weekday, previous.weekday % 7 + 1) << text(d);
        if(d.day == 1) {
            ASSERT_EQ(previous.day, datetime_get_days_per_month(datetime_is_leap_year(previous.year), previous.month))
                << text(previous);
        } else {
            ASSERT_EQ(d.day, previous.day + 1) << text(d);
        }
        if(d.month == 2 && d.day == 29) leap_days++;
        previous = d;
    }
    // 1896..2403: 127 multiples of 4, less 1900, 2100, 2200 and 2300.
    EXPECT_EQ(leap_days, 123);
}

// Times outside what a DateTime holds end at its first or last second
// instead of wrapping the year (or walking the calendar for ever).
TEST(DateTimeTest, OutOfRangeTimestampsClamp) {
    DateTime d;
    datetime_timestamp_to_datetime((time_t)LLONG_MAX, &d);
    EXPECT_EQ(text(d), "65535-12-31 23:59:59.000 wd2");
    DateTime last = make(65535, 12, 31, 23, 59, 59);
    EXPECT_EQ((int64_t)datetime_datetime_to_timestamp(&last) + 1, 2005949145600ll);

    datetime_timestamp_to_datetime((time_t)LLONG_MIN, &d);
    EXPECT_EQ(text(d), "0000-01-01 00:00:00.000 wd6");
}

} // namespace
