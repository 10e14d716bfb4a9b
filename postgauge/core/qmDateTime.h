#pragma once
// TDateTime: days since 1899-12-30 as a double, the fraction being the time of day.

#include <cstdint>
#include <ctime>

namespace qm {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
// Days between 1899-12-30 and 1970-01-01.
constexpr double UnixDateDelta = 25569.0;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Return false for an impossible date or time.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
// Raise EConvertError for an impossible date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime value);

// Local time now, and UTC now.
TDateTime Now();
TDateTime NowUTC();
// Minutes east of UTC in force at the given local time (daylight saving included).
int LocalUtcOffsetMinutesAt(TDateTime localTime);
// Local time to UTC and back, with the offset in force at that moment.
TDateTime LocalToUTC(TDateTime localTime);
TDateTime UTCToLocal(TDateTime utcTime);

} // namespace qm
