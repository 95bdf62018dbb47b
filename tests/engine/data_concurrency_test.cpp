// Partitions and hash files used from several threads under their locks, the
// way the database uses them: writers exclusive, readers and scans shared,
// syncing exclusive, while the files grow.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "engine/data/partition.h"
#include "engine/data_temp_dir.h"

namespace kelvox::engine::data {
namespace {

class StorageConcurrencyTest : public testing::TempDirTest {};

// Builds the text from the id alone, so the closing checks can rebuild what each writer stored.
std::string docFor(int64_t id) {
    // Large enough documents that the data file grows during the test.
    return "{\"id\":" + std::to_string(id) + ",\"pad\":\"" + std::string(3000, 'p') + "\"}";
}

TEST_F(StorageConcurrencyTest, PartitionUnderItsLock) {
    auto opened = OpenPartition(path("dat_0"), path("id_0"));
    ASSERT_TRUE(opened) << opened.error();
    Partition& part = **opened;
    constexpr int kWriters = 4;
    // 6,000 documents of about 3,000 bytes take some 36 MB with their doubled rooms, more than the
    // first 32 MiB of the data file.
    constexpr int kPerWriter = 1500;
    std::atomic<bool> started[kWriters] = {};
    std::atomic<bool> done{false};
    std::atomic<int> readFailures{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; i++) {
                const int64_t id = int64_t{w} * 1'000'000 + i;
                std::unique_lock lock(part.Lock);
                // A failed assertion returns only from this lambda: the lock is released and the
                // thread ends, but the test goes on to its joins.
                ASSERT_TRUE(part.Insert(id, docFor(id)));
                if (i % 10 == 0) {
                    // About 7,000 bytes exceed the room of about 6,000, so the document moves.
                    // This includes document 0, which the reader keeps looking up.
                    ASSERT_TRUE(part.Update(id, docFor(id) + std::string(4000, ' ')));
                }
                // Set before the lock is released, so a reader that sees true finds the document
                // stored.
                started[w] = true;
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            for (int w = 0; w < kWriters; w++) {
                std::shared_lock lock(part.Lock);
                // The first document of a writer stays readable once stored.
                if (started[w] && !part.Read(int64_t{w} * 1'000'000)) {
                    readFailures++;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    threads.emplace_back([&] {
        while (!done) {
            std::shared_lock lock(part.Lock);
            int64_t seen = 0;
            part.ForEachDoc(0, 4, [&](int64_t, std::string_view doc) {
                seen += doc.empty() ? 0 : 1;
                return true;
            });
            // Writers get in between two passes, so no exact count can be expected here.
            EXPECT_GE(part.ApproxDocCount(), 0);
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {
        while (!done) {
            std::unique_lock lock(part.Lock);
            ASSERT_TRUE(part.Sync());
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The first kWriters threads end by themselves. The others run until done is set, so joining
    // them earlier would hang.
    for (int w = 0; w < kWriters; w++) {
        threads[w].join();
    }
    done = true;
    for (size_t t = kWriters; t < threads.size(); t++) {
        threads[t].join();
    }
    EXPECT_EQ(readFailures, 0);
    int64_t visited = 0;
    EXPECT_TRUE(part.ForEachDoc(0, 1, [&](int64_t, std::string_view) { return ++visited > 0; }));
    // Moved documents must count once, though their old slots were left behind in the file.
    EXPECT_EQ(visited, kWriters * kPerWriter);
    for (int w = 0; w < kWriters; w++) {
        for (int i : {0, kPerWriter - 1}) {
            const int64_t id = int64_t{w} * 1'000'000 + i;
            auto doc = part.Read(id);
            ASSERT_TRUE(doc) << id;
            // Document 0 was rewritten with trailing spaces and the other is padded, so only the
            // beginning is compared.
            EXPECT_EQ(doc->substr(0, docFor(id).size()), docFor(id)) << id;
        }
    }
}

TEST_F(StorageConcurrencyTest, IndexFileUnderItsLock) {
    auto opened = OpenHashTable(path("0"));
    ASSERT_TRUE(opened) << opened.error();
    HashTable& table = **opened;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                // Few keys, so chains grow long and overflow buckets are added.
                const int64_t key = i % 97;
                {
                    std::unique_lock lock(table.Lock);
                    ASSERT_TRUE(table.Put(key, int64_t{t} * kPerThread + i));
                }
                std::shared_lock lock(table.Lock);
                // The lock was released in between, but no thread removes entries, so the key is
                // still there.
                EXPECT_FALSE(table.Get(key, 1).empty());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each thread adds its own range of values, so every Put is a new entry; a lost one would
    // lower the total of 80,000.
    EXPECT_EQ(table.CountPartition(0, 1), kThreads * kPerThread);
}

}  // namespace
}  // namespace kelvox::engine::data
