#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "simulator/common/random.h"
#include "simulator/common/time_text.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono;

TEST(RandomTest, RangesAndForms) {
    Random random;
    std::set<int> coins;
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(random.RandomInt(1), 1);
        auto n = random.RandomInt(5);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 5);
        auto big = random.RandomNumber();
        EXPECT_GE(big, 0);
        EXPECT_LT(big, std::int64_t{1} << 52);
        coins.insert(random.flipACoin());
    }
    EXPECT_EQ(coins, (std::set<int>{0, 1}));

    std::string email = random.RandomEmail();
    auto at = email.find('@');
    ASSERT_EQ(at, 10u);
    for (std::size_t i = 0; i < at; ++i)
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(email[i]))) << email;
    EXPECT_GT(email.size(), 11u);
}

TEST(RandomTest, SameSeedSameValuesInTheSameOrder) {
    Random first(42), again(42), other(43);
    EXPECT_TRUE(first.SeedGiven());
    EXPECT_EQ(first.Seed(), 42u);
    const SysTime now = system_clock::now();
    for (int i = 0; i < 20; ++i) {
        auto a = first.RandomNumber();
        EXPECT_EQ(again.RandomNumber(), a);
        EXPECT_NE(other.RandomNumber(), a);
        EXPECT_EQ(first.RandomEmail(), again.RandomEmail());
        EXPECT_EQ(first.RandomInt(300), again.RandomInt(300));
        EXPECT_EQ(first.GenerateRandomFutureTimeString(now),
                  again.GenerateRandomFutureTimeString(now));
        EXPECT_EQ(*first.GenerateUUID(9), *again.GenerateUUID(9));
    }
}

TEST(RandomTest, WithoutASeedOneIsDrawn) {
    Random a, b;
    EXPECT_FALSE(a.SeedGiven());
    EXPECT_NE(a.Seed(), b.Seed());
    // The drawn seed replays every value but the identifiers.
    Random replay(a.Seed());
    EXPECT_EQ(replay.RandomNumber(), a.RandomNumber());
}

TEST(GenerateUUIDTest, UpperCaseHexOfTwiceTheLength) {
    Random system, seeded(7);
    for (Random* random : {&system, &seeded}) {
        auto id = random->GenerateUUID(16);
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 32u);
        for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *id;
        EXPECT_NE(*random->GenerateUUID(16), *id);
        EXPECT_EQ(random->GenerateUUID(9)->size(), 18u);
    }
}

TEST(TimeTest, RandomFutureTimeIsOneToFiveMinutesAhead) {
    auto before = floor<seconds>(system_clock::now());
    Random random;
    auto t =
        ParseTimeString(random.GenerateRandomFutureTimeString(std::chrono::system_clock::now()));
    ASSERT_TRUE(t);
    EXPECT_GE(t->instant, before + 1min);
    EXPECT_LE(t->instant, system_clock::now() + 5min);
}

}  // namespace
}  // namespace kelvox::sim
