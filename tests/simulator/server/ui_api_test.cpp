// Reading the event log page by page as the web view and harnesses do: a
// reader that goes on from its cursor while threads log sees every entry
// once, in order; pages back from the newest; filters; a wipe moves the
// first number kept.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "simulator/server/ui_api.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

class LogPagesTest : public test::StoreSuite {
protected:
    EventLogStore& Log() { return Store().EventLog(); }
    void Add(const std::string& type, int n = 1) {
        for (int i = 0; i < n; ++i) {
            LogEntry entry;
            entry.Type = type;
            entry.Date = "2016-10-21T15:11:36-07:00";
            Log().Store(std::move(entry), 100);
        }
    }
    static std::vector<std::int64_t> Ids(const LogPage& page) {
        std::vector<std::int64_t> ids;
        for (const auto& entry : page.entries) ids.push_back(entry.id);
        return ids;
    }
};

TEST_F(LogPagesTest, AReaderFollowingWritersSeesEveryEntryOnceInOrder) {
    Log().Flush();
    const std::int64_t start = Log().Settled();
    constexpr int kThreads = 4, kEach = 500;
    std::atomic<int> writing = kThreads;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            Add("Follow", kEach);
            --writing;
        });
    std::vector<std::int64_t> seen;
    std::int64_t cursor = start;
    for (bool last = false; !last;) {
        last = writing == 0;  // one more read once every writer is done
        if (last) Log().Flush();
        LogPage page = EntriesAfter(Log(), cursor, {}, 50);
        for (const auto& entry : page.entries) seen.push_back(entry.id);
        cursor = page.cursor;
        if (page.more) last = false;
    }
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(seen.size(), std::size_t{kThreads * kEach});
    for (std::size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], start + 1 + static_cast<std::int64_t>(i));
}

TEST_F(LogPagesTest, PagesGoBackFromTheNewestAndFiltersSelect) {
    Add("A", 3);
    Add("B", 2);
    Log().Flush();
    const std::int64_t newest = Log().Settled();
    LogPage first = EntriesBefore(Log(), 0, {}, 2);
    EXPECT_EQ(Ids(first), (std::vector<std::int64_t>{newest, newest - 1}));
    EXPECT_TRUE(first.more);
    LogPage rest = EntriesBefore(Log(), first.cursor, {.type = "A"}, 10);
    EXPECT_EQ(Ids(rest), (std::vector<std::int64_t>{newest - 2, newest - 3, newest - 4}));
    EXPECT_FALSE(rest.more);
    // A scan bound stops a read before its page is full; it goes on from there.
    LogPage bounded = EntriesAfter(Log(), newest - 5, {.type = "B"}, 10, 3);
    EXPECT_EQ(Ids(bounded), std::vector<std::int64_t>{});
    EXPECT_TRUE(bounded.more);
    EXPECT_EQ(Ids(EntriesAfter(Log(), bounded.cursor, {.type = "B"}, 10, 3)),
              (std::vector<std::int64_t>{newest - 1, newest}));
    EXPECT_EQ(Ids(EntriesAfter(Log(), newest - 5, {.text = "B"}, 10)),
              (std::vector<std::int64_t>{newest - 1, newest}));
}

TEST_F(LogPagesTest, AfterAWipeReadsStartAtTheFirstNumberKept) {
    Add("Old", 5);
    Store().Wipe();
    Add("New");
    Log().Flush();
    EXPECT_EQ(Log().FirstKept(), Log().Settled());
    LogPage page = EntriesAfter(Log(), 0, {}, 10, 1);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].Type, "New");
    EXPECT_FALSE(page.more);
}

}  // namespace
}  // namespace kelvox::sim
