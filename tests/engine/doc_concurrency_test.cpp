// Parallel inserts, updates, deletes, reads, queries and syncs on one
// collection. Meant to be run under ThreadSanitizer as well.
#include <atomic>
#include <mutex>
#include <thread>

#include "db_fixture.h"

namespace kelvox::engine::testing {
namespace {

// Runs many threads against one collection of a three-partition database and checks the exact
// final state once they have joined. In ParallelWorkload the roles are split so that the outcome
// can be predicted: inserters use keys of their own, updaters never change k of the prepared
// documents, and one thread deletes whatever it inserts. Readers and queries can therefore check k
// at any moment. IndexWhileWriting adds and removes an index while another thread keeps inserting.
class ConcurrencyTest : public DBTest {
protected:
    std::int64_t Partitions() const override { return 3; }
};

TEST_F(ConcurrencyTest, ParallelWorkload) {
    auto col = MakeCol("c", {"k", "g"});
    constexpr int kPre = 40, kInserters = 3, kPerInserter = 60, kRounds = 60;
    std::vector<std::int64_t> pre;
    for (int i = 0; i < kPre; ++i)
        pre.push_back(Insert(*col, fmt::format(R"({{"k": "pre-{}", "g": {}, "v": 0}})", i, i % 5)));

    std::atomic<bool> failed{false};
    auto check = [&](bool ok, const std::string& what) {
        if (!ok && !failed.exchange(true)) ADD_FAILURE() << what;
    };
    std::vector<std::vector<std::int64_t>> inserted(kInserters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kInserters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerInserter; ++i) {
                auto id = col->Insert(
                    J(fmt::format(R"({{"k": "t{}-{}", "g": {}, "v": 1}})", t, i, i % 5)));
                check(id.has_value(), "insert");
                if (id) inserted[t].push_back(*id);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                int i = (r * 7 + t) % kPre;
                auto st = col->Update(
                    pre[i], J(fmt::format(R"({{"k": "pre-{}", "g": {}, "v": {}}})", i, r % 5, r)));
                // Two updaters may meet on one document; the loser is told so.
                check(st.has_value() || st.error().find("locked for update") != std::string::npos,
                      "update: " + (st ? std::string() : st.error()));
            }
        });
    threads.emplace_back([&] {  // inserts and deletes its own documents
        for (int r = 0; r < kRounds; ++r) {
            auto id = col->Insert(J(R"({"k": "temp", "g": 9})"));
            check(id.has_value(), "temp insert");
            if (id) check(col->Delete(*id).has_value(), "delete");
        }
    });
    threads.emplace_back([&] {  // readers
        for (int r = 0; r < kRounds * 2; ++r) {
            auto doc = col->Read(pre[r % kPre]);
            check(doc.has_value() &&
                      doc->as_object().find("k")->as_string() == fmt::format("pre-{}", r % kPre),
                  "read");
        }
    });
    threads.emplace_back([&] {  // queries
        for (int r = 0; r < kRounds; ++r) {
            int i = r % kPre;
            IdSet ids;
            auto st = EvalQuery(J(fmt::format(R"({{"eq": "pre-{}", "in": ["k"]}})", i)), *col, ids);
            check(st.has_value() && ids == IdSet{pre[i]}, "lookup of an unchanged member");
            for (const char* q : {R"("all")", R"({"has": ["g"], "limit": 50})",
                                  R"({"int-from": 0, "int-to": 4, "in": ["g"]})",
                                  R"(["all", {"c": [{"eq": "temp", "in": ["k"]}]}])"}) {
                IdSet any;
                check(EvalQuery(J(q), *col, any).has_value(), q);
            }
        }
    });
    threads.emplace_back([&] {  // syncs, as the background task does
        for (int r = 0; r < 8; ++r) {
            check(db_->Sync().has_value(), "sync");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto& th : threads) th.join();

    IdSet expected(pre.begin(), pre.end());
    for (int t = 0; t < kInserters; ++t) {
        ASSERT_EQ(inserted[t].size(), static_cast<std::size_t>(kPerInserter));
        for (int i = 0; i < kPerInserter; ++i) {
            std::int64_t id = inserted[t][i];
            expected.insert(id);
            EXPECT_EQ(Query(*col, fmt::format(R"({{"eq": "t{}-{}", "in": ["k"]}})", t, i)),
                      IdSet{id});
        }
    }
    EXPECT_EQ(Query(*col, R"("all")"), expected);
    EXPECT_TRUE(Query(*col, R"({"eq": "temp", "in": ["k"]})").empty());
    EXPECT_EQ(Query(*col, R"({"has": ["g"]})"), expected);
    // Every document is indexed under its current "g" only.
    IdSet byG;
    for (int g = 0; g < 5; ++g) {
        for (std::int64_t id : Query(*col, fmt::format(R"({{"eq": {}, "in": ["g"]}})", g))) {
            EXPECT_EQ(col->Read(id)->as_object().find("g")->as_number(), g);
            EXPECT_TRUE(byG.insert(id).second);
        }
    }
    EXPECT_EQ(byG, expected);
}

// Index changes (exclusive schema lock) interleaved with document work.
TEST_F(ConcurrencyTest, IndexWhileWriting) {
    auto col = MakeCol("c", {"k"});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            auto id = col->Insert(J(R"({"k": 1, "j": 2})"));
            ASSERT_TRUE(id.has_value());
        }
    });
    for (int r = 0; r < 5; ++r) {
        ASSERT_TRUE(col->Index(Path{"j"}).has_value());
        ASSERT_TRUE(col->Unindex(Path{"j"}).has_value());
    }
    // The writer is still running: documents stored before this call must be indexed by it, later
    // ones by their own insert. The last check requires both kinds to be found.
    ASSERT_TRUE(col->Index(Path{"j"}).has_value());
    stop = true;
    writer.join();
    EXPECT_EQ(Query(*col, R"({"eq": 2, "in": ["j"]})"), Query(*col, R"("all")"));
}

}  // namespace
}  // namespace kelvox::engine::testing
