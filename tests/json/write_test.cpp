#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"

namespace kelvox::json {
namespace {

struct NumberCase {
    double value;
    const char* text;
};

class FormatNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FormatNumberTest, WritesShortestForm) {
    EXPECT_EQ(FormatNumber(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, FormatNumberTest,
    ::testing::Values(NumberCase{5, "5"}, NumberCase{0, "0"}, NumberCase{-0.0, "-0"},
                      NumberCase{0.25, "0.25"}, NumberCase{-2.5, "-2.5"},
                      NumberCase{999999, "999999"}, NumberCase{-999999, "-999999"},
                      NumberCase{1000000, "1e+06"}, NumberCase{-1000000, "-1e+06"},
                      NumberCase{1234567, "1.234567e+06"}, NumberCase{123456789, "1.23456789e+08"},
                      NumberCase{0.0001, "0.0001"}, NumberCase{0.00001, "1e-05"},
                      NumberCase{0.000123, "0.000123"}, NumberCase{123456.5, "123456.5"},
                      NumberCase{100.5, "100.5"}, NumberCase{1e21, "1e+21"},
                      NumberCase{1e100, "1e+100"}, NumberCase{1.5e-300, "1.5e-300"},
                      NumberCase{0.1, "0.1"}, NumberCase{1.0 / 3, "0.3333333333333333"},
                      NumberCase{4503599627370496, "4.503599627370496e+15"},
                      NumberCase{5e-324, "5e-324"},
                      NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"}));

// The texts are std::string because some contain zero bytes. The written form includes the outer
// quotes, and gtest uses the name in the test name, so names must differ within the table.
struct StringCase {
    const char* name;
    std::string input;
    std::string written;
};

class WriteStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(WriteStringTest, Escapes) {
    std::string out;
    WriteString(out, GetParam().input);
    EXPECT_EQ(out, GetParam().written);
}

// Long texts are scanned several bytes at a time: every case, at every
// position of a longer plain text, is written as it is alone, and reading
// the text again gives what parsing the written form gives.
TEST_P(WriteStringTest, EscapesAtAnyPositionOfALongText) {
    const std::string plain(40, 'p');
    const std::string written = GetParam().written.substr(1, GetParam().written.size() - 2);
    for (std::size_t at = 0; at <= 33; ++at) {
        std::string text = plain.substr(0, at) + GetParam().input + plain.substr(at);
        std::string out;
        WriteString(out, text);
        EXPECT_EQ(out, "\"" + plain.substr(0, at) + written + plain.substr(at) + "\"")
            << "at " << at;
        auto parsed = Parse(out);
        auto reread = RoundTrip(Value(text));
        ASSERT_TRUE(parsed && reread) << "at " << at;
        EXPECT_EQ(*reread, *parsed) << "at " << at;
    }
}

// Texts of up to 16 bytes take a path of their own: every case, in every
// short text around it (lengths on both sides of 16), is written as it is
// alone, after what the output already holds.
TEST_P(WriteStringTest, EscapesInShortTexts) {
    const std::string written = GetParam().written.substr(1, GetParam().written.size() - 2);
    for (std::size_t before = 0; before <= 17; ++before) {
        // The total stops at 18 bytes, just past the short path. The 17-byte "html" input
        // therefore runs three times: alone, with one byte before it and with one byte after it.
        for (std::size_t after = 0; before + after + GetParam().input.size() <= 18; ++after) {
            const std::string head(before, 'h'), tail(after, 't');
            // The bracket stands for earlier output, which must still be there afterwards.
            std::string out = "[";
            WriteString(out, head + GetParam().input + tail);
            EXPECT_EQ(out, "[\"" + head + written + tail + "\"")
                << "before " << before << ", after " << after;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WriteStringTest,
    ::testing::Values(
        StringCase{"plain", "abc", R"("abc")"}, StringCase{"empty", "", R"("")"},
        StringCase{"html", "<a href=\"x\">&</a>",
                   R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        StringCase{"backslash", "a\\b", R"("a\\b")"},
        StringCase{"short_escapes", "\n\r\t", R"("\n\r\t")"},
        StringCase{"other_controls", std::string("\x00\x01\x08\x0c\x1f", 5),
                   R"("\u0000\u0001\u0008\u000c\u001f")"},
        StringCase{"delete_kept", "\x7f", "\"\x7f\""},
        StringCase{"valid_utf8_kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        StringCase{"line_separators",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9",
                   R"("a\u2028b\u2029")"},
        StringCase{"lone_continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
        StringCase{"truncated_sequence",
                   "\xE2\x82"
                   "z",
                   "\"\xEF\xBF\xBD\xEF\xBF\xBDz\""},
        StringCase{"truncated_at_end", "\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"above_max", "\xF4\x90\x80\x80",
                   "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys are out of order on purpose: Write keeps the order of insertion, and the expected texts
// rely on that. The empty containers and the raw number each have their own form in the layouts.
Value Sample() {
    Object inner;
    inner.push_back("z", 1);
    inner.push_back("a", Array{true, nullptr});
    Object o;
    o.push_back("b", "x");
    o.push_back("n", std::move(inner));
    o.push_back("e", Array{});
    o.push_back("f", Object{});
    o.push_back("r", RawNumber{"1.50"});
    return o;
}

struct LayoutCase {
    const char* name;
    Value value;
    Layout layout;
    std::string written;
};

class WriteLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WriteLayoutTest, Writes) {
    EXPECT_EQ(Write(GetParam().value, GetParam().layout), GetParam().written);
}

TEST_P(WriteLayoutTest, LengthBoundCoversTheWrittenText) {
    const auto& c = GetParam();
    // The 0 is the depth at which the value stands, and SIZE_MAX keeps the count from stopping
    // early.
    EXPECT_GE(LengthBound(c.value, c.layout, 0, SIZE_MAX), c.written.size());
}

// Deep nesting: the bound counts the indentation of every level, a value
// that stands deeper prints longer, and counting stops past the limit.
TEST(LengthBoundTest, CountsTheIndentationOfDeepNesting) {
    Value nested = Array{};
    for (int i = 0; i < 300; ++i) {
        Array outer;
        outer.push_back(std::move(nested));
        nested = std::move(outer);
    }
    // There are 301 arrays inside each other. Indentation grows with the square of the depth, to
    // 181,202 bytes in all, against 602 for the compact form, so a bound that forgot it would fall
    // far short.
    const std::size_t written = Write(nested, Layout::TwoSpaces).size();
    const std::size_t bound = LengthBound(nested, Layout::TwoSpaces, 0, SIZE_MAX);
    EXPECT_GE(bound, written);
    // The bound may be generous, but not beyond twice the real length.
    EXPECT_LE(bound, written * 2);
    EXPECT_GT(LengthBound(nested, Layout::TwoSpaces, 3, SIZE_MAX), bound);
    EXPECT_GE(LengthBound(nested, Layout::Compact, 0, SIZE_MAX), Write(nested).size());
    const std::size_t stopped = LengthBound(nested, Layout::TwoSpaces, 0, 1000);
    // A result above the limit means "more than that" and is no bound for the whole value. Being
    // smaller than the full bound shows that the count ended early.
    EXPECT_GT(stopped, 1000u);
    EXPECT_LT(stopped, bound);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WriteLayoutTest,
    ::testing::Values(
        LayoutCase{"compact", Sample(), Layout::Compact,
                   R"({"b":"x","n":{"z":1,"a":[true,null]},"e":[],"f":{},"r":1.50})"},
        LayoutCase{
            "one_space", Sample(), Layout::OneSpace,
            "{\n \"b\": \"x\",\n \"n\": {\n  \"z\": 1,\n  \"a\": [\n   true,\n   null\n  ]\n },\n"
            " \"e\": [],\n \"f\": {},\n \"r\": 1.50\n}"},
        LayoutCase{
            "two_spaces", Sample(), Layout::TwoSpaces,
            "{\n  \"b\": \"x\",\n  \"n\": {\n    \"z\": 1,\n    \"a\": [\n      true,\n      null\n"
            "    ]\n  },\n  \"e\": [],\n  \"f\": {},\n  \"r\": 1.50\n}"},
        LayoutCase{"empty_object_indented", Object{}, Layout::TwoSpaces, "{}"},
        LayoutCase{"empty_array_indented", Array{}, Layout::OneSpace, "[]"},
        LayoutCase{"scalar_indented", Value("a<b"), Layout::OneSpace, R"("a\u003cb")"},
        LayoutCase{"nested_empties", Array{Array{}, Object{}}, Layout::OneSpace, "[\n [],\n {}\n]"},
        LayoutCase{"numbers", Array{1e6, 0.5, -3}, Layout::Compact, "[1e+06,0.5,-3]"},
        LayoutCase{"infinity_as_null", Array{std::numeric_limits<double>::infinity()},
                   Layout::Compact, "[null]"},
        LayoutCase{"nan_as_null", Value(std::nan("")), Layout::Compact, "null"},
        LayoutCase{"key_escaped", Value([] {
                       Object o;
                       o.push_back("a&b", false);
                       return o;
                   }()),
                   Layout::Compact, R"({"a\u0026b":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterTest, AppendsToTheGivenString) {
    std::string out = "prefix ";
    Writer w(out, Layout::OneSpace);
    w.BeginObject();
    w.Key("id");
    // This is -(2^53 + 1), which a double would round, so the exact digits show that integers are
    // not written by way of a double.
    w.Integer(-9007199254740993);
    w.Key("list");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    EXPECT_EQ(out, "prefix {\n \"id\": -9007199254740993,\n \"list\": []\n}");
}

// Whole values written inside streamed containers land at the right depth.
TEST(WriterTest, WholeValuesInsideStreamedContainersMatchTheWholeWrite) {
    for (Layout layout : {Layout::Compact, Layout::OneSpace, Layout::TwoSpaces}) {
        std::string out;
        Writer w(out, layout);
        w.BeginArray();
        // Sample is written one level deep here and two levels deep below, so its inner lines must
        // start from the depth the Writer has reached.
        w.Write(Sample());
        w.BeginObject();
        w.Key("s");
        w.Write(Sample());
        w.Key("e");
        w.Write(Array{});
        w.EndObject();
        w.Write("t");
        w.EndArray();
        // Built anew for each layout, because the comparison below moves it away.
        Object o;
        o.push_back("s", Sample());
        o.push_back("e", Array{});
        EXPECT_EQ(out, Write(Array{Sample(), std::move(o), "t"}, layout));
    }
}

TEST(CompactLengthBoundTest, NeverBelowTheWrittenLength) {
    Object nested;
    nested.push_back("\x01<>&",
                     Array{Value(-1.2345678901234567e-308), Value(nullptr), Value(false)});
    nested.push_back("bad\xFF", Value(RawNumber{"12345678901234567890"}));
    nested.push_back("empty", Object{});
    const std::vector<Value> values = {
        Value(nullptr),
        Value(true),
        Value(0.0),
        Value(-2.2250738585072014e-308),
        Value(-123456.78901234567),
        Value(std::numeric_limits<double>::infinity()),
        Value(std::string("\x01\x1f\"\\<>&\xC3")),
        Value(std::string()),
        Value(Array{}),
        Value(Array{Value(1.0), Value(Array{Value(std::string("x"))})}),
        Value(nested),
    };
    for (const Value& value : values) {
        std::string written = Write(value);
        EXPECT_GE(CompactLengthBound(value), written.size()) << written;
    }
    // A text of bytes that all take the longest escape meets the bound.
    Value escaped(std::string("\x01\x02<"));
    EXPECT_EQ(CompactLengthBound(escaped), Write(escaped).size());
}

}  // namespace
}  // namespace kelvox::json
