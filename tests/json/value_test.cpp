/*
 * Checks how an Object orders its members. Using set keeps the keys sorted and replaces an
 * existing one at once, while push_back just appends, so sort_keys must follow to order the
 * members and drop earlier duplicates.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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

// Objects of every size, members in scrambled order with repeated keys:
// sorted by key, each key keeping the value given last, values intact.
TEST(ObjectTest, SortKeysOrdersAnyPermutation) {
    for (std::size_t n : {2u, 3u, 7u, 31u, 32u, 33u, 100u}) {
        Object o;
        std::map<std::string, Value> expected;
        for (std::size_t i = 0; i < n; ++i) {
            // With n = 7 the keys run modulo 6, so i = 0 and i = 6 both give "k5" and the second
            // must win. Sizes 2 and 3 have no repeats.
            std::string key = "k" + std::to_string((i * 37 + 11) % (n - n / 4));
            // The value carries its key and its index, so a member paired with another's value, or
            // an earlier duplicate, is noticed.
            Value value(Array{Value(key), Value(static_cast<double>(i))});
            o.push_back(key, value);
            expected[key] = value;
        }
        o.sort_keys();
        ASSERT_EQ(o.size(), expected.size()) << n;
        auto want = expected.begin();
        for (const auto& [key, value] : o) {
            EXPECT_EQ(key, want->first) << n;
            EXPECT_EQ(value, want->second) << n;
            ++want;
        }
    }
}

}  // namespace
}  // namespace kelvox::json
