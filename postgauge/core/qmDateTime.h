#pragma once
// TDateTime: days since 1899-12-30 as a double, the fraction being the time of day.

#include <cstdint>
#include <ctime>

namespace qm {

// Days since 1899-12-30, the fraction the time of day.
using TDateTime = double;

// Milliseconds in a day.
constexpr double MSecsPerDay = 86400000.0;
// Seconds in a day.
constexpr double SecsPerDay = 86400.0;
// Days between 1899-12-30 and 1970-01-01.
constexpr double UnixDateDelta = 25569.0;

// year is a Gregorian leap year.
bool IsLeapYear(int year);
// The days of month (1-12) in year.
int DaysInMonth(int year, int month);

// Return false for an impossible date or time.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
// The time of day; false for an impossible time.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
// Raise EConvertError for an impossible date or time.
TDateTime EncodeDate(int year, int month, int day);
// The time of day; raises EConvertError for an impossible time.
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);
// The date part of value.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
// The time part of value.
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

// Seconds since 1970-01-01 as a TDateTime, with no time zone shift.
TDateTime UnixToDateTime(int64_t seconds);
// value as seconds since 1970-01-01.
int64_t DateTimeToUnix(TDateTime value);

// Local time now, and UTC now.
TDateTime Now();
// UTC now.
TDateTime NowUTC();
// Minutes east of UTC in force at the given local time (daylight saving included).
int LocalUtcOffsetMinutesAt(TDateTime localTime);
// Local time to UTC and back, with the offset in force at that moment.
TDateTime LocalToUTC(TDateTime localTime);
// UTC to local time, with the offset in force at that moment.
TDateTime UTCToLocal(TDateTime utcTime);

} // namespace qm
