#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "simulator/common/time_text.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono;

TEST(TimeTest, ParsesZonesAndFractions) {
    auto t = ParseTimeString("2016-10-21T15:11:36-07:00");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->instant, sys_days{2016y / 10 / 21} + 22h + 11min + 36s);
    EXPECT_EQ(t->offset_seconds, -7 * 3600);
    EXPECT_EQ(FormatTimeAtOffset(t->instant, t->offset_seconds), "2016-10-21T15:11:36-07:00");

    auto z = ParseTimeString("2016-10-21T22:11:36.123456Z");
    ASSERT_TRUE(z) << z.error();
    EXPECT_EQ(floor<seconds>(z->instant), t->instant);
    EXPECT_EQ(FormatTimeAtOffset(z->instant, 0), "2016-10-21T22:11:36Z");
    EXPECT_EQ(FormatTimeAtOffset(z->instant, 5 * 3600 + 1800), "2016-10-22T03:41:36+05:30");
}

TEST(TimeTest, RefusesOtherLayouts) {
    for (const char* text : {"", "2016-10-21", "2016-10-21T15:11:36", "2016-10-21 15:11:36Z",
                             "2016-13-01T00:00:00Z", "2015-02-29T00:00:00Z", "2016-10-21T24:00:00Z",
                             "2016-10-21T15:11:36+0700", "2016-10-21T15:11:36Zx", "20"}) {
        auto t = ParseTimeString(text);
        EXPECT_FALSE(t) << text;
        if (!t) {
            EXPECT_NE(t.error().find(text), std::string::npos) << t.error();
        }
    }
}

TEST(TimeTest, RefusesTimesTheClockCannotHold) {
    for (const char* text :
         {"1015-04-05T06:07:08+02:00", "0000-01-01T00:00:00Z", "1677-09-21T00:12:43Z",
          "2262-04-11T23:47:17Z", "9999-12-31T23:59:59-23:59"}) {
        auto t = ParseTimeString(text);
        ASSERT_FALSE(t) << text;
        EXPECT_NE(t.error().find("time out of range"), std::string::npos) << t.error();
    }
    for (const char* text : {"1677-09-22T00:00:00Z", "2262-04-11T23:47:16Z"}) {
        auto t = ParseTimeString(text);
        ASSERT_TRUE(t) << text << ": " << t.error();
        EXPECT_EQ(ParseTimeString(FormatTimeAtOffset(t->instant, 0))->instant, t->instant) << text;
    }
}

TEST(TimeTest, LocalTextRoundTrips) {
    auto now = floor<seconds>(system_clock::now());
    auto parsed = ParseTimeString(FormatTime(now));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->instant, now);
    EXPECT_TRUE(ParseTimeString(FormatTime(std::chrono::system_clock::now())));
}

// The local instant of a calendar date at noon.
SysTime LocalNoon(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

TEST(TimeTest, CalendarArithmeticRollsOverMonthEnds) {
    EXPECT_EQ(AddDate(LocalNoon(2024, 2, 29), 1, 0, 0), LocalNoon(2025, 3, 1));
    EXPECT_EQ(AddDate(LocalNoon(2023, 6, 15), 1, 0, 0), LocalNoon(2024, 6, 15));
    EXPECT_EQ(AddDate(LocalNoon(2023, 12, 25), 0, 0, 15), LocalNoon(2024, 1, 9));
}

TEST(TimeTest, ClockOffsetsMoveForwardOnly) {
    const std::pair<std::string_view, milliseconds> accepted[] = {
        {"+15d", hours(24 * 15)},
        {"2h", 2h},
        {"+30m", 30min},
        {"+90s", 90s},
        {"90", 90s},
        {"+500ms", 500ms},
        {"0", 0ms},
        {"+36500d", hours(24 * 36500)},
    };
    for (const auto& [text, want] : accepted) {
        auto got = ParseClockOffset(text);
        ASSERT_TRUE(got) << text << ": " << got.error();
        EXPECT_EQ(*got, want) << text;
    }
    for (std::string_view refused : {"", "+", "-1d", "1.5h", "15 d", "15days", "1y", "d", "++1s",
                                     "99999999999999999", "40000d"}) {
        auto got = ParseClockOffset(refused);
        ASSERT_FALSE(got) << refused;
        EXPECT_NE(got.error().find("+15d, +2h, +30m, +90s or +500ms"), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvox::sim
