#include <gtest/gtest.h>

#include "json/json.h"
#include "simulator/common/document_numbers.h"

namespace kelvox::sim {
namespace {

TEST(ConvertFloatToIntTest, RepairsObjectMembersButNotBareArrayNumbers) {
    auto doc = json::Parse(R"({"a":7,"b":[8,{"c":9.75}],"d":{"e":-2.5},"s":"x"})");
    ASSERT_TRUE(doc);
    json::Value& same = convertFloatToInt(*doc);
    EXPECT_EQ(&same, &*doc);
    EXPECT_EQ(json::Write(*doc), R"({"a":7,"b":[8,{"c":9}],"d":{"e":-2},"s":"x"})");
    const auto& o = doc->as_object();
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
    EXPECT_EQ(*GetDocSize(json::Value(o)), 20);  // {"a":1,"b":"\u003c"}
}

}  // namespace
}  // namespace kelvox::sim
