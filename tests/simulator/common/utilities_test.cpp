/*
 * Checks the simulator's helpers for integers, random values, times, clock offsets, Base64, JSON
 * documents and request bodies, and the clearing of internal fields in stored records. Most tests
 * run a table of inputs through one helper and compare the value or the error text; the time tests
 * also feed one helper's output to another to prove a round trip. The random helpers share one
 * generator, so seeding it affects every later draw.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <limits>
#include <set>

#include "json/json.h"
#include "simulator/common/utilities.h"
#include "simulator/store/database.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono;

TEST(GetIntValueTest, ReadsNumbersTextsAndAbsence) {
    struct Case {
        json::Value in;
        std::int64_t want;
    };
    // Fractions are cut toward zero, so 2.9 gives 2 and -1.5 gives -1, and null counts as 0. The
    // last text is the smallest 64-bit value, whose magnitude is one more than the largest
    // positive value.
    const Case cases[] = {
        {json::Value(12.0), 12},     {json::Value(2.9), 2},         {json::Value(-1.5), -1},
        {json::Value("12"), 12},     {json::Value("+12"), 12},      {json::Value("-7"), -7},
        {json::Value(nullptr), 0},   {json::RawNumber{"4503599627370497"}, 4503599627370497},
        {json::Value("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        auto got = GetIntValue(c.in);
        ASSERT_TRUE(got) << json::Write(c.in) << ": " << got.error();
        EXPECT_EQ(*got, c.want) << json::Write(c.in);
    }
}

TEST(GetIntValueTest, RefusesOtherValuesWithTheirMessages) {
    struct Case {
        json::Value in;
        std::string message;
    };
    // Text must be a whole number with nothing around it, even though a JSON number with a
    // fraction is accepted. Bad form and excess size have separate messages: the twenty nines are
    // well formed but exceed 64 bits.
    const Case cases[] = {
        {json::Value("12.0"), "parsing \"12.0\": invalid syntax"},
        {json::Value(" 12"), "parsing \" 12\": invalid syntax"},
        {json::Value(""), "parsing \"\": invalid syntax"},
        {json::Value("99999999999999999999"), "parsing \"99999999999999999999\": value out of range"},
        {json::Value(true), "Cannot handle type for conversion"},
        {json::Value(json::Object{}), "Cannot handle type for conversion"},
        {json::Value(json::Array{}), "Cannot handle type for conversion"},
    };
    for (const auto& c : cases) {
        auto got = GetIntValue(c.in);
        ASSERT_FALSE(got) << json::Write(c.in);
        EXPECT_EQ(got.error(), c.message);
    }
}

TEST(RandomTest, RangesAndForms) {
    // A seed from the clock gives a new sequence per run, so only ranges and forms can be checked
    // here, not values.
    SeedRandomFromClock();
    std::set<int> coins;
    for (int i = 0; i < 200; ++i) {
        // RandomInt counts from 1 and includes its bound, so a bound of 1 leaves a single result.
        EXPECT_EQ(RandomInt(1), 1);
        auto n = RandomInt(5);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 5);
        auto big = RandomNumber();
        EXPECT_GE(big, 0);
        EXPECT_LT(big, std::int64_t{1} << 52);
        coins.insert(flipACoin());
    }
    // With a fair coin, 200 flips miss one of the two faces with a chance of about 2 to the power
    // of -199.
    EXPECT_EQ(coins, (std::set<int>{0, 1}));

    std::string email = RandomEmail();
    auto at = email.find('@');
    // Ten letters stand before the sign, at positions 0 to 9. A missing sign gives npos and fails
    // here too, before the loop would run past the text.
    ASSERT_EQ(at, 10u);
    for (std::size_t i = 0; i < at; ++i)
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(email[i]))) << email;
    EXPECT_GT(email.size(), 11u);
}

TEST(RandomTest, SameSeedSameSequence) {
    SeedRandom(42);
    auto a = RandomNumber();
    SeedRandom(42);
    EXPECT_EQ(RandomNumber(), a);
}

TEST(GenerateUUIDTest, UpperCaseHexOfTwiceTheLength) {
    auto id = GenerateUUID(16);
    ASSERT_TRUE(id);
    // The argument is half the length of the text: 16 gives 32 digits and 9 gives 18, with no
    // dashes between them.
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *id;
    EXPECT_NE(*GenerateUUID(16), *id);
    EXPECT_EQ(GenerateUUID(9)->size(), 18u);
}

TEST(TimeTest, ParsesZonesAndFractions) {
    auto t = ParseTimeString("2016-10-21T15:11:36-07:00");
    ASSERT_TRUE(t) << t.error();
    // The instant is held in UTC: 15:11:36 at seven hours behind is 22:11:36. The offset is kept
    // beside it, so the original text can be written again.
    EXPECT_EQ(t->instant, sys_days{2016y / 10 / 21} + 22h + 11min + 36s);
    EXPECT_EQ(t->offset_seconds, -7 * 3600);
    EXPECT_EQ(FormatTimeAtOffset(t->instant, t->offset_seconds), "2016-10-21T15:11:36-07:00");

    auto z = ParseTimeString("2016-10-21T22:11:36.123456Z");
    ASSERT_TRUE(z) << z.error();
    // The parsed fraction stays in the instant, hence the floor before comparing; formatting
    // writes whole seconds only.
    EXPECT_EQ(floor<seconds>(z->instant), t->instant);
    EXPECT_EQ(FormatTimeAtOffset(z->instant, 0), "2016-10-21T22:11:36Z");
    // 22:11:36 plus five and a half hours is 03:41:36 on the next day, so the date has to move
    // along with the time.
    EXPECT_EQ(FormatTimeAtOffset(z->instant, 5 * 3600 + 1800), "2016-10-22T03:41:36+05:30");
}

TEST(TimeTest, RefusesOtherLayouts) {
    for (const char* text : {"", "2016-10-21", "2016-10-21T15:11:36", "2016-10-21 15:11:36Z",
                             "2016-13-01T00:00:00Z", "2015-02-29T00:00:00Z", "2016-10-21T24:00:00Z",
                             "2016-10-21T15:11:36+0700", "2016-10-21T15:11:36Zx", "20"}) {
        auto t = ParseTimeString(text);
        EXPECT_FALSE(t) << text;
        // Reading the error of a successful result is not allowed, so it is guarded. EXPECT rather
        // than ASSERT lets the remaining texts run after a failure.
        if (!t) {
            EXPECT_NE(t.error().find(text), std::string::npos) << t.error();
        }
    }
}

// The limits fit a signed 64-bit count of nanoseconds from 1970, about 292 years either way. In
// 2262 the second 23:47:16 still fits and 23:47:17 does not.
TEST(TimeTest, RefusesTimesTheClockCannotHold) {
    for (const char* text : {"1015-04-05T06:07:08+02:00", "0000-01-01T00:00:00Z", "1677-09-21T00:12:43Z",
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
    // Cut to whole seconds so that the equality does not depend on a fraction surviving the text.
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
    // A negative value lets mktime work out whether summer time applies on that date, so noon is
    // right in either half of the year.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

TEST(TimeTest, CalendarArithmeticRollsOverMonthEnds) {
    // 29 February 2025 does not exist and rolls over to 1 March. The next case spans a leap day,
    // 366 days, so adding 365 days for a year would fall one day short.
    EXPECT_EQ(AddDate(LocalNoon(2024, 2, 29), 1, 0, 0), LocalNoon(2025, 3, 1));
    EXPECT_EQ(AddDate(LocalNoon(2023, 6, 15), 1, 0, 0), LocalNoon(2024, 6, 15));
    EXPECT_EQ(AddDate(LocalNoon(2023, 12, 25), 0, 0, 15), LocalNoon(2024, 1, 9));
}

TEST(TimeTest, RandomFutureTimeIsOneToFiveMinutesAhead) {
    // Taken before the call and floored, because the generated text may lose its fraction. The
    // upper bound reads the clock afterwards for the same reason of leaving room.
    auto before = floor<seconds>(system_clock::now());
    auto t = ParseTimeString(GenerateRandomFutureTimeString(std::chrono::system_clock::now()));
    ASSERT_TRUE(t);
    EXPECT_GE(t->instant, before + 1min);
    EXPECT_LE(t->instant, system_clock::now() + 5min);
}

TEST(TimeTest, ClockOffsetsMoveForwardOnly) {
    // The plus sign is optional, a bare number means seconds and zero is allowed.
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
    // Refused are signs backwards, fractions, blanks, unknown units and missing digits. Size
    // matters too: 36500d passes above, 40000d does not.
    for (std::string_view refused : {"", "+", "-1d", "1.5h", "15 d", "15days", "1y", "d", "++1s",
                                     "99999999999999999", "40000d"}) {
        auto got = ParseClockOffset(refused);
        ASSERT_FALSE(got) << refused;
        EXPECT_NE(got.error().find("+15d, +2h, +30m, +90s or +500ms"), std::string::npos);
    }
}

TEST(Base64Test, EncodesAndDecodesStandardForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},       {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x80", "//6A"}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        auto back = Base64Decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(*back, plain);
    }
    // Line breaks inside the text are skipped, whereas the next test shows that a blank is
    // refused.
    EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64Test, RefusesMalformedText) {
    // Covers incomplete groups, padding in the wrong place, text after padding, and the URL
    // alphabet's - and _ in place of + and /.
    for (const char* text : {"Zm9", "Zm9vY", "Z===", "Zm=v", "Zm8=Zm8=", "Zm 9v", "Zm9v!", "-_8="}) {
        auto decoded = Base64Decode(text);
        EXPECT_FALSE(decoded) << text;
        if (!decoded) {
            EXPECT_NE(decoded.error().find("illegal base64 data"), std::string::npos);
        }
    }
}

TEST(ConvertFloatToIntTest, RepairsObjectMembersButNotBareArrayNumbers) {
    auto doc = json::Parse(R"({"a":7,"b":[8,{"c":9.75}],"d":{"e":-2.5},"s":"x"})");
    ASSERT_TRUE(doc);
    // The document is changed in place and the same object is returned, so the result can be
    // passed straight to Write.
    json::Value& same = convertFloatToInt(*doc);
    EXPECT_EQ(&same, &*doc);
    EXPECT_EQ(json::Write(*doc), R"({"a":7,"b":[8,{"c":9}],"d":{"e":-2},"s":"x"})");
    const auto& o = doc->as_object();
    // Numbers that are direct object members become raw integers, cut toward zero. The bare 8 in
    // the array keeps its type, but an object inside that array is still visited.
    EXPECT_TRUE(o.find("a")->is_raw_number());
    EXPECT_TRUE(o.find("b")->as_array()[0].is_number());
    EXPECT_TRUE(o.find("b")->as_array()[1].as_object().find("c")->is_raw_number());

    json::Value big = json::Object{};
    big.as_object().push_back("n", 1e6);
    EXPECT_EQ(json::Write(convertFloatToInt(big)), R"({"n":1000000})");

    json::Value absent;
    EXPECT_TRUE(convertFloatToInt(absent).is_null());
}

TEST(GetDocSizeTest, CountsCompactBytes) {
    json::Object o;
    o.push_back("a", 1);
    o.push_back("b", "<");
    // The < is written as a six-character escape, which brings the compact text to 20 bytes
    // instead of 15.
    EXPECT_EQ(*GetDocSize(json::Value(o)), 20);  // {"a":1,"b":"\u003c"}
}

TEST(TrimSpaceTest, RemovesBlanksAtBothEnds) {
    EXPECT_EQ(TrimSpace(" \t a b\r\n"), "a b");
    EXPECT_EQ(TrimSpace(" \n"), "");
}

TEST(ReadRequestBodyTest, DecodesOrReportsTheParserError) {
    http::Request request;
    request.body = R"({"a":1})";
    json::Value target;
    ASSERT_TRUE(readRequestBody(request, target));
    EXPECT_TRUE(target.is_object());
    request.body = "{";
    EXPECT_FALSE(readRequestBody(request, target));
}

}  // namespace
}  // namespace kelvox::sim

namespace kelvox::sim {
namespace {

TEST(SanitizeTest, ClearsInternalFieldsInPlace) {
    License license;
    license.LicenseId = 7;
    license.Mod_timestamp = 100;
    license.Mod_id = 3;
    license.id = 9;
    User user;
    user.UserId = 5;
    user.ManagedBraskIdStr = "m";
    user.Licenses = {license};
    user.Mod_timestamp = 100;
    user.id = 4;

    // The vectors hold copies, so clearing the user's records leaves the license variable intact
    // for the second half of the test.
    std::vector<User> users{user};
    EXPECT_EQ(&SanitizeUsers(users), &users);
    EXPECT_EQ(json::Encode(users[0]), R"({"userId":5})");
    // Checked directly because the JSON does not show whether the id was cleared or merely not
    // written.
    EXPECT_EQ(users[0].id, 0);

    std::vector<License> licenses{license};
    SanitizeLicenses(licenses);
    EXPECT_EQ(json::Encode(licenses[0]),
              R"({"licenseId":7,"isIrrevocable":false,"deviceAssignable":false})");
    EXPECT_EQ(licenses[0].id, 0);
}

}  // namespace
}  // namespace kelvox::sim
