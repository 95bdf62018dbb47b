#include "http/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvox::http {
namespace {

using namespace std::chrono_literals;

// A gate tasks wait at until it opens; counts the tasks waiting.
class Gate {
public:
    void Wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        // Wait, Open and WaitForWaiting share one condition variable, so each change wakes all
        // waiters and the predicates sort out whom it concerns.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns false if fewer than count tasks have arrived after 30 seconds.
    bool WaitForWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(RequestPoolTest, GrowsWhileTasksBlockUpToTheCap) {
    RequestPool pool({.min_threads = 2, .max_threads = 40, .idle_time = 10s, .stall_time = 1ms});
    Gate gate;
    // Every task waits until all of them wait: only as many threads as
    // tasks get them through.
    for (int i = 0; i < 30; ++i) pool.Submit([&] { gate.Wait(); });
    ASSERT_TRUE(gate.WaitForWaiting(30));
    EXPECT_GE(pool.threads(), 30u);
    gate.Open();
}

TEST(RequestPoolTest, QueuesBeyondTheCapAndDropsNothing) {
    RequestPool pool({.min_threads = 1, .max_threads = 3, .idle_time = 10s, .stall_time = 1ms});
    Gate gate;
    std::atomic<int> done = 0;
    for (int i = 0; i < 3; ++i)
        pool.Submit([&] {
            gate.Wait();
            ++done;
        });
    for (int i = 0; i < 50; ++i) pool.Submit([&] { ++done; });
    ASSERT_TRUE(gate.WaitForWaiting(3));
    std::this_thread::sleep_for(20ms);  // the watcher may not add a fourth
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(done, 0);
    gate.Open();
    pool.Stop();  // runs what is queued
    EXPECT_EQ(done, 53);
}

TEST(RequestPoolTest, ShrinksToTheMinimumWhenIdle) {
    RequestPool pool({.min_threads = 1, .max_threads = 10, .idle_time = 50ms, .stall_time = 1ms});
    Gate gate;
    for (int i = 0; i < 6; ++i) pool.Submit([&] { gate.Wait(); });
    ASSERT_TRUE(gate.WaitForWaiting(6));
    gate.Open();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 1u);
    // And serves afterwards.
    std::atomic<bool> ran = false;
    pool.Submit([&] { ran = true; });
    pool.Stop();
    EXPECT_TRUE(ran);
}

TEST(RequestPoolTest, SurvivesThrowingTasks) {
    RequestPool pool({.min_threads = 1, .max_threads = 1, .idle_time = 10s, .stall_time = 1ms});
    std::atomic<int> done = 0;
    pool.Submit([] { throw std::runtime_error("handler failed"); });
    // Not a std::exception, so catching that type alone would miss it. With a single thread, the
    // next task shows that the pool still runs.
    pool.Submit([] { throw 7; });
    pool.Submit([&] { ++done; });
    pool.Stop();
    EXPECT_EQ(done, 1);
    pool.Submit([&] { ++done; });  // dropped after Stop
    EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace kelvox::http
