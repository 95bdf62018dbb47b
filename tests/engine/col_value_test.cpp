// Text form of values, StrHash and GetIn: the functions that define index
// entries.
#include <gtest/gtest.h>

#include <limits>

#include "engine/db/col.h"
#include "json/json.h"

namespace kelvox::engine {
namespace {

// Parses test input. A failed parse marks the test as failed and yields null, so the empty result
// is never dereferenced. ASSERT_TRUE cannot be used here because it returns without a value.
json::Value J(std::string_view text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

TEST(TextForm, Values) {
    struct Case {
        json::Value value;
        std::string text;
    };
    // The number cases mark where the form switches to an exponent: 999999 and 0.0001 are still
    // written out, 1000000 and 0.00001 are not. Object members are sorted by name, so {"b": 1,
    // "a": "x"} gives map[a:x b:1] and member order cannot affect an index entry.
    const Case cases[] = {
        {json::Value("abc"), "abc"},
        {json::Value(""), ""},
        {json::Value(true), "true"},
        {json::Value(false), "false"},
        {json::Value(), "<nil>"},
        {json::Value(5.0), "5"},
        {json::Value(0.25), "0.25"},
        {json::Value(999999.0), "999999"},
        {json::Value(1000000.0), "1e+06"},
        {json::Value(1234567.0), "1.234567e+06"},
        {json::Value(123456789.0), "1.23456789e+08"},
        {json::Value(0.0001), "0.0001"},
        {json::Value(0.00001), "1e-05"},
        {json::Value(-2.5), "-2.5"},
        {json::Value(-1000000.0), "-1e+06"},
        {json::Value(0.0), "0"},
        {J(R"(["a", 1, null, [true]])"), "[a 1 <nil> [true]]"},
        {J("[]"), "[]"},
        {J(R"({"b": 1, "a": "x"})"), "map[a:x b:1]"},
        {json::Value(json::RawNumber{"1000000"}), "1e+06"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextForm(c.value), c.text);
}

TEST(StrHash, Examples) {
    // The value can be followed by hand, multiplying by 65599 and adding the next character: 97,
    // then 97 * 65599 + 98 = 6363201, then 6363201 * 65599 + 99 = 417419622498.
    EXPECT_EQ(StrHashText("abc"), 417419622498);
    EXPECT_EQ(StrHashText(""), 0);
    EXPECT_EQ(StrHash(json::Value("abc")), 417419622498);
    // One character: its code point.
    EXPECT_EQ(StrHashText("a"), 97);
    EXPECT_EQ(StrHashText("\xC3\xA9"), 0xE9);  // é as one character
    EXPECT_EQ(StrHashText("\xE2\x82\xAC"), 0x20AC);
    EXPECT_EQ(StrHashText("\xF0\x9F\x98\x80"), 0x1F600);
    // Invalid bytes count as U+FFFD each.
    EXPECT_EQ(StrHashText("\xFF"), 0xFFFD);
    EXPECT_EQ(StrHashText("\xC3"), 0xFFFD);
    // Only the broken lead byte is replaced; the "(" after it is kept as a character of its own.
    EXPECT_EQ(StrHashText("\xC3(("), StrHashText("\xEF\xBF\xBD(("));
    // These three bytes would encode a surrogate, which UTF-8 does not allow, so each byte is
    // replaced separately. The cut-off sequence below likewise gives two replacements, not one.
    EXPECT_EQ(StrHashText("\xED\xA0\x80"), StrHashText("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
    EXPECT_EQ(StrHashText("\xE2\x82"), StrHashText("\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(StrHash, NumbersAndIntegers) {
    // The number one million has the text form 1e+06; the integer 1000000.
    EXPECT_EQ(StrHash(json::Value(1000000.0)), StrHash(json::Value("1e+06")));
    // An integer and a number of equal value hash differently from one million on, so a caller
    // must use the variant that matches how the entry was written. At 999999 both texts are still
    // the same.
    EXPECT_NE(StrHash(json::Value(1000000.0)), StrHashInt(1000000));
    EXPECT_EQ(StrHashInt(1000000), StrHashText("1000000"));
    EXPECT_EQ(StrHash(json::Value(999999.0)), StrHashInt(999999));
    EXPECT_EQ(StrHashInt(-7), StrHashText("-7"));
    EXPECT_EQ(StrHash(json::Value(true)), StrHashText("true"));
    EXPECT_EQ(StrHash(json::Value()), StrHashText("<nil>"));
}

TEST(StrHash, NeverNegative) {
    std::string text;
    // Checks each prefix up to 200 letters, well past the length at which the running value
    // outgrows 64 bits and could turn negative.
    for (int i = 0; i < 200; ++i) {
        text += static_cast<char>('a' + i % 26);
        EXPECT_GE(StrHashText(text), 0) << text;
    }
}

TEST(GetIn, Paths) {
    struct Case {
        const char* doc;
        Path path;
        const char* values;  // text form of the list of values
    };
    // An object without the member yields null, while a step into something that is not an object
    // yields nothing. Arrays are spread one level only: ["x", "y"] gives two values, [[1, 2]]
    // gives the inner array as one, and the inner array in [[{"b": 1}], {"b": [2, 3]}] is skipped.
    // An empty path yields the document itself.
    const Case cases[] = {
        {R"({"a": {"b": 1}})", {"a", "b"}, "[1]"},
        {R"({"a": [{"b": 1}, {"b": 2}, 3]})", {"a", "b"}, "[1 2]"},
        {R"({"a": ["x", "y"]})", {"a"}, "[x y]"},
        {R"({"c": 1})", {"a"}, "[<nil>]"},
        {R"({"a": 1})", {"a", "b"}, "[]"},
        {R"({"a": [[{"b": 1}], {"b": [2, 3]}]})", {"a", "b"}, "[2 3]"},
        {R"({"a": [{"c": 1}]})", {"a", "b"}, "[<nil>]"},
        {R"({"a": [[1, 2]]})", {"a"}, "[[1 2]]"},
        {R"({"a": "x"})", {}, "[map[a:x]]"},
        {R"([{"a": 1}])", {"a"}, "[]"},
        {R"("a")", {"a"}, "[]"},
        {R"(null)", {"a"}, "[]"},
    };
    for (const auto& c : cases) {
        json::Value doc = J(c.doc);
        json::Array values;
        // GetIn returns pointers, so the document is kept in a named variable while they are read.
        // A missing member also arrives as a pointer that can be dereferenced, to a null value.
        for (const json::Value* v : GetIn(doc, c.path)) values.push_back(*v);
        EXPECT_EQ(TextForm(json::Value(values)), c.values) << c.doc << " " << PathText(c.path);
    }
}

TEST(PathNames, IndexNameAndText) {
    // "!" separates segments in the index name only; messages use the bracketed form with spaces.
    EXPECT_EQ(IndexName(Path{"a", "b"}), "a!b");
    EXPECT_EQ(IndexName(Path{"adamId"}), "adamId");
    EXPECT_EQ(PathText(Path{"a", "b"}), "[a b]");
    EXPECT_EQ(PathText(Path{}), "[]");
}

}  // namespace
}  // namespace kelvox::engine
