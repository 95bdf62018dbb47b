// Collections: directory layout, indexes, scans and counts.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "db_fixture.h"

namespace kelvox::engine::testing {
namespace {

namespace fs = std::filesystem;

using ColTest = DBTest;

// Lists a directory in a form that can be compared: a trailing slash marks subdirectories, and
// sorting is needed because directory_iterator gives no fixed order.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ColTest, NewCollectionFiles) {
    MakeCol("c");
    EXPECT_EQ(Entries(path_ + "/c"),
              (std::vector<std::string>{"dat_0", "dat_1", "dat_2", "dat_3", "id_0", "id_1", "id_2",
                                        "id_3", "in_flight", "redo"}));
    EXPECT_EQ(fs::file_size(path_ + "/c/dat_0"), 33'554'432u);
    EXPECT_EQ(fs::file_size(path_ + "/c/in_flight"), 16u);
    EXPECT_EQ(fs::file_size(path_ + "/c/redo"), 4u * data::kRedoAreaLen);
    EXPECT_EQ(fs::file_size(path_ + "/c/id_3"), 33'554'432u);
}

// Bytes [offset, offset + length) of a file, and the same bytes overwritten.
std::string FileBytes(const std::string& file, std::int64_t offset, std::int64_t length) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    in.seekg(offset);
    in.read(bytes.data(), length);
    return bytes;
}

void OverwriteFile(const std::string& file, std::int64_t offset, std::string_view bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A process stopped in the middle of a rewrite in place, its record complete
// and the slot half copied: the next open finishes the rewrite, the index
// follows the document and the collection reports the interruption.
TEST_F(ColTest, ARewriteCutShortIsFinishedAtOpen) {
    auto col = MakeCol("c", {"v"});
    const std::string pad(300, 'p');
    const std::int64_t id = Insert(*col, fmt::format(R"({{"v": 1, "pad": "{}"}})", pad));
    // The document is the first of its partition: its slot starts the file.
    const std::string dataFile = fmt::format("{}/c/dat_{}", path_, id % Partitions());
    ASSERT_TRUE(col->Update(id, J(fmt::format(R"({{"v": 2, "pad": "{}"}})", pad))));
    const std::string header = FileBytes(dataFile, 0, data::kSlotHeaderLen);
    const std::int64_t room =
        data::GetVarint(reinterpret_cast<const unsigned char*>(header.data()) + 1, 10);
    ASSERT_LE(room, data::kInPlaceRoom);
    const std::string newVersion = FileBytes(dataFile, data::kSlotHeaderLen, room);
    ASSERT_TRUE(col->Update(id, J(fmt::format(R"({{"v": 1, "pad": "{}"}})", pad))));
    col.reset();
    ASSERT_TRUE(db_->Close().has_value());
    db_.reset();
    {
        auto log = data::RedoLog::Open(path_ + "/c/redo", Partitions(), Env::Default());
        ASSERT_TRUE(log.has_value()) << log.error();
        (*log)->Area(id % Partitions()).Write(0, room, newVersion);
    }
    OverwriteFile(dataFile, data::kSlotHeaderLen, newVersion.substr(0, newVersion.size() / 2));

    Reopen();
    col = db_->Use("c");
    EXPECT_TRUE(col->Interrupted());
    auto doc = col->Read(id);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(json::Write(*doc), json::Write(J(fmt::format(R"({{"v": 2, "pad": "{}"}})", pad))));
    EXPECT_EQ(Query(*col, R"({"eq": 2, "in": ["v"]})"), (IdSet{id}));
    EXPECT_EQ(Query(*col, R"({"eq": 1, "in": ["v"]})"), IdSet{});
    Reopen();
    EXPECT_FALSE(db_->Use("c")->Interrupted()) << "finished once";
}

// A store made before rewrites were recorded has no record file: it opens,
// and the file is made.
TEST_F(ColTest, ACollectionWithoutRecordFileOpens) {
    auto col = MakeCol("c");
    const std::int64_t id = Insert(*col, R"({"v": 1})");
    col.reset();
    ASSERT_TRUE(db_->Close().has_value());
    db_.reset();
    fs::remove(path_ + "/c/redo");
    Reopen();
    col = db_->Use("c");
    EXPECT_FALSE(col->Interrupted());
    ASSERT_TRUE(col->Update(id, J(R"({"v": 2})")));
    EXPECT_EQ(col->Read(id)->as_object().find("v")->as_number(), 2);
    EXPECT_EQ(fs::file_size(path_ + "/c/redo"), 4u * data::kRedoAreaLen);
}

// The index is created after the inserts, so the queries succeed only if Index also adds the
// documents already stored. Two of them share the value 1, and both must be found.
TEST_F(ColTest, IndexExistingDocuments) {
    auto col = MakeCol("c");
    std::int64_t a = Insert(*col, R"({"adamId": 1})");
    std::int64_t b = Insert(*col, R"({"adamId": 1})");
    Insert(*col, R"({"adamId": 2})");
    Insert(*col, R"({"other": 1})");
    ASSERT_TRUE(col->Index(Path{"adamId"}).has_value());
    EXPECT_EQ(Entries(path_ + "/c/adamId"), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(Query(*col, R"({"eq": 1, "in": ["adamId"]})"), (IdSet{a, b}));
    // Three of the four documents have "adamId"; the one with only "other" is not counted.
    EXPECT_EQ(Query(*col, R"({"has": ["adamId"]})").size(), 3u);
    // Indexing the same path twice is an error and not a silent success.
    auto again = col->Index(Path{"adamId"});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Path [adamId] is already indexed");
}

// A nested path gets one directory whose name joins the segments with "!". After reopening, that
// name has to lead back to the two segments, and the entries must still answer queries.
TEST_F(ColTest, NestedIndexName) {
    auto col = MakeCol("c");
    std::int64_t id = Insert(*col, R"({"a": {"b": "deep"}})");
    ASSERT_TRUE(col->Index(Path{"a", "b"}).has_value());
    EXPECT_TRUE(fs::is_directory(path_ + "/c/a!b"));
    EXPECT_EQ(Query(*col, R"({"eq": "deep", "in": ["a", "b"]})"), IdSet{id});
    // The handle is let go before the database is reopened and is fetched again afterwards.
    col.reset();
    Reopen();
    col = db_->Use("c");
    EXPECT_EQ(col->AllIndexes(), (std::vector<Path>{Path{"a", "b"}}));
    EXPECT_EQ(Query(*col, R"({"eq": "deep", "in": ["a", "b"]})"), IdSet{id});
}

TEST_F(ColTest, PathsThatCannotBeIndexed) {
    auto col = MakeCol("c");
    for (const Path& path :
         {Path{}, Path{""}, Path{"a!b"}, Path{"a/b"}, Path{".."}, Path{"a", "."}}) {
        auto st = col->Index(path);
        ASSERT_FALSE(st.has_value()) << PathText(path);
        EXPECT_EQ(st.error(), fmt::format("Path {} cannot be indexed", PathText(path)));
    }
    EXPECT_TRUE(col->AllIndexes().empty());
}

TEST_F(ColTest, Unindex) {
    auto col = MakeCol("c", {"k"});
    Insert(*col, R"({"k": 1})");
    ASSERT_TRUE(col->Unindex(Path{"k"}).has_value());
    EXPECT_FALSE(fs::exists(path_ + "/c/k"));
    EXPECT_TRUE(col->AllIndexes().empty());
    EXPECT_EQ(col->Unindex(Path{"k"}).error(), "Path [k] is not indexed");
    // A query on a path without an index is refused with a hint and does not fall back to scanning
    // the collection.
    EXPECT_EQ(QueryError(*col, R"({"eq": 1, "in": ["k"]})"),
              "Please index k and retry query map[eq:1 in:[k]]");
    // Writes go on without the index.
    Insert(*col, R"({"k": 2})");
}

// An array adds one entry for each element, so the document is found under the hash of "x", "y"
// and "z" alike. A null value does not count as having the path.
TEST_F(ColTest, IndexEntriesPerValue) {
    auto col = MakeCol("c", {"tags"});
    std::int64_t three = Insert(*col, R"({"tags": ["x", "y", "z"]})");
    std::int64_t none = Insert(*col, R"({"other": "x"})");
    std::int64_t nul = Insert(*col, R"({"tags": null})");
    for (const char* tag : {"x", "y", "z"})
        EXPECT_EQ(Impl(*col).hashScan("tags", StrHashText(tag), 0),
                  std::vector<std::int64_t>{three})
            << tag;
    IdSet has = Query(*col, R"({"has": ["tags"]})");
    EXPECT_TRUE(has.contains(three));
    EXPECT_FALSE(has.contains(none));
    EXPECT_FALSE(has.contains(nul));
}

TEST_F(ColTest, ForEachDocVisitsAllAndStops) {
    auto col = MakeCol("c");
    IdSet ids;
    // The doubled braces are fmt's escape for single ones, so the first document is {"i": 0}.
    for (int i = 0; i < 100; ++i) ids.insert(Insert(*col, fmt::format(R"({{"i": {}}})", i)));
    IdSet seen;
    col->ForEachDoc([&](std::int64_t id, std::string_view bytes) {
        EXPECT_EQ(bytes.substr(0, 5), R"({"i":)");
        seen.insert(id);
        return true;
    });
    EXPECT_EQ(seen, ids);
    int visits = 0;
    // Returning false ends the scan. The callback returns true for visits 1 to 6 and false on the
    // seventh, so the count stays at 7 although 100 documents are stored.
    col->ForEachDoc([&](std::int64_t, std::string_view) { return ++visits < 7; });
    EXPECT_EQ(visits, 7);
}

// Splits 200 documents into 3 pages, which does not divide evenly. The set shows that no document
// is missed; the separate visit count shows that none comes twice, which the set alone would hide.
TEST_F(ColTest, ForEachDocInPageCoversEveryDocumentOnce) {
    auto col = MakeCol("c");
    IdSet ids;
    for (int i = 0; i < 200; ++i) ids.insert(Insert(*col, "{}"));
    IdSet seen;
    std::size_t visits = 0;
    for (int page = 0; page < 3; ++page)
        col->ForEachDocInPage(page, 3, [&](std::int64_t id, std::string_view) {
            seen.insert(id);
            ++visits;
            return true;
        });
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(visits, ids.size());
}

TEST_F(ColTest, ApproxDocCount) {
    auto col = MakeCol("c");
    EXPECT_EQ(col->ApproxDocCount(), 0);
    for (int i = 0; i < 2000; ++i) Insert(*col, "{}");
    // Sampled from a part of the lookup tables: near the real count.
    EXPECT_GT(col->ApproxDocCount(), 1000);
    // The result is an estimate, so the limits are wide: more than half and less than double the
    // 2000 documents inserted.
    EXPECT_LT(col->ApproxDocCount(), 4000);
}

// The examples fit the count divided by 4000 times the second argument, rounded down but at least
// 1: 100,000 / 16,000 = 6.25 gives 6, and 15,999 / 16,000 would give 0 but is raised to 1.
TEST(ScanPassCount, Examples) {
    EXPECT_EQ(ScanPassCount(100'000, 4), 6);
    EXPECT_EQ(ScanPassCount(0, 4), 1);
    EXPECT_EQ(ScanPassCount(15'999, 4), 1);
    EXPECT_EQ(ScanPassCount(16'000, 4), 1);
    EXPECT_EQ(ScanPassCount(32'000, 4), 2);
    EXPECT_EQ(ScanPassCount(1'000'000, 1), 250);
}

}  // namespace
}  // namespace kelvox::engine::testing
