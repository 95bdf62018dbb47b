// Damaged files of a closed database: reopening and working on it never
// crashes; what is intact stays readable.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "db_fixture.h"

namespace kelvox::engine::testing {
namespace {

namespace fs = std::filesystem;

class DBDamageTest : public DBTest {
protected:
    std::int64_t Partitions() const override { return 2; }

    void SetUp() override {
        DBTest::SetUp();
        auto col = MakeCol("c", {"k", "g"});
        for (int i = 0; i < 300; ++i)
            ids_.push_back(
                Insert(*col, fmt::format(R"({{"k": "v{}", "g": {}, "n": "{}"}})", i, i % 3, i)));
        ASSERT_TRUE(db_->Close().has_value());
        db_.reset();
    }

    // Overwrites bytes of a file of the closed database.
    void Scribble(const std::string& file, std::int64_t offset, std::string_view bytes) {
        int fd = ::open((path_ + "/c/" + file).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    void RandomGarbage(const std::string& file, std::int64_t from, std::int64_t to, int count,
                       unsigned seed) {
        // The fixed seed repeats the same damage in every run. A write starts before `to` but may
        // be 64 bytes long, so it can end up to 63 bytes past it.
        std::mt19937_64 rng(seed);
        for (int i = 0; i < count; ++i) {
            std::string junk(1 + rng() % 64, '\0');
            for (auto& c : junk) c = static_cast<char>(rng());
            Scribble(file, from + static_cast<std::int64_t>(rng() % (to - from)), junk);
        }
    }

    // Opens the damaged database and runs every kind of operation on it;
    // returns how many of the original documents still read back intact.
    int ReopenAndExercise() {
        auto db = DB::OpenDB(path_);
        EXPECT_TRUE(db.has_value()) << db.error();
        // -1 is below any real count, so the callers' comparisons fail as well.
        if (!db) return -1;
        db_ = std::move(*db);
        auto col = db_->Use("c");
        EXPECT_TRUE(col);
        int intact = 0;
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            auto doc = col->Read(ids_[i]);
            if (doc && TextForm(*doc) == fmt::format("map[g:{} k:v{} n:{}]", i % 3, i, i)) ++intact;
        }
        // Results and errors are ignored here: a damaged index may answer anything, but the call
        // has to return.
        for (const char* q : {R"("all")", R"({"has": ["k"]})", R"({"eq": "v7", "in": ["k"]})",
                              R"({"int-from": 0, "int-to": 2, "in": ["g"]})",
                              R"({"int-from": 0, "int-to": 1e18, "in": ["g"]})",
                              R"(["all", {"c": [{"eq": 1, "in": ["g"]}]}])"}) {
            IdSet result;
            (void)EvalQuery(J(q), *col, result);
        }
        col->ForEachDoc([](std::int64_t, std::string_view) { return true; });
        (void)col->ApproxDocCount();
        for (std::int64_t id : ids_) {
            (void)col->Update(id, J(R"({"k": "new", "g": 5})"));
            if (id % 3 == 0) (void)col->Delete(id);
        }
        // New documents work normally.
        auto id = col->Insert(J(R"({"k": "after", "g": 1})"));
        EXPECT_TRUE(id.has_value());
        if (id) {
            EXPECT_TRUE(col->Read(*id).has_value());
            EXPECT_TRUE(Query(*col, R"({"eq": "after", "in": ["k"]})").contains(*id));
        }
        EXPECT_TRUE(db_->Sync().has_value());
        EXPECT_TRUE(db_->Scrub("c").has_value());
        // The count was taken before the updates and deletes above, so it reflects the damage
        // alone.
        return intact;
    }

    std::vector<std::int64_t> ids_;
};

TEST_F(DBDamageTest, Undamaged) {
    EXPECT_EQ(ReopenAndExercise(), 300);
}

TEST_F(DBDamageTest, GarbageInDataFiles) {
    RandomGarbage("dat_0", 0, 40'000, 200, 1);
    RandomGarbage("dat_1", 0, 33'554'432, 200, 2);
    int intact = ReopenAndExercise();
    EXPECT_GE(intact, 0);
    EXPECT_LT(intact, 300);
}

TEST_F(DBDamageTest, GarbageInLookupAndIndexFiles) {
    RandomGarbage("id_0", 0, 33'554'432, 2000, 3);
    RandomGarbage("id_1", 0, 100'000, 500, 4);
    RandomGarbage("k/0", 0, 33'554'432, 2000, 5);
    RandomGarbage("g/1", 0, 33'554'432, 2000, 6);
    EXPECT_GE(ReopenAndExercise(), 0);
}

TEST_F(DBDamageTest, ChainPointingBackwards) {
    // The next field of every head bucket points at bucket 5 (zig-zag 10),
    // or far beyond the file.
    int lookup = ::open((path_ + "/c/id_0").c_str(), O_WRONLY);
    int index = ::open((path_ + "/c/k/1").c_str(), O_WRONLY);
    ASSERT_GE(lookup, 0);
    ASSERT_GE(index, 0);
    for (std::int64_t head = 0; head < 65'536; head += 1) {
        // Bucket 5 is itself one of the heads and odd, so its next field points at itself, and a
        // walk along the chain meets a loop.
        std::string_view next = head % 2 ? "\x0a" : "\xfe\xff\xff\xff\x0f";
        ASSERT_GT(::pwrite(lookup, next.data(), next.size(), head * 346), 0);
        ASSERT_EQ(::pwrite(index, "\x0a", 1, head * 346), 1);
    }
    ::close(lookup);
    ::close(index);
    EXPECT_GT(ReopenAndExercise(), 0);
}

TEST_F(DBDamageTest, TruncatedAndMissingFiles) {
    fs::resize_file(path_ + "/c/dat_0", 100);
    fs::resize_file(path_ + "/c/id_1", 1000);
    fs::remove(path_ + "/c/k/0");
    fs::resize_file(path_ + "/c/g/0", 0);
    EXPECT_GE(ReopenAndExercise(), 0);
}

TEST_F(DBDamageTest, AllOnesDataFile) {
    Scribble("dat_1", 0, std::string(1 << 20, '\xff'));
    EXPECT_GE(ReopenAndExercise(), 0);
}

TEST_F(DBDamageTest, SlotHeadersClaimingHugeRooms) {
    // Every slot of partition 0 claims the largest possible room.
    for (std::int64_t off = 0; off < 60'000; off += 97)
        Scribble("dat_0", off, "\x01\xff\xff\xff\xff\x0f");
    EXPECT_GE(ReopenAndExercise(), 0);
}

// A missing index file does not stop the open in TruncatedAndMissingFiles, but a directory in its
// place must. db_ stays empty, so TearDown has nothing to close.
TEST_F(DBDamageTest, UnreadableIndexDirectoryFailsOpen) {
    fs::remove(path_ + "/c/k/1");
    fs::create_directories(path_ + "/c/k/1");
    auto db = DB::OpenDB(path_);
    EXPECT_FALSE(db.has_value());
}

}  // namespace
}  // namespace kelvox::engine::testing
