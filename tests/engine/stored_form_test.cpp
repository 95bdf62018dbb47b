#include "engine/db/stored_form.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace kelvox::engine {
namespace {

// Whatever the text, decoding gives what json::Parse gives: the value, or
// the same error.
TEST(StoredFormTest, DecodesAsTheParserDoes) {
    const std::string padding(40, ' ');
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string tooDeep = std::string(600, '[') + std::string(600, ']');
    const std::string texts[] = {
        // The stored form, with and without padding.
        R"({"adamId":361309726,"isIrrevocable":false,"mod_timestamp":"1700000000","x":null})",
        R"({"a":[1,2.5,-0,1e+06,-3.25e-05,0.0001],"b":{"c":{"d":[]}},"e":{},"f":true})" + padding,
        R"({"a":"","b":[{"c":1},{"c":"2"}],"c":[[],[[]]]})",
        R"([1,"two",null,false])",
        R"("text")",
        "42",
        "-0",
        "true",
        "null",
        "[]",
        "{}",
        deep,
        // Outside the stored form: left to the parser.
        R"({"b":1,"a":2})",
        R"({"a":1,"a":2})",
        R"({"a":"\u00e9\n"})",
        "{\"a\":\"\xc3\xa9\"}",
        "{\"a\":\"\xff\"}",
        R"({ "a" : 1 })",
        " {}",
        "{}\n",
        R"({"a":1e400})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":-})",
        R"({"a":.5})",
        R"({"a":1e})",
        R"({"a":tru})",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({"a":1}x)",
        R"({"a":1}{})",
        "{\"a\":\"x\ty\"}",
        R"({"a":[1,2)",
        R"({"a")",
        "",
        " ",
        "[1,]",
        "[,1]",
        tooDeep,
        R"({"a":1}  x  )",
    };
    for (const std::string& text : texts) {
        auto want = json::Parse(text);
        auto have = DecodeStored(text);
        ASSERT_EQ(have.has_value(), want.has_value()) << text;
        if (want) {
            EXPECT_EQ(*have, *want) << text;
            EXPECT_EQ(json::Write(*have), json::Write(*want)) << text;
        } else {
            EXPECT_EQ(have.error(), want.error()) << text;
        }
    }
}

}  // namespace
}  // namespace kelvox::engine
