// A full file system: writes fail with "no space" instead of killing the
// process, a failed write leaves nothing half done, and what was stored
// before stays readable and findable. Each test runs twice: on a disk of
// 1 MiB that the environment makes up (fault_env.h), and on a tmpfs of 1 MiB
// mounted for the test (skipped where mounting is not permitted), where a
// page of a hole touched through a mapping would kill the process.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "db_fixture.h"
#include "engine/data/collection.h"
#include "engine/data/hashtable.h"
#include "fault_env.h"

namespace kelvox::engine::testing {
namespace {

namespace fs = std::filesystem;

enum class Disk { kMadeUp, kTmpfs };

class NoSpaceTest : public ::testing::TestWithParam<Disk> {
protected:
    static constexpr std::int64_t kDiskBytes = 1 << 20;

    void SetUp() override {
        dir_ = MakeTempDir();
        if (GetParam() == Disk::kMadeUp) {
            faults_.SetSpaceLeft(kDiskBytes);
            return;
        }
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }

    Env& env() { return GetParam() == Disk::kMadeUp ? faults_ : Env::Default(); }

    std::string dir_;
    bool mounted_ = false;
    FaultEnv faults_;
};

std::string DiskName(const ::testing::TestParamInfo<Disk>& info) {
    return info.param == Disk::kMadeUp ? "MadeUp" : "Tmpfs";
}

bool IsNoSpace(const std::string& error) {
    return error.find("no space") != std::string::npos;
}

TEST_P(NoSpaceTest, DataFileInsertFailsAndKeepsWhatIsStored) {
    auto col = data::OpenCollection(dir_ + "/dat_0", env());
    ASSERT_TRUE(col) << col.error();
    const std::string doc(1000, 'd');
    std::vector<int64_t> stored;
    std::string error;
    while (error.empty()) {
        const int64_t used = col->File.Used;
        auto id = col->Insert(doc);
        if (!id) {
            error = id.error();
            EXPECT_EQ(col->File.Used, used);
        } else {
            stored.push_back(*id);
        }
    }
    EXPECT_TRUE(IsNoSpace(error)) << error;
    EXPECT_GT(stored.size(), 100u);
    for (int64_t id : stored) EXPECT_EQ(col->Read(id)->substr(0, doc.size()), doc);
    // A document that fits its room is still rewritten in place.
    ASSERT_TRUE(col->Update(stored.front(), "{}"));
    EXPECT_EQ(col->Read(stored.front())->substr(0, 2), "{}");
}

TEST_P(NoSpaceTest, HashTablePutFailsAndLookupsOfHolesStillWork) {
    auto table = data::OpenHashTable(dir_ + "/ht", env());
    ASSERT_TRUE(table) << table.error();
    std::vector<int64_t> stored;
    std::string error;
    for (int64_t key = 0; error.empty(); key += 7919) {
        auto put = (*table)->Put(key, key + 1);
        if (!put) {
            error = put.error();
            EXPECT_TRUE((*table)->Get(key, 0).empty());
        } else {
            stored.push_back(key);
        }
    }
    EXPECT_TRUE(IsNoSpace(error)) << error;
    for (int64_t key : stored) EXPECT_EQ((*table)->Get(key, 0), std::vector<int64_t>{key + 1});
    // Every head bucket is looked at, most of them in holes of a full file
    // system, where touching the page would kill the process.
    EXPECT_EQ((*table)->CountPartition(0, 1), static_cast<int64_t>(stored.size()));
}

class NoSpaceDBTest : public NoSpaceTest {
protected:
    void SetUp() override {
        NoSpaceTest::SetUp();
        if (IsSkipped()) return;
        WriteText(dir_ + "/number_of_partitions", "1");
        auto db = DB::OpenDB(dir_, {.env = &env()});
        ASSERT_TRUE(db) << db.error();
        db_ = std::move(*db);
        ASSERT_TRUE(db_->Create("licenses"));
        col_ = db_->Use("licenses");
        ASSERT_TRUE(col_->Index(Path{"adamId"}));
    }
    void TearDown() override {
        col_.reset();
        if (db_) (void)db_->Close();
        db_.reset();
        NoSpaceTest::TearDown();
    }

    IdSet Find(std::string_view value) {
        IdSet result;
        auto st =
            EvalQuery(J(fmt::format(R"({{"eq": "{}", "in": ["adamId"]}})", value)), *col_, result);
        EXPECT_TRUE(st) << st.error();
        return result;
    }
    IdSet All() {
        IdSet result;
        EXPECT_TRUE(EvalQuery(J(R"("all")"), *col_, result));
        return result;
    }

    std::unique_ptr<DB> db_;
    std::shared_ptr<Col> col_;
};

// Insertions fail at whichever file runs out of space first (data file, id
// lookup table or index file); none leaves a trace.
TEST_P(NoSpaceDBTest, FailedInsertionsLeaveNothingBehind) {
    std::map<std::int64_t, std::string> stored;
    int failures = 0;
    for (int i = 0; failures < 30; i++) {
        const std::string value = fmt::format("a{:07}", i);
        auto id = col_->Insert(
            J(fmt::format(R"({{"adamId": "{}", "pad": "{}"}})", value, std::string(200, 'p'))));
        if (!id) {
            EXPECT_TRUE(IsNoSpace(id.error())) << id.error();
            EXPECT_TRUE(Find(value).empty()) << value;
            failures++;
        } else {
            stored[*id] = value;
        }
    }
    ASSERT_GT(stored.size(), 5u);
    IdSet ids;
    for (const auto& [id, value] : stored) {
        ids.insert(id);
        EXPECT_EQ(Find(value), IdSet{id}) << value;
        EXPECT_TRUE(col_->Read(id)) << value;
    }
    EXPECT_EQ(All(), ids);
    std::size_t scanned = 0;
    col_->ForEachDoc([&](std::int64_t, std::string_view) { return ++scanned > 0; });
    EXPECT_EQ(scanned, stored.size());
}

// Updates that cannot store their new index entries, or a moved document,
// fail and leave the document as it was.
TEST_P(NoSpaceDBTest, FailedUpdatesKeepTheOldDocument) {
    std::map<std::int64_t, std::string> stored;
    for (int i = 0;; i++) {
        const std::string value = fmt::format("a{:07}", i);
        auto id = col_->Insert(J(fmt::format(R"({{"adamId": "{}"}})", value)));
        if (!id) break;
        stored[*id] = value;
    }
    int failed = 0;
    for (auto& [id, value] : stored) {
        // Same length: rewritten in place; only the new index entry needs space.
        const std::string renamed = "b" + value.substr(1);
        auto st = col_->Update(id, J(fmt::format(R"({{"adamId": "{}"}})", renamed)));
        if (st) {
            value = renamed;
        } else {
            EXPECT_TRUE(IsNoSpace(st.error())) << st.error();
            EXPECT_TRUE(Find(renamed).empty()) << renamed;
            failed++;
        }
        EXPECT_EQ(Find(value), IdSet{id}) << value;
        EXPECT_EQ(TextForm(*col_->Read(id)), "map[adamId:" + value + "]");
    }
    EXPECT_GT(failed, 0);
    // A document too long for its room has to move, and cannot.
    auto& [id, value] = *stored.begin();
    auto moved = col_->Update(
        id, J(fmt::format(R"({{"adamId": "{}", "pad": "{}"}})", value, std::string(100'000, 'p'))));
    ASSERT_FALSE(moved);
    EXPECT_TRUE(IsNoSpace(moved.error())) << moved.error();
    EXPECT_EQ(TextForm(*col_->Read(id)), "map[adamId:" + value + "]");
    EXPECT_EQ(Find(value), IdSet{id});
}

INSTANTIATE_TEST_SUITE_P(Disks, NoSpaceTest, ::testing::Values(Disk::kMadeUp, Disk::kTmpfs),
                         DiskName);
INSTANTIATE_TEST_SUITE_P(Disks, NoSpaceDBTest, ::testing::Values(Disk::kMadeUp, Disk::kTmpfs),
                         DiskName);

}  // namespace
}  // namespace kelvox::engine::testing
