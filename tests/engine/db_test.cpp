// Database directory: opening, the partition-count file, collections and the
// maintenance operations.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db_fixture.h"

namespace kelvox::engine::testing {
namespace {

namespace fs = std::filesystem;

// Checks a database directory from outside as well as through the engine: what an open creates,
// accepts or refuses, what the maintenance operations leave on disk, and when the background task
// gives memory back. DBOpenTest starts from an empty directory and calls OpenDB itself, so its
// tests can lay out files first; the DBTestF tests get an open four-partition database whose clock
// they move by hand. The helpers read file contents, list the tree or ask the kernel for resident
// pages, independently of the engine's answers. Tests that reopen the fixture's database drop
// their collection handles first and fetch new ones with Use.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Bytes up to the last non-zero byte within the first 64 KiB, summed over
// the data files of a collection directory.
std::size_t DataBytes(const std::string& dir) {
    std::size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        std::string bytes(65536, '\0');
        std::ifstream(fmt::format("{}/dat_{}", dir, i), std::ios::binary)
            .read(bytes.data(), bytes.size());
        auto last = bytes.find_last_not_of('\0');
        total += last == std::string::npos ? 0 : last + 1;
    }
    return total;
}

// Only root_ is shared. The tests keep their databases in local variables, which are destroyed
// before TearDown removes the files.
class DBOpenTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = MakeTempDir(); }
    void TearDown() override { fs::remove_all(root_); }
    std::string root_;
};

TEST_F(DBOpenTest, MissingPathIsCreatedWithProcessorCount) {
    // Neither the directory nor its two parents "a" and "a/b" exist yet, so the open has to create
    // the whole path.
    const std::string path = root_ + "/a/b/db";
    auto db = DB::OpenDB(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_TRUE(fs::is_directory(path));
    // The mask leaves out the set-id and sticky bits; what remains must be exactly read, write and
    // search for the owner.
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_all);
    // The expected count comes from the processors this process may run on, not from those
    // installed: bound to 2 of 8, it expects 2 partitions.
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    EXPECT_EQ(ReadText(path + "/number_of_partitions"), std::to_string(CPU_COUNT(&set)));
    EXPECT_EQ((*db)->numParts(), CPU_COUNT(&set));
    EXPECT_TRUE((*db)->AllCols().empty());
    EXPECT_TRUE((*db)->Close().has_value());
}

TEST_F(DBOpenTest, PartitionFileIsTrimmed) {
    // A blank before and a carriage return with newline after the number are tolerated; the next
    // test shows that "4x" is not.
    WriteText(root_ + "/number_of_partitions", " 4\r\n");
    auto db = DB::OpenDB(root_);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ((*db)->numParts(), 4);
}

TEST_F(DBOpenTest, BadPartitionFiles) {
    struct Case {
        const char* content;
        const char* error;  // a part of the message
    };
    // The first four contents do not give a number that fits, the fourth because twenty nines
    // exceed 64 bits. The last three are numbers outside the range; only the start of that message
    // is compared, so the upper limit may change without breaking the test.
    const Case cases[] = {
        {"abc", "Cannot parse number of partitions"},
        {"", "Cannot parse number of partitions"},
        {"4x", "Cannot parse number of partitions"},
        {"99999999999999999999", "Cannot parse number of partitions"},
        {"0", "expecting 1 to"},
        {"-3", "expecting 1 to"},
        {"100000", "expecting 1 to"},
    };
    for (const auto& c : cases) {
        WriteText(root_ + "/number_of_partitions", c.content);
        auto db = DB::OpenDB(root_);
        ASSERT_FALSE(db.has_value()) << c.content;
        EXPECT_NE(db.error().find(c.error), std::string::npos) << c.content << ": " << db.error();
    }
}

TEST_F(DBOpenTest, PartitionFileIsADirectory) {
    fs::create_directories(root_ + "/number_of_partitions");
    auto db = DB::OpenDB(root_);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(),
              "Database config file number_of_partitions is actually a directory, is database "
              "path correct?");
}

// The partition count decides which file holds a key, so it cannot be guessed once collections
// exist: key 5 is in file 1 of 2, but would be looked for in file 2 of 3.
TEST_F(DBOpenTest, MissingPartitionFileWithCollections) {
    {
        WriteText(root_ + "/number_of_partitions", "2");
        auto db = DB::OpenDB(root_);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE((*db)->Create("users").has_value());
    }
    // The block above has ended, so the first database is destroyed before its file is taken away.
    fs::remove(root_ + "/number_of_partitions");
    auto db = DB::OpenDB(root_);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(), "Please manually repair database partition number config file " + root_ +
                              "/number_of_partitions");
    // The file was removed above, so the refused open must itself have put one back at the path
    // named in the message.
    EXPECT_TRUE(fs::exists(root_ + "/number_of_partitions"));
}

// Every path under root with its kind and size, to compare trees.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto status = fs::symlink_status(e.path());
        entries.push_back(fmt::format("{} {} {}", e.path().string(),
                                      static_cast<int>(status.type()),
                                      fs::is_regular_file(status) ? fs::file_size(e.path()) : 0));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A directory holding anything a database does not make is refused, and
// nothing in it is created or removed.
TEST_F(DBOpenTest, ForeignDirectoriesAreRefusedUntouched) {
    struct Case {
        const char* what;
        std::vector<const char*> dirs;
        std::vector<const char*> files;
        const char* link;  // a symbolic link of that name to the root's parent
        const char* foreign;
    };
    const std::vector<Case> cases = {
        {"a file beside collections",
         {"users"},
         {"number_of_partitions", "users/dat_0", "notes.txt"},
         nullptr,
         "notes.txt"},
        {"a home directory",
         {"Documents", "Music"},
         {"Documents/report.pdf"},
         nullptr,
         "Documents/report.pdf"},
        {"a file in a collection directory",
         {"users"},
         {"number_of_partitions", "users/dat_0", "users/photo.jpg"},
         nullptr,
         "users/photo.jpg"},
        {"a directory in an index directory",
         {"users/userId/deeper"},
         {"number_of_partitions"},
         nullptr,
         "users/userId/deeper"},
        {"a file named like no index file",
         {"users/userId"},
         {"number_of_partitions", "users/userId/readme"},
         nullptr,
         "users/userId/readme"},
        {"a symbolic link", {}, {"number_of_partitions"}, "users", "users"},
    };
    for (const auto& c : cases) {
        const std::string dir = root_ + "/case";
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* d : c.dirs) fs::create_directories(dir + "/" + d);
        for (const char* f : c.files)
            WriteText(dir + "/" + f, std::string_view(f).ends_with("partitions") ? "2" : "mine");
        if (c.link) fs::create_directory_symlink(root_, dir + "/" + c.link);
        const auto before = Tree(dir);
        auto db = DB::OpenDB(dir);
        ASSERT_FALSE(db.has_value()) << c.what;
        EXPECT_EQ(
            db.error(),
            fmt::format(
                "{} is not a database directory: it holds {}/{}, which is not part of a database",
                dir, dir, c.foreign))
            << c.what;
        EXPECT_EQ(Tree(dir), before) << c.what;
    }
}

// The counterpart of the test above: an unfinished temporary file, empty data and index files, and
// collections lacking some or all of their files must not block the open. The bare directory
// "empty" counts as a collection.
TEST_F(DBOpenTest, LeftoversOfTheDatabaseAreAccepted) {
    fs::create_directories(root_ + "/users/userId");
    WriteText(root_ + "/number_of_partitions", "2");
    WriteText(root_ + "/number_of_partitions.tmp", "");
    WriteText(root_ + "/users/dat_0", "");
    WriteText(root_ + "/users/userId/1", "");
    fs::create_directories(root_ + "/empty");
    auto db = DB::OpenDB(root_);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto names = (*db)->AllCols();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "users"}));
}

TEST_F(DBOpenTest, PartitionFileIsWrittenWhole) {
    auto db = DB::OpenDB(root_);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ(ReadText(root_ + "/number_of_partitions"), std::to_string((*db)->numParts()));
    // The temporary name that is accepted as a leftover above must not remain after a successful
    // open.
    EXPECT_FALSE(fs::exists(root_ + "/number_of_partitions.tmp"));
}

TEST_F(DBOpenTest, FileRoomNamesTheLimit) {
    EXPECT_TRUE(CheckFileRoom(1).has_value());
    auto tooMany = CheckFileRoom(std::int64_t{1} << 40);
    ASSERT_FALSE(tooMany.has_value());
    EXPECT_NE(tooMany.error().find("limit of open files (RLIMIT_NOFILE)"), std::string::npos)
        << tooMany.error();
}

using DBTestF = DBTest;

TEST_F(DBTestF, CreateUseAllCols) {
    auto users = MakeCol("users", {"userId"});
    ASSERT_TRUE(users);
    MakeCol("licenses");
    auto names = db_->AllCols();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"licenses", "users"}));
    EXPECT_EQ(db_->Use("nothing"), nullptr);
    std::int64_t id = Insert(*users, R"({"userId": 1})");
    // A refused Create must leave the existing collection alone, so its document and its index are
    // checked afterwards.
    auto again = db_->Create("users");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Collection users already exists");
    EXPECT_TRUE(db_->Use("users")->Read(id).has_value());
    EXPECT_EQ(db_->Use("users")->AllIndexes().size(), 1u);
}

TEST_F(DBTestF, CollectionNamesMustBeDirectoryNames) {
    for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
        auto st = db_->Create(name);
        ASSERT_FALSE(st.has_value()) << name;
        EXPECT_EQ(st.error(), fmt::format("Collection name {} is not valid", name));
    }
    // The database is in root_/db, so "../escape" would have created its directory here, outside
    // the database.
    EXPECT_FALSE(fs::exists(root_ + "/escape"));
}

TEST_F(DBTestF, ReopenKeepsDocumentsAndIndexes) {
    auto col = MakeCol("licenses", {"adamId"});
    std::int64_t a = Insert(*col, R"({"adamId": 5, "name": "x"})");
    std::int64_t b = Insert(*col, R"({"adamId": 6})");
    col.reset();
    Reopen();
    col = db_->Use("licenses");
    ASSERT_TRUE(col);
    // Ids stay valid across a reopen, so those returned by Insert before it still find their
    // documents.
    EXPECT_EQ(TextForm(*col->Read(a)), "map[adamId:5 name:x]");
    EXPECT_EQ(Query(*col, R"({"eq": 6, "in": ["adamId"]})"), IdSet{b});
}

// What a process left under way shows at the next open, and only there.
TEST_F(DBTestF, ChangesLeftUnderWayAreReportedAndRepaired) {
    auto col = MakeCol("licenses", {"adamId"});
    std::int64_t a = Insert(*col, R"({"adamId": 5})");
    EXPECT_FALSE(col->Interrupted());
    // A work still marked when the database closes: as if the process died.
    auto work = col->BeginWork();
    col.reset();
    Reopen();
    col = db_->Use("licenses");
    EXPECT_TRUE(col->Interrupted());
    col.reset();
    Reopen();
    col = db_->Use("licenses");
    EXPECT_FALSE(col->Interrupted()) << "reported once";

    // A write cut between its document and its index entries.
    const std::string dir = path_ + "/licenses";
    auto indexFile = [&](std::int64_t key) {
        return fmt::format("{}/adamId/{}", dir, key % Partitions());
    };
    ASSERT_TRUE(col->Update(a, J(R"({"adamId": 6})")));
    col.reset();
    ASSERT_TRUE(db_->Close());
    for (auto [key, put] :
         {std::pair{StrHashText("6"), false}, std::pair{StrHashText("5"), true}}) {
        auto index = data::OpenHashTable(indexFile(key));
        ASSERT_TRUE(index);
        if (put)
            ASSERT_TRUE((*index)->Put(key, a));
        else
            (*index)->Remove(key, a);
        ASSERT_TRUE((*index)->Close());
    }
    {
        std::int64_t writes = 1;
        std::ofstream(dir + "/in_flight", std::ios::binary | std::ios::in)
            .write(reinterpret_cast<const char*>(&writes), sizeof writes);
    }
    Reopen();
    col = db_->Use("licenses");
    EXPECT_TRUE(col->Interrupted());
    EXPECT_EQ(Query(*col, R"({"eq": 6, "in": ["adamId"]})"), IdSet{a});
    EXPECT_EQ(Query(*col, R"({"has": ["adamId"]})"), IdSet{a});
}

// A database opened to keep the marks of the last process until they are
// repaired reports them at every open until Repaired, while its own marks
// count on as usual; Repaired takes off only what the last process left.
TEST_F(DBTestF, MarksKeptUntilRepairedStayForTheNextOpens) {
    auto col = MakeCol("licenses", {"adamId"});
    {
        auto work = col->BeginWork();  // as if the process died with it
        col.reset();
        ASSERT_TRUE(db_->Close());
    }
    auto open = [&] {
        auto db =
            DB::OpenDB(path_, {.env = env_, .clock = &clock_, .keep_marks_until_repaired = true});
        EXPECT_TRUE(db) << db.error();
        return db ? std::move(*db) : nullptr;
    };
    db_.reset();
    for (int open_count = 0; open_count < 2; ++open_count) {
        auto db = open();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->Use("licenses")->Interrupted()) << "open " << open_count;
    }
    {
        auto db = open();
        ASSERT_TRUE(db);
        auto kept = db->Use("licenses");
        auto own = kept->BeginWork();  // still under way when the database closes
        kept->Repaired();
        kept->Repaired();  // a second call changes nothing
        EXPECT_TRUE(kept->Interrupted()) << "as found at the open";
        kept.reset();
        ASSERT_TRUE(db->Close());
    }
    {
        auto db = open();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->Use("licenses")->Interrupted()) << "the mark of the last process";
        db->Use("licenses")->Repaired();
    }
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->Use("licenses")->Interrupted());
}

TEST_F(DBTestF, MaintenanceOnUnknownCollection) {
    EXPECT_EQ(db_->Rename("x", "y").error(), "Collection x does not exist");
    EXPECT_EQ(db_->Truncate("x").error(), "Collection x does not exist");
    EXPECT_EQ(db_->Scrub("x").error(), "Collection x does not exist");
    EXPECT_EQ(db_->Drop("x").error(), "Collection x does not exist");
}

// A name in use is refused even if it is the collection's own. After both refusals "a" must still
// be intact, since the third rename moves it with its documents and indexes.
TEST_F(DBTestF, Rename) {
    auto col = MakeCol("a", {"k"});
    MakeCol("b");
    std::int64_t id = Insert(*col, R"({"k": "v"})");
    EXPECT_EQ(db_->Rename("a", "a").error(), "Collection a already exists");
    EXPECT_EQ(db_->Rename("a", "b").error(), "Collection b already exists");
    ASSERT_TRUE(db_->Rename("a", "c").has_value());
    EXPECT_EQ(db_->Use("a"), nullptr);
    EXPECT_FALSE(fs::exists(path_ + "/a"));
    auto c = db_->Use("c");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Read(id).has_value());
    EXPECT_EQ(Query(*c, R"({"eq": "v", "in": ["k"]})"), IdSet{id});
    // The old handle is closed, not dangling.
    auto stale = col->Read(id);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), "Collection a is closed");
}

TEST_F(DBTestF, TruncateKeepsIndexes) {
    auto col = MakeCol("a", {"k"});
    for (int i = 0; i < 50; ++i) Insert(*col, fmt::format(R"({{"k": {}}})", i));
    // The count is an estimate, so with 50 documents the test asks only for more than zero; an
    // empty collection must give exactly 0.
    EXPECT_GT(col->ApproxDocCount(), 0);
    ASSERT_TRUE(db_->Truncate("a").has_value());
    // The handle from before Truncate stays usable, unlike after Rename, Drop or Scrub.
    EXPECT_EQ(col->ApproxDocCount(), 0);
    EXPECT_EQ(col->AllIndexes(), std::vector<Path>{Path{"k"}});
    EXPECT_TRUE(Query(*col, R"("all")").empty());
    EXPECT_TRUE(Query(*col, R"({"has": ["k"]})").empty());
    std::int64_t id = Insert(*col, R"({"k": 3})");
    EXPECT_EQ(Query(*col, R"({"eq": 3, "in": ["k"]})"), IdSet{id});
}

// A handle that outlives its collection answers queries and inserts with an error.
TEST_F(DBTestF, Drop) {
    auto col = MakeCol("a", {"k"});
    Insert(*col, R"({"k": 1})");
    ASSERT_TRUE(db_->Drop("a").has_value());
    EXPECT_FALSE(fs::exists(path_ + "/a"));
    EXPECT_EQ(db_->Use("a"), nullptr);
    IdSet result;
    EXPECT_EQ(EvalQuery(J(R"("all")"), *col, result).error(), "Collection a is closed");
    EXPECT_EQ(col->Insert(J("{}")).error(), "Collection a is closed");
}

TEST_F(DBTestF, ScrubDropsDeletedSlotsAndKeepsDocuments) {
    auto col = MakeCol("a", {"k"});
    std::vector<std::int64_t> kept;
    for (int i = 0; i < 40; ++i) {
        std::int64_t id =
            Insert(*col, fmt::format(R"({{"k": {}, "pad": "{}"}})", i + 10, std::string(100, 'x')));
        if (i % 2) {
            ASSERT_TRUE(col->Delete(id).has_value());
        } else {
            kept.push_back(id);
        }
    }
    const std::size_t usedBefore = DataBytes(path_ + "/a");
    ASSERT_TRUE(db_->Scrub("a").has_value());
    auto scrubbed = db_->Use("a");
    ASSERT_NE(scrubbed, col);
    // Deleted slots are gone: half the documents take half the bytes.
    EXPECT_EQ(DataBytes(path_ + "/a") * 2, usedBefore);
    EXPECT_EQ(Query(*scrubbed, R"("all")"), IdSet(kept.begin(), kept.end()));
    for (int i = 0; i < 40; ++i) {
        IdSet found = Query(*scrubbed, fmt::format(R"({{"eq": {}, "in": ["k"]}})", i + 10));
        EXPECT_EQ(found, i % 2 ? IdSet{} : IdSet{kept[i / 2]}) << i;
    }
    // No temporary directory is left.
    for (const auto& e : fs::directory_iterator(path_))
        EXPECT_EQ(e.path().filename().string().rfind("scrub-", 0), std::string::npos);
    col.reset();
    scrubbed.reset();
    Reopen();
    EXPECT_EQ(Query(*db_->Use("a"), R"("all")").size(), kept.size());
}

TEST_F(DBTestF, DumpCopiesTreeOnce) {
    auto col = MakeCol("a", {"k"});
    std::int64_t id = Insert(*col, R"({"k": "dumped"})");
    const std::string dest = root_ + "/dump";
    ASSERT_TRUE(fs::create_directories(dest));
    ASSERT_TRUE(db_->Dump(dest).has_value());
    // Partitions count from 0, so id_3 and k/3 are the last of the four; finding them shows that
    // the copy did not stop early.
    for (const char* f : {"number_of_partitions", "a/dat_0", "a/id_3", "a/k/0", "a/k/3"})
        EXPECT_TRUE(fs::is_regular_file(dest + "/" + f)) << f;
    EXPECT_EQ(fs::file_size(dest + "/a/dat_0"), fs::file_size(path_ + "/a/dat_0"));
    // A second dump must not overwrite the first and names the first file in its way.
    auto again = db_->Dump(dest);
    ASSERT_FALSE(again.has_value());
    // The walk goes in name order: "a" comes before "number_of_partitions".
    EXPECT_EQ(again.error(), "Destination file " + dest + "/a/dat_0 already exists");
    // The copy opens as a database with the same content.
    col.reset();
    auto copy = DB::OpenDB(dest);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    auto copied = (*copy)->Use("a");
    ASSERT_TRUE(copied);
    EXPECT_EQ(TextForm(*copied->Read(id)), "map[k:dumped]");
}

TEST_F(DBTestF, SyncAndCloseAreRepeatable) {
    auto col = MakeCol("a", {"k"});
    Insert(*col, R"({"k": 1})");
    EXPECT_TRUE(db_->Sync().has_value());
    EXPECT_TRUE(db_->Sync().has_value());
    EXPECT_TRUE(db_->Close().has_value());
    EXPECT_TRUE(db_->Close().has_value());
    // After Close, Sync and a further Close still succeed as they have nothing to do, while calls
    // that need the data return an error.
    EXPECT_TRUE(db_->Sync().has_value());
    EXPECT_EQ(db_->Create("b").error(), "Database is closed");
    EXPECT_EQ(col->Read(1).error(), "Collection a is closed");
}

// Only the database's own files go; other files, and the directories that
// hold them, stay. The open files stay usable.
TEST_F(DBTestF, RemoveFilesRemovesOnlyTheDatabase) {
    auto a = MakeCol("a", {"k", "m"});
    MakeCol("b", {"k"});
    std::int64_t id = Insert(*a, R"({"k": 1})");
    WriteText(path_ + "/b/k/mine.txt", "mine");
    WriteText(path_ + "/notes.txt", "mine");
    ASSERT_TRUE(db_->RemoveFiles().has_value());
    // The numbers are file type and size: 2 is a directory, 1 a regular file, and "mine" has 4
    // bytes. Collection "a" is gone completely, as it held nothing foreign.
    EXPECT_EQ(Tree(path_), (std::vector<std::string>{
                               fmt::format("{}/b 2 0", path_),
                               fmt::format("{}/b/k 2 0", path_),
                               fmt::format("{}/b/k/mine.txt 1 4", path_),
                               fmt::format("{}/notes.txt 1 4", path_),
                           }));
    // An unlinked file lives on while it is open or mapped, so reads through the old handle still
    // work.
    EXPECT_TRUE(a->Read(id).has_value());
    // Without anything foreign, the directory goes too.
    fs::remove(path_ + "/b/k/mine.txt");
    fs::remove(path_ + "/notes.txt");
    // A second call has to cope with files that the first one already removed.
    ASSERT_TRUE(db_->RemoveFiles().has_value());
    EXPECT_FALSE(fs::exists(path_));
}

// Resident bytes of this process's mappings of data and index files under
// dir (a collection's page of changes under way stays).
std::int64_t ResidentBytesUnder(const std::string& dir) {
    std::ifstream smaps("/proc/self/smaps");
    std::int64_t total = 0;
    // smaps gives each mapping a header line with its addresses and path, then its fields. This
    // remembers whether the latest header was one to count.
    bool counted = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        // Only a header starts with two hex addresses joined by a dash. A field such as
        // AnonHugePages also begins with a hex digit, but no dash follows it.
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            counted = line.find(dir + "/") != std::string::npos &&
                      line.find(std::string("/") + data::kInFlightFile) == std::string::npos;
        } else if (counted && line.rfind("Rss:", 0) == 0) {
            // Rss is given in kilobytes: "Rss: 12 kB" adds 12288. stoll skips the blanks and stops
            // at the unit.
            total += std::stoll(line.substr(4)) * 1024;
        }
    }
    return total;
}

// Waits (at most a minute) until the resident bytes of the files under dir
// are `bytes`; answers the last count.
std::int64_t AwaitResidentBytes(const std::string& dir, std::int64_t bytes) {
    // Uses real time, not the database's manual clock, because it waits for another thread to do
    // its work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::int64_t now = ResidentBytesUnder(dir);
    while (now != bytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = ResidentBytesUnder(dir);
    }
    return now;
}

// The step by which the tests move the manual clock; they depend on it covering one interval of
// the background task.
constexpr auto kSyncInterval = std::chrono::seconds(2);

// Moves the clock on by one sync interval at a time until the pages of the
// files under dir are let go (at most a minute); answers the resident bytes
// left.
std::int64_t SyncUntilIdle(Clock& clock, const std::string& dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::int64_t left = ResidentBytesUnder(dir);
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        clock.Advance(kSyncInterval);
        // Advancing the clock only makes the sync due; the background task needs real time to run
        // before the pages are counted again.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = ResidentBytesUnder(dir);
    }
    return left;
}

// Once nothing uses the database for a sync interval, the background task
// lets go of the files' pages; the documents stay as they were. The first
// interval after the writes only syncs; the second, idle, lets go.
TEST_F(DBTestF, IdleDatabaseLetsGoOfItsPages) {
    auto col = MakeCol("a", {"k"});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(Insert(*col, fmt::format(R"({{"k": {}}})", i)));
    // Without resident pages at this point, the zero expected below would prove nothing.
    ASSERT_GT(ResidentBytesUnder(path_), 0);
    clock_.Advance(2 * kSyncInterval);
    EXPECT_EQ(AwaitResidentBytes(path_, 0), 0);
    // The pages are gone from memory, so these reads and lookups have to bring them back from the
    // files.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(TextForm(*col->Read(ids[i])), fmt::format("map[k:{}]", i));
        EXPECT_EQ(Query(*col, fmt::format(R"({{"eq": {}, "in": ["k"]}})", i)), IdSet{ids[i]});
    }
}

// Documents written between background syncs stay readable while the sync
// task remaps the files and lets go of their pages underneath: the clock
// moves on every 40 documents a writer stores.
TEST_F(DBTestF, WorkAcrossBackgroundSync) {
    auto col = MakeCol("a", {"k"});
    std::vector<std::int64_t> ids;
    // The only variable both threads use during the run. `ids` belongs to the writer until join,
    // after which the main thread may read it without a lock.
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        for (std::size_t i = 0; i < 400; ++i) {
            ids.push_back(Insert(*col, fmt::format(R"({{"k": {}}})", i)));
            written.store(i + 1, std::memory_order_release);
        }
    });
    // Ten advances, at 40, 80 and so on up to 400 documents. The writer does not wait for them, so
    // a sync can fall in the middle of an insert.
    for (std::size_t moved = 40; moved <= 400; moved += 40) {
        while (written.load(std::memory_order_acquire) < moved) std::this_thread::yield();
        clock_.Advance(kSyncInterval);
    }
    writer.join();
    // With the writer finished, nothing uses the files any more, so further intervals must bring
    // the count down to zero.
    EXPECT_EQ(SyncUntilIdle(clock_, path_), 0);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(TextForm(*col->Read(ids[i])), fmt::format("map[k:{}]", i));
}

}  // namespace
}  // namespace kelvox::engine::testing
