#include <gtest/gtest.h>

#include <limits>

#include "http/message.h"
#include "json/json.h"
#include "simulator/common/request_values.h"

namespace kelvox::sim {
namespace {

TEST(GetIntValueTest, ReadsNumbersTextsAndAbsence) {
    struct Case {
        json::Value in;
        std::int64_t want;
    };
    const Case cases[] = {
        {json::Value(12.0), 12},
        {json::Value(2.9), 2},
        {json::Value(-1.5), -1},
        {json::Value("12"), 12},
        {json::Value("+12"), 12},
        {json::Value("-7"), -7},
        {json::Value(nullptr), 0},
        {json::RawNumber{"4503599627370497"}, 4503599627370497},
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
    const Case cases[] = {
        {json::Value("12.0"), "parsing \"12.0\": invalid syntax"},
        {json::Value(" 12"), "parsing \" 12\": invalid syntax"},
        {json::Value(""), "parsing \"\": invalid syntax"},
        {json::Value("99999999999999999999"),
         "parsing \"99999999999999999999\": value out of range"},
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
