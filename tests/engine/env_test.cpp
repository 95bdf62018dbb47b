// The database in front of a failing environment (fault_env.h): a full disk
// while documents are stored or a file grows, a table of open files that is
// full while files are opened, and writes that take only part of what they
// are given. Each failure answers an error, and the database opens readable
// afterwards with what was stored before.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "db_fixture.h"
#include "fault_env.h"

namespace kelvox::engine::testing {
namespace {

namespace fs = std::filesystem;

class EnvTest : public DBTest {
protected:
    std::int64_t Partitions() const override { return 1; }
    void SetUp() override {
        env_ = &faults_;
        DBTest::SetUp();
    }

    // Reopens the database on the system's environment (the disk freed, the
    // files closed).
    void ReopenOnTheSystem() {
        env_ = nullptr;
        Reopen();
    }

    // Stores documents {"k": "<n>", "pad": <padding>} until one fails; answers
    // the stored ids by their k and the failure.
    std::pair<std::map<std::string, std::int64_t>, std::string> FillUp(Col& col,
                                                                       std::size_t padding) {
        std::map<std::string, std::int64_t> stored;
        for (int n = 0; n < 100'000; ++n) {
            const std::string k = std::to_string(n);
            json::Object doc;
            doc.set("k", json::Value(k));
            doc.set("pad", json::Value(std::string(padding, 'p')));
            auto id = col.Insert(json::Value(std::move(doc)));
            if (!id) return {stored, id.error()};
            stored[k] = *id;
        }
        return {stored, "(no failure)"};
    }

    // Every stored document reads back and is found by its k, and nothing
    // else is there.
    void ExpectOnly(const std::map<std::string, std::int64_t>& stored) {
        auto col = db_->Use("c");
        ASSERT_TRUE(col);
        IdSet ids;
        for (const auto& [k, id] : stored) {
            ids.insert(id);
            auto doc = col->Read(id);
            ASSERT_TRUE(doc) << doc.error();
            EXPECT_EQ(TextForm(*doc->as_object().find("k")), k);
            EXPECT_EQ(Query(*col, fmt::format(R"({{"eq": "{}", "in": ["k"]}})", k)), IdSet{id});
        }
        EXPECT_EQ(Query(*col, R"("all")"), ids);
    }

    FaultEnv faults_;
};

// A disk that fills up while documents are stored: the allocation of a new
// chunk of a file fails, or the growth of a full file does.
TEST_F(EnvTest, FullDiskFailsTheInsertAndKeepsWhatWasStored) {
    struct Case {
        const char* name;
        std::int64_t spaceLeft;
        std::int64_t growthsLeft;
        std::size_t padding;  // bytes of padding per document
        const char* error;
    };
    const Case cases[] = {
        {"allocation", 2'000'000, FaultEnv::kUnlimited, 1000, "no space left on the file system"},
        // Documents of 4 MiB take 8 MiB slots: the fourth outgrows the first
        // 32 MiB of the data file.
        {"growth", FaultEnv::kUnlimited, 0, 4'000'000, "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_ = &faults_;
        Reopen();
        auto col = MakeCol("c", {"k"});
        faults_.SetSpaceLeft(c.spaceLeft);
        faults_.SetGrowthsLeft(c.growthsLeft);
        auto [stored, error] = FillUp(*col, c.padding);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_GE(stored.size(), 3u);
        faults_.SetSpaceLeft(FaultEnv::kUnlimited);
        faults_.SetGrowthsLeft(FaultEnv::kUnlimited);
        col.reset();
        ReopenOnTheSystem();
        ExpectOnly(stored);
        ASSERT_TRUE(db_->Drop("c"));
    }
}

// A table of open files that is full: opening a database (its partition
// file, or the files of its collections) fails with the system's error, and
// the error of a data file names the limit; with files to spare again, the
// database opens with its documents.
TEST_F(EnvTest, FullTableOfOpenFilesFailsTheOpen) {
    auto col = MakeCol("c", {"k"});
    const std::int64_t id = Insert(*col, R"({"k": "1"})");
    col.reset();
    ASSERT_TRUE(db_->Close());
    db_.reset();
    struct Case {
        const char* name;
        std::string path;
        std::int64_t opensLeft;
        bool namesTheLimit;
    };
    const Case cases[] = {
        // Opens: the partition file, dat_0, id_0, the index file k/0.
        {"new database", root_ + "/new", 0, false},
        {"data file", path_, 1, true},
        {"index file", path_, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        faults_.SetOpensLeft(c.opensLeft);
        auto db = DB::OpenDB(c.path, {.env = &faults_, .clock = &clock_});
        faults_.SetOpensLeft(FaultEnv::kUnlimited);
        ASSERT_FALSE(db);
        EXPECT_NE(db.error().find(std::strerror(EMFILE)), std::string::npos) << db.error();
        EXPECT_EQ(db.error().find("RLIMIT_NOFILE") != std::string::npos, c.namesTheLimit)
            << db.error();
    }
    ReopenOnTheSystem();
    EXPECT_EQ(Query(*db_->Use("c"), R"({"eq": "1", "in": ["k"]})"), IdSet{id});
}

class FourPartitionEnvTest : public EnvTest {
protected:
    std::int64_t Partitions() const override { return 4; }
};

// Too few open files for a new collection or index: the error names the
// limit and nothing is left half made.
TEST_F(FourPartitionEnvTest, FullTableOfOpenFilesLeavesNothingHalfMade) {
    // dat_0, id_0 and dat_1 open, id_1 does not.
    faults_.SetOpensLeft(3);
    auto created = db_->Create("big");
    faults_.SetOpensLeft(FaultEnv::kUnlimited);
    ASSERT_FALSE(created.has_value());
    EXPECT_NE(created.error().find("RLIMIT_NOFILE"), std::string::npos) << created.error();
    EXPECT_FALSE(fs::exists(path_ + "/big"));
    EXPECT_EQ(db_->Use("big"), nullptr);

    ASSERT_TRUE(db_->Create("big").has_value());
    auto big = db_->Use("big");
    Insert(*big, R"({"k": 1})");
    // Index files 0 and 1 of 4 open.
    faults_.SetOpensLeft(2);
    auto indexed = big->Index(Path{"k"});
    faults_.SetOpensLeft(FaultEnv::kUnlimited);
    ASSERT_FALSE(indexed.has_value());
    EXPECT_NE(indexed.error().find("RLIMIT_NOFILE"), std::string::npos) << indexed.error();
    EXPECT_FALSE(fs::exists(path_ + "/big/k"));
    EXPECT_TRUE(big->AllIndexes().empty());
}

// Writes that take only part of what they are given: copying the database
// goes on until each file is whole; writes that take nothing are reported.
TEST_F(EnvTest, ShortWritesAreCompletedOrReported) {
    auto col = MakeCol("c", {"k"});
    for (int n = 0; n < 100; ++n) Insert(*col, fmt::format(R"({{"k": {}}})", n));
    const std::string source = path_ + "/c/dat_0";
    faults_.SetWriteLimit(4096 + 17);
    ASSERT_TRUE(db_->Dump(root_ + "/whole"));
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes(root_ + "/whole/c/dat_0"), bytes(source));
    EXPECT_EQ(bytes(root_ + "/whole/number_of_partitions"), "1");

    faults_.SetWriteLimit(0);
    auto stuck = db_->Dump(root_ + "/stuck");
    faults_.SetWriteLimit(FaultEnv::kUnlimited);
    ASSERT_FALSE(stuck);
    EXPECT_NE(stuck.error().find("write " + root_ + "/stuck/"), std::string::npos) << stuck.error();
}

}  // namespace
}  // namespace kelvox::engine::testing
