#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "simulator/common/random.h"
#include "simulator/common/time_text.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono;

TEST(RandomTest, RangesAndForms) {
    SeedRandomFromClock();
    std::set<int> coins;
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(RandomInt(1), 1);
        auto n = RandomInt(5);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 5);
        auto big = RandomNumber();
        EXPECT_GE(big, 0);
        EXPECT_LT(big, std::int64_t{1} << 52);
        coins.insert(flipACoin());
    }
    EXPECT_EQ(coins, (std::set<int>{0, 1}));

    std::string email = RandomEmail();
    auto at = email.find('@');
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
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *id;
    EXPECT_NE(*GenerateUUID(16), *id);
    EXPECT_EQ(GenerateUUID(9)->size(), 18u);
}

TEST(TimeTest, RandomFutureTimeIsOneToFiveMinutesAhead) {
    auto before = floor<seconds>(system_clock::now());
    auto t = ParseTimeString(GenerateRandomFutureTimeString(std::chrono::system_clock::now()));
    ASSERT_TRUE(t);
    EXPECT_GE(t->instant, before + 1min);
    EXPECT_LE(t->instant, system_clock::now() + 5min);
}

}  // namespace
}  // namespace kelvox::sim
