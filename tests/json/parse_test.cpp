#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"

namespace kelvox::json {
namespace {

TEST(ParseTest, BuildsUntypedValues) {
    auto v = Parse(R"( {"s":"a\"b\u00e9\ud83d\ude00","n":-1.5e2,"t":true,"f":false,"z":null,
                        "a":[1,[],{}]} )");
    ASSERT_TRUE(v) << v.error();
    const Object& o = v->as_object();
    // The surrogate pair must join into one code point: 0x10000 + (0x3D << 10) + 0x200 is U+1F600,
    // four bytes in UTF-8 rather than two separate three-byte sequences.
    EXPECT_EQ(*o.find("s"), Value("a\"b\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_EQ(*o.find("n"), Value(-150.0));
    EXPECT_EQ(*o.find("t"), Value(true));
    EXPECT_EQ(*o.find("f"), Value(false));
    EXPECT_EQ(*o.find("z"), Value(nullptr));
    EXPECT_EQ(*o.find("a"), Value(Array{1, Array{}, Object{}}));
}

TEST(ParseTest, SortsKeysAndLaterDuplicateWins) {
    auto v = Parse(R"({"b":1,"a":2,"B":3,"b":4,"a":{"y":1,"x":2}})");
    ASSERT_TRUE(v) << v.error();
    // Keys compare as bytes, so "B" (0x42) stands before "a" (0x61). The inner object is sorted
    // too, and "b" holds 4 because its second member came later.
    EXPECT_EQ(Write(*v), R"({"B":3,"a":{"x":2,"y":1},"b":4})");
}

TEST(ParseTest, KeepsNumberTextOnRequest) {
    auto v = Parse(R"([1.50, -0, 12345678901234567890, 1E+3])", {.keep_number_text = true});
    ASSERT_TRUE(v) << v.error();
    // The third number needs more than the 53 bits of a double, and "1.50" and "1E+3" would lose
    // their spelling, so equality here shows that the characters themselves were kept.
    EXPECT_EQ(*v, Value(Array{RawNumber{"1.50"}, RawNumber{"-0"}, RawNumber{"12345678901234567890"},
                              RawNumber{"1E+3"}}));
    EXPECT_EQ(Write(*v), "[1.50,-0,12345678901234567890,1E+3]");
}

TEST(ParseTest, NumbersBecomeFloats) {
    auto v = Parse("[9007199254740993, 1E+3, 0.1]");
    ASSERT_TRUE(v) << v.error();
    // The first number is 2^53 + 1, which no double can hold. It lies halfway between two doubles
    // and rounds to the even one, 9007199254740992.
    EXPECT_EQ(*v, Value(Array{9007199254740992.0, 1000.0, 0.1}));
}

TEST(ParseTest, KeepsInvalidUtf8AsGiven) {
    auto v = Parse("\"a\xFFz\"");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->as_string(), "a\xFFz");
    // Parse leaves the stray byte 0xFF alone; the replacement character U+FFFD (EF BF BD) comes in
    // when the text is written.
    EXPECT_EQ(Write(*v), "\"a\xEF\xBF\xBDz\"");
}

TEST(ParseTest, LongEscapedTextsArriveWhole) {
    std::string text(20000, 'x');
    // Indexes 0, 7, ... 19999 give 2858 line feeds. Each is written as two characters, so the JSON
    // form has 20000 + 2858 + 2 quotes = 22860 bytes.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = '\n';
    std::string json;
    WriteString(json, text);
    Object o;
    // The same text serves as key and as value, so long escaped keys are checked as well.
    o.push_back(text, text);
    std::string doc = Write(o);
    auto v = Parse(json);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->as_string(), text);
    auto w = Parse(doc);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(*w, Value(o));
}

struct BadCase {
    const char* text;
    const char* message;
};

class ParseErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseErrorTest, Fails) {
    auto v = Parse(GetParam().text);
    ASSERT_FALSE(v);
    // This is a substring match, so a case may leave out the offset when it does not matter.
    EXPECT_NE(v.error().find(GetParam().message), std::string::npos) << v.error();
}

INSTANTIATE_TEST_SUITE_P(Bad, ParseErrorTest,
                         ::testing::Values(BadCase{"", "unexpected end of JSON input"},
                                           BadCase{"   ", "unexpected end of JSON input"},
                                           BadCase{R"({"a":1)", "unexpected end of JSON input"},
                                           BadCase{"[1,]", "invalid JSON at offset 3"},
                                           BadCase{"{} x", "invalid JSON at offset 3"},
                                           BadCase{"{'a':1}", "invalid JSON at offset 1"},
                                           BadCase{"[01]", "invalid JSON"},
                                           BadCase{"// c\n1", "invalid JSON"},
                                           BadCase{"1e400", "number out of range"}));

// A JSON array of `count` copies of `element`.
std::string Repeated(std::string_view element, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before each element but the first, so a count of 0 gives "[]" and 3 zeros
        // give "[0,0,0]".
        if (i) text += ',';
        text += element;
    }
    return text + "]";
}

struct BudgetCase {
    std::string name;
    std::string text;
    bool accepted;
};

// Texts from outside may not make the reader build much more than their own
// size: dense lists of tiny values are refused, ordinary documents of the
// same size are read.
TEST(ParseTest, MemoryBudgetRefusesDenseTextsOnly) {
    // Length alone does not decide: these ids take 885,001 bytes and are accepted, while 300,000
    // zeros take 600,001 and are refused.
    std::string ids = "[";
    for (int i = 0; i < 150000; ++i) ids += (i ? ",\"u" : "\"u") + std::to_string(i % 100) + "\"";
    ids += "]";
    std::string members = "{";
    for (int i = 0; i < 80000; ++i)
        members += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    members += "}";
    const std::vector<BudgetCase> cases = {
        {"zeros", Repeated("0", 300000), false},
        {"empty arrays", Repeated("[]", 600000), false},
        {"long texts", Repeated("\"" + std::string(40, 'x') + "\"", 50000), true},
        {"short ids", ids, true},
        {"object members", members, true},
        {"small dense text", Repeated("0", 10000), true},
    };
    for (const auto& c : cases) {
        auto v = Parse(c.text, {.keep_number_text = false, .limit_memory = true});
        EXPECT_EQ(v.has_value(), c.accepted) << c.name;
        if (!v) {
            EXPECT_NE(v.error().find("too large"), std::string::npos) << v.error();
        }
        // Keeping the number text must not change which texts fit the budget.
        auto raw = Parse(c.text, {.keep_number_text = true, .limit_memory = true});
        EXPECT_EQ(raw.has_value(), c.accepted) << c.name << " (number text kept)";
    }
    // Without the budget (stored documents) the dense text is read.
    auto unbounded = Parse(Repeated("0", 200000));
    ASSERT_TRUE(unbounded.has_value());
    EXPECT_EQ(unbounded->as_array().size(), 200000u);
}

TEST(ParseTest, DeepNestingIsRefused) {
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto v = Parse(deep, {.keep_number_text = false, .limit_memory = true});
    ASSERT_FALSE(v);
    // The budget is on as well, so the message shows that the text is refused for its form and not
    // as "too large".
    EXPECT_NE(v.error().find("invalid JSON"), std::string::npos) << v.error();
    std::string fine = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(Parse(fine).has_value());
}

TEST(ParseTest, WriteOfParseRoundTripsNumbers) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> exp(-30, 30);
    for (int i = 0; i < 20000; ++i) {
        double d = std::bit_cast<double>(rng());
        // Random bits may also form an infinity or a NaN, which JSON cannot express and Write
        // turns into null.
        if (!std::isfinite(d)) continue;
        // Raw bit patterns are mostly huge or tiny, so odd rounds use everyday sizes: a 53-bit
        // integer, exact in a double, scaled to below 2^exp with exp from -30 to 30.
        if (i % 2) d = std::ldexp(static_cast<double>(rng() >> 11), exp(rng) - 53);
        std::string text = Write(Array{d});
        auto v = Parse(text);
        ASSERT_TRUE(v) << text;
        ASSERT_EQ(v->as_array()[0].as_number(), d) << text;
        ASSERT_EQ(Write(*v), text);
    }
}

// Values whose reading back takes every path of RoundTrip.
std::vector<std::pair<const char*, Value>> RoundTripCases() {
    auto nested = [](int depth) {
        Value v = Array{};
        for (int i = 1; i < depth; ++i) v = Array{std::move(v)};
        return v;
    };
    auto object = [](std::vector<Object::Member> members) {
        Object o;
        for (auto& [key, member] : members) o.push_back(key, member);
        return Value(std::move(o));
    };
    Object many;  // more members than fit the writer's small buffer, unsorted
    for (int i = 40; i > 0; --i) many.push_back("k" + std::to_string(i % 37), Value(i));
    return {
        {"scalars", Array{nullptr, true, 2.5, -0.0, 1e300, "text"}},
        {"raw numbers",
         Array{RawNumber{"12345678901234567890"}, RawNumber{"-1.5e-7"}, RawNumber{"0"}}},
        {"no JSON form", Array{std::numeric_limits<double>::infinity(), std::nan("")}},
        {"invalid UTF-8", Array{std::string("a\xff\xc0\x80"
                                            "b\xed\xa0\x80"),
                                std::string("\xe2\x80\xa8\0z", 5)}},
        {"unsorted, duplicate and invalid keys",
         object({{"b", 1.0}, {"a", object({{"y", 1.0}, {"x", 2.0}})}, {"b", 2.0}, {"\xff", 3.0}})},
        {"deepest", nested(512)},
        {"too deep", nested(513)},
        {"raw number out of range", Array{RawNumber{"1e400"}}},
        {"raw numbers of other forms",
         Array{RawNumber{"1.5E+3"}, RawNumber{"-0"}, RawNumber{"2e-400"}, RawNumber{" 7 "},
               RawNumber{"0.000"}}},
        {"raw leading zero", Array{RawNumber{"01"}}},
        {"raw bare point", Array{RawNumber{"1."}}},
        {"raw plus", Array{RawNumber{"+1"}}},
        {"raw infinity", Array{RawNumber{"inf"}}},
        {"raw exponent without digits", Array{RawNumber{"1e+"}}},
        {"many members",
         Array{Value(many), object({{"\xc3\xa9", 1.0}, {"z", 2.0}, {"\xc3\xa0", 3.0}})}},
        {"objects in arrays",
         Array{object({{"b", Array{object({{"d", 1.0}, {"c", 2.0}})}}, {"a", 0.5}})}},
        {"duplicate keys", object({{"b", 1.0}, {"a", 1.0}, {"b", 2.0}, {"a", 2.0}, {"b", 3.0}})},
        {"empty containers", object({{"b", Array{}}, {"a", Object{}}})},
    };
}

// RoundTrip must give exactly what writing and parsing again gives.
TEST(RoundTripTest, EqualsParseOfWrite) {
    for (bool keep : {false, true}) {
        for (const auto& [name, value] : RoundTripCases()) {
            auto want = Parse(Write(value), {.keep_number_text = keep});
            auto got = RoundTrip(value, {.keep_number_text = keep});
            // Some cases are meant to fail both ways, so success is compared before either result
            // is read.
            ASSERT_EQ(got.has_value(), want.has_value()) << name << ", keep " << keep;
            if (want) {
                EXPECT_EQ(*got, *want) << name << ", keep " << keep;
            }
        }
    }
}

// RoundTripText writes what RoundTrip reads back, or fails as it fails.
TEST(RoundTripTest, TextEqualsWriteOfRoundTrip) {
    for (const auto& [name, value] : RoundTripCases()) {
        auto want = RoundTrip(value);
        auto got = RoundTripText(value);
        ASSERT_EQ(got.has_value(), want.has_value()) << name;
        if (want) {
            EXPECT_EQ(*got, Write(*want)) << name;
        } else {
            // Unlike the test above, this one also compares the error text.
            EXPECT_EQ(got.error(), want.error()) << name;
        }
    }
}

}  // namespace
}  // namespace kelvox::json
