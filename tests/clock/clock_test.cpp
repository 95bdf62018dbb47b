#include "clock/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kelvox {
namespace {

using namespace std::chrono_literals;

const SysTime kStart = SysTime{} + std::chrono::seconds(1'800'000'000);

TEST(ClockTest, ManualClockMovesOnlyWhenAdvanced) {
    Clock clock(kStart);
    EXPECT_TRUE(clock.IsManual());
    EXPECT_EQ(clock.Now(), kStart);
    clock.Advance(1500ms);
    clock.Advance(-5s);  // never backwards
    EXPECT_EQ(clock.Now(), kStart + 1500ms);
    // Whole seconds are cut, not rounded: 1.5 s past the start counts as 1.
    EXPECT_EQ(clock.NowSeconds(), 1'800'000'001);
    EXPECT_EQ(clock.Offset(), 1500ms);
}

TEST(ClockTest, SystemClockCarriesItsOffset) {
    Clock clock;
    EXPECT_FALSE(clock.IsManual());
    clock.Advance(std::chrono::hours(24 * 15));
    auto ahead = clock.Now() - std::chrono::system_clock::now();
    EXPECT_GE(ahead, std::chrono::hours(24 * 15) - 1s);
    EXPECT_LE(ahead, std::chrono::hours(24 * 15) + 1s);
}

TEST(ClockTest, AdvancingPastADeadlineWakesItsWaiter) {
    Clock clock(kStart);
    std::atomic<bool> cancelled{false};
    auto reached =
        std::async(std::launch::async, [&] { return clock.WaitUntil(kStart + 10s, cancelled); });
    clock.Advance(9s);
    EXPECT_EQ(reached.wait_for(50ms), std::future_status::timeout);
    clock.Advance(1s);
    EXPECT_TRUE(reached.get());
}

TEST(ClockTest, CancelledWaitEndsFalse) {
    Clock clock(kStart);
    std::atomic<bool> cancelled{false};
    auto reached = std::async(std::launch::async,
                              [&] { return clock.WaitFor(std::chrono::hours(1), cancelled); });
    // The flag is set before the wake-up so that the woken waiter finds it set.
    cancelled = true;
    clock.Wake();
    EXPECT_FALSE(reached.get());
}

TEST(ClockTest, SystemClockWaitEndsAtItsDeadline) {
    Clock clock;
    std::atomic<bool> cancelled{false};
    SysTime deadline = clock.Now() + 20ms;
    EXPECT_TRUE(clock.WaitUntil(deadline, cancelled));
    EXPECT_GE(clock.Now(), deadline);
    EXPECT_TRUE(clock.WaitUntil(clock.Now() - 1s, cancelled));  // already passed
}

}  // namespace
}  // namespace kelvox
