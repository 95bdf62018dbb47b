#include "simulator/store/event_log_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvox::sim {
namespace {

LogEntry Numbered(int n) {
    LogEntry entry;
    entry.Type = std::to_string(n);
    return entry;
}

// The types of the entries stored so far, in the order they were stored.
struct Stored {
    std::mutex mutex;
    std::vector<std::string> types;
    LogQueue::Store Sink() {
        return [this](LogEntry entry) {
            std::lock_guard lock(mutex);
            types.push_back(entry.Type);
        };
    }
    std::vector<std::string> Types() {
        std::lock_guard lock(mutex);
        return types;
    }
};

std::vector<std::string> Expected(int first, int count) {
    std::vector<std::string> types;
    for (int i = first; i < first + count; ++i) types.push_back(std::to_string(i));
    return types;
}

TEST(LogQueueTest, FlushReturnsOnceEveryEarlierEntryIsStoredInOrder) {
    Stored stored;
    LogQueue queue(stored.Sink());
    queue.Flush();  // nothing added yet
    for (int i = 0; i < 2500; ++i) queue.Add(Numbered(i), 100);
    queue.Flush();
    EXPECT_EQ(stored.Types(), Expected(0, 2500));
}

TEST(LogQueueTest, EntriesOfManyThreadsKeepEachThreadsOrder) {
    Stored stored;
    LogQueue queue(stored.Sink());
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < kEach; ++i) queue.Add(Numbered(t * kEach + i), 100);
        });
    for (auto& thread : threads) thread.join();
    queue.Flush();
    auto types = stored.Types();
    ASSERT_EQ(types.size(), std::size_t{kThreads * kEach});
    std::vector<int> last(kThreads, -1);
    for (const auto& type : types) {
        int n = std::stoi(type);
        EXPECT_GT(n % kEach, last[n / kEach]) << "thread " << n / kEach << " out of order";
        last[n / kEach] = n % kEach;
    }
}

TEST(LogQueueTest, DestructionStoresWhatWaits) {
    Stored stored;
    {
        LogQueue queue(stored.Sink());
        for (int i = 0; i < 100; ++i) queue.Add(Numbered(i), 100);
    }
    EXPECT_EQ(stored.Types(), Expected(0, 100));
}

// A store that stalls: adding holds back once kMaxWaiting entries, or
// entries of kMaxWaitingBytes, wait (besides the batch being stored),
// instead of the queue growing, and goes on when the store does.
struct Backlog {
    const char* name;
    std::size_t size;  // of each entry's printed text
    int entries;
    int most_added_while_stalled;
};

class LogQueueBacklogTest : public ::testing::TestWithParam<Backlog> {};

TEST_P(LogQueueBacklogTest, AddingWaitsWhileTheQueueIsFull) {
    const Backlog& c = GetParam();
    std::mutex gate_mutex;
    std::condition_variable gate_opened;
    bool open = false;
    std::atomic<int> stored{0};
    LogQueue queue([&](LogEntry) {
        std::unique_lock lock(gate_mutex);
        gate_opened.wait(lock, [&] { return open; });
        ++stored;
    });
    std::atomic<int> added{0};
    std::thread adder([&] {
        for (int i = 0; i < c.entries; ++i) {
            queue.Add(Numbered(i), c.size);
            ++added;
        }
    });
    // At least the first entry and a queue's worth go in; then nothing more.
    while (added < c.most_added_while_stalled / 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(added.load(), c.most_added_while_stalled);
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_opened.notify_all();
    adder.join();
    queue.Flush();
    EXPECT_EQ(stored.load(), c.entries);
}

constexpr int kMax = static_cast<int>(LogQueue::kMaxWaiting);

// An entry larger than the limit of bytes waits alone.
INSTANTIATE_TEST_SUITE_P(
    Limits, LogQueueBacklogTest,
    ::testing::Values(Backlog{"ManySmallEntries", 100, 3 * kMax, 2 * kMax},
                      Backlog{"FewLargeEntries", LogQueue::kMaxWaitingBytes / 2 + 1, 6, 2},
                      Backlog{"EntriesOverTheLimit", 2 * LogQueue::kMaxWaitingBytes, 6, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvox::sim
