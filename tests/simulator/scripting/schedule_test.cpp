// The timing of schedules: initial delay, one event or one per interval up
// to a maximum, failures that end a periodic run, and stops that return at
// once and are followed by no event. Millisecond timings; every check waits
// for what it needs, and absence is checked over a few intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "simulator/scripting/schedule.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the events of a test saw; shared with the detached task.
struct Seen {
    std::mutex mutex;
    std::vector<std::int64_t> counts;  // EventCount() at each event
    std::vector<Clock::time_point> times;

    std::size_t size() {
        std::lock_guard lock(mutex);
        return counts.size();
    }
};

ScheduleEvent Recorder(std::shared_ptr<Seen> seen, Result<> outcome = {}) {
    return [seen, outcome](const ScheduleRun& run) {
        std::lock_guard lock(seen->mutex);
        seen->counts.push_back(run.EventCount());
        seen->times.push_back(Clock::now());
        return outcome;
    };
}

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ScheduleTest, PeriodicRunDoesMaxEventsOneIntervalApartAfterTheDelay) {
    auto seen = std::make_shared<Seen>();
    Schedule schedule;
    auto start = Clock::now();
    schedule.Start({100ms, 50ms, 3}, Recorder(seen));
    EXPECT_TRUE(schedule.IsRunning());
    ASSERT_TRUE(WaitFor([&] { return !schedule.IsRunning(); }));
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->counts, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_GE(seen->times[0] - start, 150ms) << "first tick one interval after the delay";
    EXPECT_GE(seen->times[2] - seen->times[0], 90ms);
}

TEST(ScheduleTest, WithoutIntervalOneEventFollowsTheDelay) {
    for (auto interval : {0ms, -1000ms}) {
        auto seen = std::make_shared<Seen>();
        Schedule schedule;
        auto start = Clock::now();
        schedule.Start({60ms, interval, 5}, Recorder(seen, std::unexpected("ignored")));
        ASSERT_TRUE(WaitFor([&] { return !schedule.IsRunning(); }));
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(seen->mutex);
        ASSERT_EQ(seen->counts.size(), 1u);
        EXPECT_GE(seen->times[0] - start, 60ms);
    }
}

TEST(ScheduleTest, WithoutMaximumEventsGoOnUntilStopped) {
    auto seen = std::make_shared<Seen>();
    Schedule schedule;
    schedule.Start({0ms, 10ms, 0}, Recorder(seen));
    ASSERT_TRUE(WaitFor([&] { return seen->size() >= 8; }));
    EXPECT_TRUE(schedule.IsRunning());
    schedule.Stop();
    EXPECT_FALSE(schedule.IsRunning());
    std::size_t after_stop = seen->size();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(seen->size(), after_stop + 1) << "at most the event already under way";
}

TEST(ScheduleTest, StopDuringTheDelayReturnsAtOnceAndNoEventFollows) {
    auto seen = std::make_shared<Seen>();
    Schedule schedule;
    schedule.Start({150ms, 10ms, 3}, Recorder(seen));
    auto before = Clock::now();
    schedule.Stop();
    EXPECT_LT(Clock::now() - before, 100ms);
    EXPECT_FALSE(schedule.IsRunning());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen->size(), 0u);
}

TEST(ScheduleTest, StopDuringAnEventDoesNotWaitForIt) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    Schedule schedule;
    schedule.Start({0ms, 10ms, 0}, [release, calls](const ScheduleRun&) -> Result<> {
        ++*calls;
        while (!*release) std::this_thread::sleep_for(1ms);
        return {};
    });
    ASSERT_TRUE(WaitFor([&] { return *calls == 1; }));
    auto before = Clock::now();
    schedule.Stop();
    EXPECT_LT(Clock::now() - before, 100ms);
    *release = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*calls, 1);
}

TEST(ScheduleTest, FailedEventEndsAPeriodicRunWithTheException) {
    auto seen = std::make_shared<Seen>();
    Schedule schedule;
    ::testing::internal::CaptureStdout();
    schedule.Start({0ms, 20ms, 10}, Recorder(seen, std::unexpected("lookup failed")));
    bool ended = WaitFor([&] { return !schedule.IsRunning(); });
    std::this_thread::sleep_for(100ms);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_EQ(out, "Exception: lookup failed");
}

TEST(ScheduleTest, EveryStartBeginsANewRunAndALiveRunIsLeftAlone) {
    auto seen = std::make_shared<Seen>();
    Schedule schedule;
    schedule.Start({0ms, 20ms, 2}, Recorder(seen));
    schedule.Start({0ms, 20ms, 2}, Recorder(seen));  // already running
    ASSERT_TRUE(WaitFor([&] { return !schedule.IsRunning(); }));
    schedule.Start({0ms, 20ms, 2}, Recorder(seen));  // finished: again from 0
    ASSERT_TRUE(WaitFor([&] { return seen->size() == 4 && !schedule.IsRunning(); }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->counts, (std::vector<std::int64_t>{0, 1, 0, 1}));
}

TEST(ScheduleTest, ASecondsValueOfAnyRangeGivesADuration) {
    EXPECT_EQ(ScheduleSeconds(5), 5000ms);
    EXPECT_EQ(ScheduleSeconds(-2), -2000ms);
    EXPECT_GT(ScheduleSeconds(INT64_MAX), std::chrono::hours(24 * 365 * 99));
    EXPECT_LT(ScheduleSeconds(INT64_MIN), std::chrono::milliseconds::zero());
}

}  // namespace
}  // namespace kelvox::sim
