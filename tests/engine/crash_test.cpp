// A writer killed with SIGKILL in the middle of its work loses nothing whose
// insert had returned: the files are shared mappings, so the page cache holds
// every write, and the next open recovers the used sizes. Documents and
// their index entries agree again after the next open, wherever the kill
// fell.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "db_fixture.h"

namespace kelvox::engine::testing {
namespace {

// Child: inserts documents until killed, reporting each returned id.
[[noreturn]] void WriteUntilKilled(const std::string& path, int out) {
    auto db = DB::OpenDB(path);
    if (!db) _exit(2);
    auto col = (*db)->Use("c");
    if (!col) _exit(3);
    const std::string pad(6000, 'p');
    for (std::int64_t i = 0;; ++i) {
        auto id = col->Insert(J(fmt::format(R"({{"k": {}, "pad": "{}"}})", i, pad)));
        if (!id) _exit(4);
        std::int64_t record[2] = {*id, i};
        if (::write(out, record, sizeof record) != sizeof record) _exit(5);
        // Every 50 documents one update moves a document and the index changes.
        if (i % 50 == 49) {
            auto st = col->Update(*id, J(fmt::format(R"({{"k": {}, "pad": "{}{}"}})", i, pad, pad)));
            if (!st) _exit(6);
        }
        // Scratch documents change their indexed value in place, or go, so
        // that the kill also lands between a document and its index entries.
        auto scratch = col->Insert(J(R"({"scratch": 0})"));
        if (!scratch) _exit(7);
        if (!col->Update(*scratch, J(fmt::format(R"({{"scratch": {}}})", i)))) _exit(8);
        if (i % 2 == 0 && !col->Delete(*scratch)) _exit(9);
    }
}

// Every index holds exactly the entries of the documents a scan finds.
void ExpectIndexesFollowDocuments(Col& col) {
    for (const char* field : {"k", "scratch"}) {
        IdSet scanned, indexed;
        col.ForEachDoc([&](std::int64_t id, std::string_view bytes) {
            auto doc = json::Parse(bytes);
            if (doc && doc->as_object().find(field)) scanned.insert(id);
            return true;
        });
        ASSERT_TRUE(EvalQuery(J(fmt::format(R"({{"has": ["{}"]}})", field)), col, indexed).has_value());
        EXPECT_EQ(indexed, scanned) << field;
        for (std::int64_t id : scanned) {
            auto doc = col.Read(id);
            ASSERT_TRUE(doc.has_value());
            IdSet found;
            const json::Value& value = *doc->as_object().find(field);
            ASSERT_TRUE(EvalQuery(J(fmt::format(R"({{"eq": {}, "in": ["{}"]}})", json::Write(value), field)),
                                  col, found)
                            .has_value());
            EXPECT_TRUE(found.contains(id)) << field << " of " << id;
        }
    }
}

TEST(CrashTest, KilledWriterLosesNoReturnedInsert) {
    const std::string root = MakeTempDir();
    const std::string path = root + "/db";
    std::filesystem::create_directories(path);
    WriteText(path + "/number_of_partitions", "2");
    {
        auto db = DB::OpenDB(path);
        ASSERT_TRUE(db.has_value()) << db.error();
        ASSERT_TRUE((*db)->Create("c").has_value());
        ASSERT_TRUE((*db)->Use("c")->Index(Path{"k"}).has_value());
        ASSERT_TRUE((*db)->Use("c")->Index(Path{"scratch"}).has_value());
        ASSERT_TRUE((*db)->Close().has_value());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        WriteUntilKilled(path, fds[1]);
    }
    ::close(fds[1]);
    // Let the child pass a growth step of its data files (32 MiB each at
    // about 12 KiB per document and 2 partitions), then kill it mid-work.
    std::vector<std::pair<std::int64_t, std::int64_t>> returned;
    std::int64_t record[2];
    while (returned.size() < 6500 && ::read(fds[0], record, sizeof record) == sizeof record)
        returned.emplace_back(record[0], record[1]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], record, sizeof record) == sizeof record) returned.emplace_back(record[0], record[1]);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << WEXITSTATUS(status);
    ASSERT_GE(returned.size(), 6500u);

    auto db = DB::OpenDB(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto col = (*db)->Use("c");
    ASSERT_TRUE(col);
    std::size_t missing = 0, unindexed = 0;
    for (const auto& [id, k] : returned) {
        auto doc = col->Read(id);
        if (!doc || doc->as_object().find("k")->as_number() != static_cast<double>(k)) {
            ++missing;
            continue;
        }
        IdSet found;
        ASSERT_TRUE(EvalQuery(J(fmt::format(R"({{"eq": {}, "in": ["k"]}})", k)), *col, found).has_value());
        if (!found.contains(id)) ++unindexed;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(unindexed, 0u);
    ExpectIndexesFollowDocuments(*col);
    // The reopened database goes on working.
    auto id = col->Insert(J(R"({"k": -1})"));
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(col->Read(*id).has_value());
    col.reset();
    EXPECT_TRUE((*db)->Close().has_value());
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kelvox::engine::testing
