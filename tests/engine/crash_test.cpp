// A writer killed with SIGKILL in the middle of its work loses nothing whose
// insert had returned: the files are shared mappings, so the page cache holds
// every write, and the next open recovers the used sizes. Documents and
// their index entries agree again after the next open, wherever the kill
// fell.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "engine/data/collection.h"
#include "engine/data/redo.h"

namespace kelvox::engine::testing {
namespace {

// The pad of the large document rewritten: about 2 MiB, a copy that takes a
// while.
constexpr std::size_t kLargeDocument = 2'000'000;

// Version `parity` of the large document: its pad all of one letter.
json::Value LargeVersion(std::int64_t parity) {
    return J(fmt::format(R"({{"v": {}, "pad": "{}"}})", parity,
                         std::string(kLargeDocument, parity ? 'b' : 'a')));
}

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
            auto st =
                col->Update(*id, J(fmt::format(R"({{"k": {}, "pad": "{}{}"}})", i, pad, pad)));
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
        ASSERT_TRUE(
            EvalQuery(J(fmt::format(R"({{"has": ["{}"]}})", field)), col, indexed).has_value());
        EXPECT_EQ(indexed, scanned) << field;
        for (std::int64_t id : scanned) {
            auto doc = col.Read(id);
            ASSERT_TRUE(doc.has_value());
            IdSet found;
            const json::Value& value = *doc->as_object().find(field);
            ASSERT_TRUE(EvalQuery(J(fmt::format(R"({{"eq": {}, "in": ["{}"]}})", json::Write(value),
                                                field)),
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
    while (::read(fds[0], record, sizeof record) == sizeof record)
        returned.emplace_back(record[0], record[1]);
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
        ASSERT_TRUE(
            EvalQuery(J(fmt::format(R"({{"eq": {}, "in": ["k"]}})", k)), *col, found).has_value());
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

// Child: rewrites one large document again and again, alternating two
// versions of the same length (each fits the room of the one before) made
// once, reporting each rewrite that returned.
[[noreturn]] void RewriteUntilKilled(const std::string& path, std::int64_t id, std::int64_t first,
                                     int out) {
    auto db = DB::OpenDB(path);
    if (!db) _exit(2);
    auto col = (*db)->Use("c");
    if (!col) _exit(3);
    const json::Value versions[2] = {LargeVersion(0), LargeVersion(1)};
    for (std::int64_t v = first;; ++v) {
        if (!col->Update(id, versions[v % 2])) _exit(4);
        if (::write(out, &v, sizeof v) != sizeof v) _exit(5);
    }
}

// A process killed in the middle of rewriting a large document leaves the
// version before or the one it was writing, never a mixture of the two,
// wherever the kill fell: the kills sweep the time of one rewrite.
TEST(CrashTest, KilledRewriteOfALargeDocumentLeavesOneWholeVersion) {
    constexpr int kRounds = 40;
    const std::string root = MakeTempDir();
    const std::string path = root + "/db";
    std::filesystem::create_directories(path);
    WriteText(path + "/number_of_partitions", "1");
    std::int64_t id = 0;
    {
        auto db = DB::OpenDB(path);
        ASSERT_TRUE(db.has_value()) << db.error();
        ASSERT_TRUE((*db)->Create("c").has_value());
        auto made = (*db)->Use("c")->Insert(LargeVersion(0));
        ASSERT_TRUE(made.has_value()) << made.error();
        id = *made;
        ASSERT_TRUE((*db)->Close().has_value());
    }
    std::int64_t done = 0;  // rewrites returned in all rounds before
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            RewriteUntilKilled(path, id, done + 1, fds[1]);
        }
        ::close(fds[1]);
        // Three rewrites give the time of one; the kill falls at the
        // round's share of its last third (where the copy is, after the
        // document's text is made) into the next.
        std::int64_t v = 0, returned = 0;
        auto last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration period{};
        while (returned < 3 && ::read(fds[0], &v, sizeof v) == sizeof v) {
            auto now = std::chrono::steady_clock::now();
            period = now - last;
            last = now;
            ++returned;
        }
        std::this_thread::sleep_until(last + period * 2 / 3 + period * round / (3 * kRounds));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (::read(fds[0], &v, sizeof v) == sizeof v) ++returned;
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status))
            << "child ended by itself with status " << WEXITSTATUS(status);

        auto db = DB::OpenDB(path);
        ASSERT_TRUE(db.has_value()) << db.error();
        auto doc = (*db)->Use("c")->Read(id);
        ASSERT_TRUE(doc.has_value()) << "round " << round << ": " << doc.error();
        const json::Object& fields = doc->as_object();
        const auto parity = static_cast<std::int64_t>(fields.find("v")->as_number());
        EXPECT_EQ(fields.find("pad")->as_string(), std::string(kLargeDocument, parity ? 'b' : 'a'))
            << "round " << round << ": a mixture of two versions";
        // The last rewrite that returned, or the one after it.
        done += returned;
        EXPECT_TRUE(parity == done % 2 || parity == (done + 1) % 2);
        if (parity != done % 2) ++done;
        ASSERT_TRUE((*db)->Close().has_value());
    }
    std::filesystem::remove_all(root);
}

// How a child killed at a random moment ended: whether it had reported
// being under way, and its wait status.
struct Killed {
    bool started = false;
    int status = 0;
};

// Runs `child` (given the write end of a pipe, on which it reports once it
// is under way, and which never returns) in a process of its own, waits for
// the report, kills it after 0 to `max_delay_us` microseconds drawn from
// `rng` and reaps it.
template <typename Child>
Killed KillAtRandomMoment(Child&& child, std::mt19937& rng, int max_delay_us) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
    }
    ::close(fds[1]);
    std::int64_t v = 0;
    Killed killed;
    killed.started = ::read(fds[0], &v, sizeof v) == sizeof v;
    std::uniform_int_distribution<int> delay_us(0, max_delay_us);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &killed.status, 0);
    ::close(fds[0]);
    return killed;
}

// Small documents of a few KiB, rewritten in their own slots: each version
// has one letter all along its pad, both versions the same length.
constexpr int kSmallDocuments = 4;
constexpr std::size_t kSmallPad = 3800;

json::Value SmallVersion(std::int64_t parity) {
    return J(fmt::format(R"({{"v": {}, "pad": "{}"}})", parity,
                         std::string(kSmallPad, parity ? 'd' : 'c')));
}

// Child: rewrites the small documents in turn, alternating their two
// versions, until killed; reports once after the first rewrite.
[[noreturn]] void RewriteSmallUntilKilled(const std::string& path,
                                          const std::vector<std::int64_t>& ids, int out) {
    auto db = DB::OpenDB(path);
    if (!db) _exit(2);
    auto col = (*db)->Use("s");
    if (!col) _exit(3);
    const json::Value versions[2] = {SmallVersion(0), SmallVersion(1)};
    for (std::int64_t v = 1;; ++v) {
        for (std::int64_t id : ids)
            if (!col->Update(id, versions[v % 2])) _exit(4);
        if (v == 1 && ::write(out, &v, sizeof v) != sizeof v) _exit(5);
    }
}

// A process killed while it rewrites small documents in place leaves each
// of them whole, in one version or the other: the kills fall at random
// moments of the rewrites, many times.
TEST(CrashTest, KilledRewritesOfSmallDocumentsLeaveWholeVersions) {
    constexpr int kRounds = 1000;
    const std::string root = MakeTempDir();
    const std::string path = root + "/db";
    std::filesystem::create_directories(path);
    WriteText(path + "/number_of_partitions", "1");
    std::vector<std::int64_t> ids;
    {
        auto db = DB::OpenDB(path);
        ASSERT_TRUE(db.has_value()) << db.error();
        ASSERT_TRUE((*db)->Create("s").has_value());
        for (int i = 0; i < kSmallDocuments; ++i) {
            auto made = (*db)->Use("s")->Insert(SmallVersion(0));
            ASSERT_TRUE(made.has_value()) << made.error();
            ids.push_back(*made);
        }
        ASSERT_TRUE((*db)->Close().has_value());
    }
    std::mt19937 rng(20270105);
    for (int round = 0; round < kRounds; ++round) {
        const Killed killed = KillAtRandomMoment(
            [&](int out) { RewriteSmallUntilKilled(path, ids, out); }, rng, 3000);
        ASSERT_TRUE(killed.started && WIFSIGNALED(killed.status))
            << "child ended by itself with status " << WEXITSTATUS(killed.status);

        auto db = DB::OpenDB(path);
        ASSERT_TRUE(db.has_value()) << db.error();
        for (std::int64_t id : ids) {
            auto doc = (*db)->Use("s")->Read(id);
            ASSERT_TRUE(doc.has_value()) << "round " << round << ": " << doc.error();
            const json::Object& fields = doc->as_object();
            const auto parity = static_cast<std::int64_t>(fields.find("v")->as_number());
            ASSERT_EQ(fields.find("pad")->as_string(), std::string(kSmallPad, parity ? 'd' : 'c'))
                << "round " << round << ", document " << id << ": a mixture of two versions";
        }
        ASSERT_TRUE((*db)->Close().has_value());
    }
    std::filesystem::remove_all(root);
}

// The same kills at the data file itself, without the database around it,
// where the copies take a far larger share of the time: a child rewrites
// the slots of small documents in turn, and the parent opens the file and
// its record areas as a collection's open does.
struct SmallSlots {
    std::optional<data::Collection> file;
    std::shared_ptr<data::RedoLog> redo;
};

SmallSlots OpenSmallSlots(const std::string& dir) {
    SmallSlots slots;
    auto file = data::OpenCollection(dir + "/dat_0");
    auto redo = data::RedoLog::Open(dir + "/" + data::kRedoFile, 1, Env::Default());
    if (!file || !redo) return slots;
    slots.file.emplace(std::move(*file));
    slots.redo = std::move(*redo);
    slots.file->Redo = slots.redo->Area(0);
    return slots;
}

std::string SlotVersion(std::int64_t parity) {
    return std::string(kSmallPad, parity ? 'd' : 'c');
}

[[noreturn]] void RewriteSlotsUntilKilled(const std::string& dir,
                                          const std::vector<std::int64_t>& slots, int out) {
    auto opened = OpenSmallSlots(dir);
    if (!opened.file) _exit(2);
    const std::string versions[2] = {SlotVersion(0), SlotVersion(1)};
    for (std::int64_t v = 1;; ++v) {
        for (std::int64_t slot : slots)
            if (!opened.file->Update(slot, versions[v % 2])) _exit(4);
        if (v == 1 && ::write(out, &v, sizeof v) != sizeof v) _exit(5);
    }
}

TEST(CrashTest, KilledRewritesOfSmallSlotsLeaveWholeVersions) {
    constexpr int kRounds = 300;
    const std::string dir = MakeTempDir();
    std::vector<std::int64_t> slots;
    {
        auto opened = OpenSmallSlots(dir);
        ASSERT_TRUE(opened.file);
        for (int i = 0; i < kSmallDocuments; ++i) {
            auto slot = opened.file->Insert(SlotVersion(0));
            ASSERT_TRUE(slot.has_value()) << slot.error();
            slots.push_back(*slot);
        }
    }
    std::mt19937 rng(20270106);
    for (int round = 0; round < kRounds; ++round) {
        const Killed killed = KillAtRandomMoment(
            [&](int out) { RewriteSlotsUntilKilled(dir, slots, out); }, rng, 1000);
        ASSERT_TRUE(killed.started && WIFSIGNALED(killed.status))
            << "child ended by itself with status " << WEXITSTATUS(killed.status);

        auto opened = OpenSmallSlots(dir);
        ASSERT_TRUE(opened.file);
        ASSERT_TRUE(opened.file->FinishRewrite().has_value());
        for (std::int64_t slot : slots) {
            auto room = opened.file->Read(slot);
            ASSERT_TRUE(room.has_value()) << "round " << round;
            const std::string whole = (*room)[0] == 'd' ? SlotVersion(1) : SlotVersion(0);
            ASSERT_EQ(room->substr(0, kSmallPad), whole)
                << "round " << round << ", slot " << slot << ": a mixture of two versions";
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvox::engine::testing
