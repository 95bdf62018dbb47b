// The timing of schedules: initial delay, one event or one per interval up
// to a maximum, missed ticks, failures that end a periodic run, and stops
// that return at once and are followed by no event. The schedules follow a
// manual clock that only the test moves; each check waits for the event it
// needs, and each event records the clock's time, so an event that came
// early shows as an earlier time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "simulator/scripting/schedule.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono_literals;

const SysTime kScheduleStart = SysTime(std::chrono::seconds(1'800'000'000));

// What the events of a test saw; shared with the detached task.
struct Seen {
    std::mutex mutex;
    std::vector<std::int64_t> counts;  // EventCount() at each event
    std::vector<SysTime> times;        // the clock's time at each event

    std::size_t size() {
        std::lock_guard lock(mutex);
        return counts.size();
    }
};

// Waits (in real time, with a generous limit) for what the schedule's task
// does after the clock moved.
template <typename Predicate>
bool WaitFor(Predicate done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ScheduleTest : public ::testing::Test {
protected:
    ScheduleEvent Recorder(Result<> outcome = {}) {
        return [seen = seen_, outcome, this](const ScheduleRun& run) {
            std::lock_guard lock(seen->mutex);
            seen->counts.push_back(run.EventCount());
            seen->times.push_back(clock_->Now());
            return outcome;
        };
    }
    // Moves the clock and waits until the events number `events`.
    void AdvanceTo(std::chrono::milliseconds since_start, std::size_t events) {
        clock_->Advance(std::chrono::duration_cast<std::chrono::milliseconds>(
            kScheduleStart + since_start - clock_->Now()));
        ASSERT_TRUE(WaitFor([&] { return seen_->size() >= events; })) << since_start.count();
        EXPECT_EQ(seen_->size(), events) << since_start.count();
    }
    std::vector<SysTime> Times() {
        std::lock_guard lock(seen_->mutex);
        return seen_->times;
    }
    std::vector<std::int64_t> Counts() {
        std::lock_guard lock(seen_->mutex);
        return seen_->counts;
    }

    std::shared_ptr<Clock> clock_ = std::make_shared<Clock>(kScheduleStart);
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    Schedule schedule_{clock_};
};

TEST_F(ScheduleTest, PeriodicRunDoesMaxEventsOneIntervalApartAfterTheDelay) {
    schedule_.Start({100ms, 50ms, 3}, Recorder());
    EXPECT_TRUE(schedule_.IsRunning());
    AdvanceTo(149ms, 0);
    AdvanceTo(150ms, 1);  // first tick one interval after the delay
    AdvanceTo(199ms, 1);
    AdvanceTo(200ms, 2);
    AdvanceTo(250ms, 3);
    ASSERT_TRUE(WaitFor([&] { return !schedule_.IsRunning(); }));
    AdvanceTo(1000ms, 3);
    EXPECT_EQ(Counts(), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(Times(), (std::vector<SysTime>{kScheduleStart + 150ms, kScheduleStart + 200ms,
                                             kScheduleStart + 250ms}));
}

TEST_F(ScheduleTest, ProgressShowsEventsDoneTheNextEventAndTheRun) {
    EXPECT_FALSE(schedule_.Progress().running);
    schedule_.Start({100ms, 50ms, 2}, Recorder());
    EXPECT_EQ(schedule_.Progress().next_event, kScheduleStart + 150ms);
    AdvanceTo(150ms, 1);
    ASSERT_TRUE(WaitFor([&] { return schedule_.Progress().next_event == kScheduleStart + 200ms; }));
    EXPECT_EQ(schedule_.Progress().events_done, 1);
    EXPECT_TRUE(schedule_.Progress().running);
    AdvanceTo(200ms, 2);
    ASSERT_TRUE(WaitFor([&] { return !schedule_.Progress().running; }));
    EXPECT_EQ(schedule_.Progress().events_done, 2);
    EXPECT_FALSE(schedule_.Progress().next_event);
    schedule_.Stop();
    EXPECT_EQ(schedule_.Progress().events_done, 0);
}

TEST_F(ScheduleTest, WithoutIntervalOneEventFollowsTheDelay) {
    for (auto interval : {0ms, -1000ms}) {
        seen_ = std::make_shared<Seen>();
        auto begun = clock_->Now();
        schedule_.Start({60ms, interval, 5}, Recorder(std::unexpected("ignored")));
        clock_->Advance(59ms);
        clock_->Advance(1ms);
        ASSERT_TRUE(WaitFor([&] { return !schedule_.IsRunning(); }));
        clock_->Advance(1h);
        EXPECT_EQ(Times(), std::vector<SysTime>{begun + 60ms}) << interval.count();
    }
}

TEST_F(ScheduleTest, WithoutMaximumEventsGoOnUntilStopped) {
    schedule_.Start({0ms, 10ms, 0}, Recorder());
    for (std::size_t i = 1; i <= 8; ++i) AdvanceTo(i * 10ms, i);
    EXPECT_TRUE(schedule_.IsRunning());
    schedule_.Stop();
    EXPECT_FALSE(schedule_.IsRunning());
    AdvanceTo(1000ms, 8);
}

// Ticks missed while an event ran are dropped but one, which is taken at
// once: the first event here takes 45 ms of the clock's time.
TEST_F(ScheduleTest, TicksMissedDuringAnEventAreDroppedButOne) {
    auto record = Recorder();
    schedule_.Start({0ms, 10ms, 0}, [this, record](const ScheduleRun& run) {
        auto done = record(run);
        if (run.EventCount() == 0) clock_->Advance(45ms);
        return done;
    });
    AdvanceTo(10ms, 2);  // the event at 10 ms, and the one taken at once
    AdvanceTo(59ms, 2);
    AdvanceTo(60ms, 3);
    EXPECT_EQ(Counts(), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(Times(), (std::vector<SysTime>{kScheduleStart + 10ms, kScheduleStart + 55ms,
                                             kScheduleStart + 60ms}));
}

TEST_F(ScheduleTest, StopDuringTheDelayAndNoEventFollows) {
    schedule_.Start({150ms, 10ms, 3}, Recorder());
    schedule_.Stop();
    EXPECT_FALSE(schedule_.IsRunning());
    AdvanceTo(1000ms, 0);
}

TEST_F(ScheduleTest, StopDuringAnEventDoesNotWaitForIt) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    schedule_.Start({0ms, 10ms, 0}, [release, calls](const ScheduleRun&) -> Result<> {
        ++*calls;
        while (!*release) std::this_thread::sleep_for(1ms);
        return {};
    });
    clock_->Advance(10ms);
    ASSERT_TRUE(WaitFor([&] { return *calls == 1; }));
    auto stopped = std::async(std::launch::async, [this] { schedule_.Stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for the event";
    *release = true;
    stopped.wait();
    clock_->Advance(1s);
    EXPECT_EQ(*calls, 1);
}

TEST_F(ScheduleTest, FailedEventEndsAPeriodicRunWithTheException) {
    ::testing::internal::CaptureStdout();
    schedule_.Start({0ms, 20ms, 10}, Recorder(std::unexpected("lookup failed")));
    clock_->Advance(20ms);
    bool ended = WaitFor([&] { return !schedule_.IsRunning(); });
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    AdvanceTo(1000ms, 1);
    EXPECT_EQ(out, "Exception: lookup failed");
}

TEST_F(ScheduleTest, EveryStartBeginsANewRunAndALiveRunIsLeftAlone) {
    schedule_.Start({0ms, 20ms, 2}, Recorder());
    schedule_.Start({0ms, 20ms, 2}, Recorder());  // already running
    AdvanceTo(20ms, 1);
    AdvanceTo(40ms, 2);
    ASSERT_TRUE(WaitFor([&] { return !schedule_.IsRunning(); }));
    schedule_.Start({0ms, 20ms, 2}, Recorder());  // finished: again from 0
    AdvanceTo(60ms, 3);
    AdvanceTo(80ms, 4);
    ASSERT_TRUE(WaitFor([&] { return !schedule_.IsRunning(); }));
    EXPECT_EQ(Counts(), (std::vector<std::int64_t>{0, 1, 0, 1}));
}

std::size_t ThreadsOfTheProcess() {
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++threads;
    return threads;
}

// However many schedules a clock has, they take one thread between them,
// and each event comes at its own time.
TEST_F(ScheduleTest, ManySchedulesShareOneThreadAndKeepTheirTimes) {
    constexpr std::size_t kSchedules = 300;
    std::size_t before = ThreadsOfTheProcess();
    std::vector<std::unique_ptr<Schedule>> schedules;
    std::vector<SysTime> expected;
    for (std::size_t i = 0; i < kSchedules; ++i) {
        schedules.push_back(std::make_unique<Schedule>(clock_));
        auto delay = std::chrono::milliseconds(kSchedules - i);
        schedules.back()->Start({delay, 0ms, 1}, Recorder());
        expected.push_back(kScheduleStart + std::chrono::milliseconds(i + 1));
    }
    EXPECT_LE(ThreadsOfTheProcess(), before);  // the fixture's schedule made it
    for (std::size_t i = 1; i <= kSchedules; ++i) AdvanceTo(i * 1ms, i);
    EXPECT_EQ(Times(), expected);
    for (auto& schedule : schedules) EXPECT_FALSE(schedule->IsRunning());
}

TEST(ScheduleSecondsTest, ASecondsValueOfAnyRangeGivesADuration) {
    EXPECT_EQ(ScheduleSeconds(5), 5000ms);
    EXPECT_EQ(ScheduleSeconds(-2), -2000ms);
    EXPECT_GT(ScheduleSeconds(INT64_MAX), std::chrono::hours(24 * 365 * 99));
    EXPECT_LT(ScheduleSeconds(INT64_MIN), std::chrono::milliseconds::zero());
}

}  // namespace
}  // namespace kelvox::sim
