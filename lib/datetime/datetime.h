#pragma once

// Calendar dates and Unix timestamps (seconds since 1970-01-01 00:00:00,
// signed 64-bit), in the proleptic Gregorian calendar, without time zones.

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t hour; // 0-23
    uint8_t minute; // 0-59
    uint8_t second; // 0-59
    uint16_t millis; // 0-999
    uint8_t day; // 1-31
    uint8_t month; // 1-12
    uint16_t year;
    uint8_t weekday; // 1 = Monday ... 7 = Sunday
} DateTime;

// Divisible by 4 and not by 100, or divisible by 400.
bool datetime_is_leap_year(uint16_t year);
// 365 or 366.
uint16_t datetime_get_days_per_year(uint16_t year);
// `month` 1-12; any other is a fatal check.
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

// Seconds of `datetime` since 1970-01-01 00:00:00 (negative before).
// `millis` and `weekday` are not looked at.
time_t datetime_datetime_to_timestamp(DateTime* datetime);

// The date and time of `timestamp`, with its weekday and `millis` = 0.
// Timestamps before year 0 or after year 65535 are clamped to those
// years' first and last second.
void datetime_timestamp_to_datetime(time_t timestamp, DateTime* datetime);

#ifdef __cplusplus
}
#endif
