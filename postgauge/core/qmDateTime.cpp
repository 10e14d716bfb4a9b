/*
 * Converts between TDateTime, calendar fields, Unix seconds and local time. Encoding goes through
 * DaysFromCivil, decoding through whole milliseconds that FloorDiv splits into day and time. Dates
 * before day 0 therefore work like later ones, with the time of day counted forward from midnight.
 * The Try functions report bad input by returning false, and the Encode functions turn that into
 * an exception.
 */
#include "postgauge/core/qmDateTime.h"

#include "postgauge/core/qmExceptions.h"

#include <chrono>
#include <cmath>

namespace qm {

namespace {

// Days from 1899-12-30 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year. For 1970-01-01 this is (153 * 10 + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 +
    // 135080 - 719468 + 25569 = 25569.
    return era * 146097 + int64_t(doe) - 719468 + 25569; // 1970-01-01 is day 25569
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z -= 25569;
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first to land in the era below.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Day 306 gives 1532 / 153 = 10, which becomes January, and the
    // year then goes up by one.
    const unsigned mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = int(y + (month <= 2));
}

// Milliseconds since 1899-12-30, rounded as the original library does.
int64_t ToMSecs(TDateTime value) {
    return int64_t(std::llround(value * MSecsPerDay));
}

int64_t FloorDiv(int64_t a, int64_t b) {
    // Rounds down instead of toward zero: -1 over 86400000 gives -1, the day before, where plain
    // division gives 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
    // The month is checked before DaysInMonth is asked, and on failure result keeps its old value.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    result = double(DaysFromCivil(year, unsigned(month), unsigned(day)));
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        return false;
    // Noon is 43200000 ms, so the result is 0.5.
    result = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime result = 0;
    if (!TryEncodeDate(year, month, day, result))
        throw EConvertError("Invalid argument to date encode");
    return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    TDateTime result = 0;
    if (!TryEncodeTime(hour, minute, second, msec, result))
        throw EConvertError("Invalid argument to time encode");
    return result;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    CivilFromDays(FloorDiv(ToMSecs(value), int64_t(MSecsPerDay)), year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
    // The same rounding and floor as in DecodeDate, so both agree near midnight. For -0.25 the day
    // is -1 and the rest 64800000 ms, that is 18:00 on 1899-12-29.
    int64_t ms =
        ToMSecs(value) - FloorDiv(ToMSecs(value), int64_t(MSecsPerDay)) * int64_t(MSecsPerDay);
    msec = int(ms % 1000);
    ms /= 1000;
    second = int(ms % 60);
    ms /= 60;
    minute = int(ms % 60);
    hour = int(ms / 60);
}

int DayOfWeek(TDateTime value) {
    const int64_t days = FloorDiv(ToMSecs(value), int64_t(MSecsPerDay));
    // 1899-12-30 was a Saturday (7).
    return int(((days % 7) + 7 + 6) % 7) + 1;
}

TDateTime UnixToDateTime(int64_t seconds) {
    return UnixDateDelta + double(seconds) / SecsPerDay;
}

int64_t DateTimeToUnix(TDateTime value) {
    // Half a second before 1970 is -500 ms and gives -1, not 0.
    return FloorDiv(ToMSecs(value - UnixDateDelta), 1000);
}

TDateTime NowUTC() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return UnixDateDelta + double(ms) / MSecsPerDay;
}

TDateTime Now() {
    return UTCToLocal(NowUTC());
}

int LocalUtcOffsetMinutesAt(TDateTime localTime) {
    int year, month, day, hour, minute, second, msec;
    DecodeDate(localTime, year, month, day);
    DecodeTime(localTime, hour, minute, second, msec);
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == time_t(-1))
        return 0;
    std::tm local{};
    localtime_r(&t, &local);
    return int(local.tm_gmtoff / 60);
}

TDateTime LocalToUTC(TDateTime localTime) {
    // The offset is in minutes, 1440 to a day: 12:00 local at offset 120 becomes 10:00 UTC.
    return localTime - LocalUtcOffsetMinutesAt(localTime) / 1440.0;
}

TDateTime UTCToLocal(TDateTime utcTime) {
    // A UTC instant has exactly one offset, so no guess about daylight saving is needed in this
    // direction.
    const time_t t = time_t(DateTimeToUnix(utcTime));
    std::tm local{};
    localtime_r(&t, &local);
    return utcTime + double(local.tm_gmtoff) / SecsPerDay;
}

} // namespace qm
