/*
 * Checks the conversions between calendar dates, Unix seconds, local time and a day number held as
 * a floating-point value. Whole days count from 1899-12-30 and the fraction is the time of day, so
 * 0.5 is noon. The local time test depends on the process-wide TZ variable, which TimeZone changes
 * for the length of one scope.
 */
#include "postgauge/core/qmDateTime.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmTicks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace qm;

namespace {

// Sets TZ for one test and puts the old value back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        // The old value is copied into a string before setenv runs, since that call may invalidate
        // the pointer from getenv.
        if (const char* old = std::getenv("TZ"))
            FOld = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        // An empty optional means that TZ was not set at all, which is restored by unsetting it
        // and not by storing an empty string.
        if (FOld)
            setenv("TZ", FOld->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> FOld;
};

TEST(DateTime, EncodesAndDecodesKnownDays) {
    struct Case {
        int y, m, d;
        double days;
        // Counts from 1 for Sunday to 7 for Saturday: 1970-01-01, a Thursday, is 5.
        int dayOfWeek;
    } cases[] = {
        {1899, 12, 30, 0, 7},    {1900, 1, 1, 2, 2},     {1970, 1, 1, 25569, 5},
        {2000, 2, 29, 36585, 3}, {2006, 1, 3, 38720, 3}, {1, 1, 1, -693593, 2},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(EncodeDate(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
        int y, m, d;
        // The added time must not change the date. For day -693593 the sum is -693592.25, which
        // has to be rounded down and not towards zero.
        DecodeDate(c.days + 0.75, y, m, d);
        EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
        EXPECT_EQ(DayOfWeek(c.days + 0.5), c.dayOfWeek);
    }
}

TEST(DateTime, RefusesImpossibleDatesAndTimes) {
    TDateTime value;
    EXPECT_FALSE(TryEncodeDate(2001, 2, 29, value));
    EXPECT_TRUE(TryEncodeDate(2004, 2, 29, value));
    EXPECT_FALSE(TryEncodeDate(2004, 13, 1, value));
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, value));
    EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);
}

TEST(DateTime, TimeOfDayRoundsToTheMillisecond) {
    const TDateTime value = EncodeDate(2024, 5, 17) + EncodeTime(23, 59, 59, 999);
    int h, n, s, ms;
    DecodeTime(value, h, n, s, ms);
    EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 235959999);
    // Dates before 1899-12-30 are negative, with a positive time part.
    DecodeTime(-1.25, h, n, s, ms);
    // -1.25 is day -2 plus 0.75 of a day, hence 18 hours.
    EXPECT_EQ(h, 18);
}

TEST(DateTime, UnixConversions) {
    EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1136214245)), 1136214245);
    EXPECT_EQ(DateTimeToUnix(UnixToDateTime(-1)), -1);
}

TEST(DateTime, OffsetIsTheOneInForceAtThatDate) {
    TimeZone zone("Europe/Berlin");
    EXPECT_EQ(LocalUtcOffsetMinutesAt(EncodeDate(2024, 1, 15) + 0.5), 60);
    EXPECT_EQ(LocalUtcOffsetMinutesAt(EncodeDate(2024, 7, 15) + 0.5), 120);
    const TDateTime summerNoonUtc = EncodeDate(2024, 7, 15) + 0.5;
    // Two hours are 2/24 of a day. The tolerance of 1e-9 day is just under 0.1 ms.
    EXPECT_NEAR(UTCToLocal(summerNoonUtc) - summerNoonUtc, 2.0 / 24, 1e-9);
    EXPECT_NEAR(LocalToUTC(UTCToLocal(summerNoonUtc)), summerNoonUtc, 1e-9);
}

TEST(Ticks, ElapsedTimeSurvivesTheWrapAround) {
    // 16 ticks up to the wrap and 16 after it make 32, or 0x20, by unsigned subtraction.
    EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x10u), 0x20u);
    const uint32_t start = GetTickCount();
    EXPECT_LT(TicksSince(start), 1000u);
}

} // namespace
