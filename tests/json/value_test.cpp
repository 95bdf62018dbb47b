#include "json/value.h"

#include <gtest/gtest.h>

namespace kelvox::json {
namespace {

TEST(ObjectTest, SetKeepsKeysInByteOrder) {
    Object o;
    o.set("b", 1);
    o.set("B", 2);
    o.set("a", 3);
    o.set("b", 4);
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(*o.find("b"), Value(4));
}

TEST(ObjectTest, SortKeysKeepsTheLaterDuplicate) {
    Object o;
    o.push_back("z", 1);
    o.push_back("a", 2);
    o.push_back("z", 3);
    o.sort_keys();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->first, "a");
    EXPECT_EQ(*o.find("z"), Value(3));
}

}  // namespace
}  // namespace kelvox::json
