#include "lib/datetime/datetime.h"

#include "core/check.h"

#include <array>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr std::array<uint16_t, 2> kDaysPerYear = {365, 366};
constexpr std::array<std::array<uint8_t, 12>, 2> kDaysPerMonth = {{
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
}};

// The calendar on signed years: the year search may look one year beyond
// the range of a uint16_t.
bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t days_of_year(int64_t year) {
    return kDaysPerYear[is_leap(year) ? 1 : 0];
}

int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Leap years in 1..year, for year >= 0.
int64_t leap_years_through(int64_t year) {
    return year / 4 - year / 100 + year / 400;
}

// Days from 1970-01-01 to January 1st of `year` (0 and above; negative
// before 1970). A closed form: counting year by year needs counters as
// wide as the year anyway.
int64_t days_before(int64_t year) {
    // Year 0 is a leap year that leap_years_through does not count.
    if(year == 0) return days_before(1) - 366;
    return (year - 1970) * 365 + leap_years_through(year - 1) - leap_years_through(1969);
}

} // namespace

bool datetime_is_leap_year(uint16_t year) {
    return is_leap(year);
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return (uint16_t)days_of_year(year);
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    tarn_check(month >= 1 && month <= 12);
    return kDaysPerMonth[leap_year ? 1 : 0][month - 1];
}

time_t datetime_datetime_to_timestamp(DateTime* datetime) {
    tarn_check(datetime);

    const bool leap = datetime_is_leap_year(datetime->year);
    int64_t days = days_before(datetime->year);
    for(uint8_t month = 1; month < datetime->month && month <= 12; month++) {
        days += datetime_get_days_per_month(leap, month);
    }
    days += (int64_t)datetime->day - 1;
    return (time_t)(days * kSecondsPerDay + (int64_t)datetime->hour * 3600 + (int64_t)datetime->minute * 60 +
                    datetime->second);
}

void datetime_timestamp_to_datetime(time_t timestamp, DateTime* datetime) {
    tarn_check(datetime);

    const int64_t first = days_before(0) * kSecondsPerDay;
    const int64_t last = days_before(65536) * kSecondsPerDay - 1;
    int64_t seconds = (int64_t)timestamp;
    if(seconds < first) seconds = first;
    if(seconds > last) seconds = last;

    // Floor division: a second before 1970 is 23:59:59 of the day before,
    // not a negative time of 1970-01-01.
    int64_t days = floor_div(seconds, kSecondsPerDay);
    const int64_t rest = seconds - days * kSecondsPerDay;

    // 1970-01-01 was a Thursday (4).
    datetime->weekday = (uint8_t)(((days + 3) % 7 + 7) % 7 + 1);

    // 400 Gregorian years are exactly 146097 days: that gives the year to
    // within one, and the closed-form day count settles it.
    int64_t year = 1970 + floor_div(days * 400, 146097);
    while(days_before(year) > days) year--;
    while(days_before(year + 1) <= days) year++;
    days -= days_before(year);

    const bool leap = is_leap(year);
    uint8_t month = 1;
    while(month < 12 && days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }

    datetime->year = (uint16_t)year;
    datetime->month = month;
    datetime->day = (uint8_t)(days + 1);
    datetime->hour = (uint8_t)(rest / 3600);
    datetime->minute = (uint8_t)(rest % 3600 / 60);
    datetime->second = (uint8_t)(rest % 60);
    datetime->millis = 0;
}
