// Single-document operations and index maintenance.
#include <limits>

#include "db_fixture.h"
#include "engine/db/doc.h"

namespace kelvox::engine::testing {
namespace {

using DocTest = DBTest;

// Stored bytes of a document (JSON text and padding), as a scan sees them.
std::string StoredText(Col& col, std::int64_t wanted) {
    // Stays empty when no document has the id, so a comparison with real text then fails instead
    // of passing by accident.
    std::string text;
    col.ForEachDoc([&](std::int64_t id, std::string_view bytes) {
        if (id != wanted) return true;
        // Copies the bytes out of the view, so the result does not depend on the scan's memory
        // once the callback has returned. Returning false then ends the scan.
        text = bytes;
        return false;
    });
    return text;
}

TEST(EncodeDocument, StoredForm) {
    struct Case {
        json::Value doc;
        const char* text;
    };
    json::Object unsorted;
    unsorted.push_back("b", 1000000.0);
    json::Object inner;
    inner.push_back("z", "<&>");
    inner.push_back("a", json::Array{0.00001, true, nullptr});
    unsorted.push_back("a", inner);
    const Case cases[] = {
        {J(R"({"b": 1, "a": 2.5})"), R"({"a":2.5,"b":1})"},
        {json::Value(unsorted),
         R"({"a":{"a":[1e-05,true,null],"z":"\u003c\u0026\u003e"},"b":1e+06})"},
        {J("{}"), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeDocument(c.doc).value(), c.text);
    json::Object bad;
    bad.set("x", std::numeric_limits<double>::infinity());
    EXPECT_FALSE(EncodeDocument(json::Value(bad)).has_value());
}

TEST(DocIdsTest, NonNegativeAndSpread) {
    DocIds generator(42);
    std::int64_t top = 0;
    IdSet ids;
    for (int i = 0; i < 10000; ++i) {
        std::int64_t id = generator.Next();
        ASSERT_GE(id, 0);
        top = std::max(top, id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 10000u);
    EXPECT_GT(top, std::numeric_limits<std::int64_t>::max() / 2);
}

TEST(DocIdsTest, SameSeedAndNameSameIdsOtherNamesOthers) {
    DocIds first(7, "licenses"), again(7, "licenses"), other(7, "users");
    for (int i = 0; i < 100; ++i) {
        std::int64_t id = first.Next();
        EXPECT_EQ(again.Next(), id);
        EXPECT_NE(other.Next(), id);
    }
}

TEST_F(DocTest, InsertAndRead) {
    auto col = MakeCol("c");
    std::int64_t id = Insert(
        *col, R"({"n": 17, "big": 1000000, "s": "x", "list": [1, "a"], "o": {"b": 2, "a": 1}})");
    EXPECT_GE(id, 0);
    auto doc = col->Read(id);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_TRUE(doc->as_object().find("n")->is_number());
    EXPECT_EQ(doc->as_object().find("n")->as_number(), 17.0);
    EXPECT_EQ(TextForm(*doc), "map[big:1e+06 list:[1 a] n:17 o:map[a:1 b:2] s:x]");
    std::string stored = StoredText(*col, id);
    const std::string text = R"({"big":1e+06,"list":[1,"a"],"n":17,"o":{"a":1,"b":2},"s":"x"})";
    EXPECT_EQ(stored, text + std::string(text.size(), ' '));
}

// A text written by the caller is stored as it is and indexed from the
// document given with it.
TEST_F(DocTest, InsertEncoded) {
    auto col = MakeCol("c", {"k"});
    const std::string text = R"({"k":"a","n":1e+06})";
    auto id = col->InsertEncoded(text, J(R"({"n": 1000000, "k": "a"})"));
    ASSERT_TRUE(id.has_value()) << id.error();
    // The text has 19 bytes, so 38 are stored: the text and 19 spaces.
    EXPECT_EQ(StoredText(*col, *id), text + std::string(text.size(), ' '));
    EXPECT_EQ(TextForm(*col->Read(*id)), "map[k:a n:1e+06]");
    EXPECT_EQ(Query(*col, R"({"eq": "a", "in": ["k"]})"), IdSet{*id});
    // The text has 5,242,888 bytes: 5 MiB of padding and 8 of JSON around it. The document passed
    // beside it is tiny, so the refusal has to come from the size of the text.
    const std::string big = R"({"k":")" + std::string(5'242'880, 'a') + R"("})";
    EXPECT_EQ(col->InsertEncoded(big, J(R"({"k": "a"})")).error(), "Document is too large");
    // The refused insert carried the same k, so a result with just the first id shows that it
    // added no match to the index.
    EXPECT_EQ(Query(*col, R"({"eq": "a", "in": ["k"]})"), IdSet{*id});
}

TEST_F(DocTest, NonObjectsAreRefused) {
    auto col = MakeCol("c");
    for (const char* doc : {"[1]", "5", R"("x")", "true"}) {
        auto id = col->Insert(J(doc));
        ASSERT_FALSE(id.has_value()) << doc;
        EXPECT_EQ(id.error(), "Document must be a JSON object");
    }
    // A default-made value gets the same message as other non-objects here, while Update has a
    // message of its own for it (see UpdateErrors).
    EXPECT_EQ(col->Insert(json::Value()).error(), "Document must be a JSON object");
    std::int64_t id = Insert(*col, "{}");
    // The id exists, so the error can only come from the new document.
    EXPECT_EQ(col->Update(id, J("[1]")).error(), "Document must be a JSON object");
}

TEST_F(DocTest, ReadErrors) {
    auto col = MakeCol("c");
    // Covers negative ids down to the smallest one, which has no positive counterpart, as well as
    // plausible ids in an empty collection. Each has to end in the ordinary error.
    for (std::int64_t id : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{12345},
                            std::numeric_limits<std::int64_t>::min()}) {
        auto doc = col->Read(id);
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error(), "Document does not exist");
    }
}

TEST_F(DocTest, UpdateMovesIndexEntries) {
    auto col = MakeCol("c", {"name", "k"});
    std::int64_t id = Insert(*col, R"({"name": "x", "k": 1})");
    // Shares the name "x" with the first document, so the update below has to remove the entry of
    // one id and not all entries under that value.
    std::int64_t other = Insert(*col, R"({"name": "x", "k": 2})");
    ASSERT_TRUE(col->Update(id, J(R"({"name": "y", "k": 1})")).has_value());
    EXPECT_EQ(Query(*col, R"({"eq": "x", "in": ["name"]})"), IdSet{other});
    EXPECT_EQ(Query(*col, R"({"eq": "y", "in": ["name"]})"), IdSet{id});
    EXPECT_EQ(Query(*col, R"({"eq": 1, "in": ["k"]})"), IdSet{id});
    // Query answers a set, which would hide a duplicate. The scan answers a list, so a second
    // entry for the unchanged k would show. The number 1 is hashed by its text "1", and the limit
    // 0 lets all matches through.
    EXPECT_EQ(Impl(*col).hashScan("k", StrHashText("1"), 0), std::vector<std::int64_t>{id});
    EXPECT_EQ(TextForm(*col->Read(id)), "map[k:1 name:y]");
}

TEST_F(DocTest, UpdateThatMovesTheDocument) {
    auto col = MakeCol("c", {"k"});
    std::int64_t id = Insert(*col, R"({"k": "a"})");
    // The first text, {"k":"a"}, has 9 bytes and room for 18. The new one has 518, so it cannot be
    // rewritten in place and the document has to move while keeping its id.
    std::string big(500, 'z');
    ASSERT_TRUE(col->Update(id, J(fmt::format(R"({{"k": "b", "pad": "{}"}})", big))).has_value());
    EXPECT_EQ(col->Read(id)->as_object().find("pad")->as_string(), big);
    EXPECT_EQ(Query(*col, R"({"eq": "b", "in": ["k"]})"), IdSet{id});
    EXPECT_TRUE(Query(*col, R"({"eq": "a", "in": ["k"]})").empty());
    // The place left behind must not count as a document any more.
    EXPECT_EQ(Query(*col, R"("all")"), IdSet{id});
}

TEST_F(DocTest, RepeatedValuesGiveRepeatedEntries) {
    auto col = MakeCol("c", {"tags"});
    std::int64_t id = Insert(*col, R"({"tags": ["x", "x", "y"]})");
    // Each occurrence in the array makes its own entry, so "x" is listed twice for one document.
    EXPECT_EQ(Impl(*col).hashScan("tags", StrHashText("x"), 0),
              (std::vector<std::int64_t>{id, id}));
    ASSERT_TRUE(col->Delete(id).has_value());
    // Delete has to remove as many entries as the value occurs. Removing one "x" would leave the
    // other pointing at a document that is gone.
    EXPECT_TRUE(Impl(*col).hashScan("tags", StrHashText("x"), 0).empty());
    EXPECT_TRUE(Impl(*col).hashScan("tags", StrHashText("y"), 0).empty());
}

TEST_F(DocTest, UpdateChangingRepeatCount) {
    auto col = MakeCol("c", {"tags"});
    std::int64_t id = Insert(*col, R"({"tags": ["x", "x", "y"]})");
    // Takes "x" from two entries to one, "y" from one to none and "z" from none to one, so
    // comparing only which values are present would not be enough.
    ASSERT_TRUE(col->Update(id, J(R"({"tags": ["x", "z"]})")).has_value());
    EXPECT_EQ(Impl(*col).hashScan("tags", StrHashText("x"), 0), std::vector<std::int64_t>{id});
    EXPECT_TRUE(Impl(*col).hashScan("tags", StrHashText("y"), 0).empty());
    EXPECT_EQ(Impl(*col).hashScan("tags", StrHashText("z"), 0), std::vector<std::int64_t>{id});
}

TEST_F(DocTest, UpdateErrors) {
    auto col = MakeCol("c", {"k"});
    std::int64_t id = Insert(*col, R"({"k": 1})");
    EXPECT_EQ(col->Update(id, json::Value()).error(),
              fmt::format("Updating {}: input doc may not be nil", id));
    // Flipping the lowest bit gives an id that differs from the only stored one, so it is certain
    // to be missing, and it stays non-negative.
    const std::int64_t unknown = id ^ 1;
    const std::string missing = fmt::format(
        "Cannot update {}: cannot read back original document - Document does not exist", unknown);
    EXPECT_EQ(col->Update(unknown, J("{}")).error(), missing);
    // Nothing stays locked: the same id fails the same way, the stored one updates.
    EXPECT_EQ(col->Update(unknown, J("{}")).error(), missing);
    EXPECT_TRUE(col->Update(id, J(R"({"k": 2})")).has_value());
    EXPECT_TRUE(col->Update(id, J(R"({"k": 3})")).has_value());
}

TEST_F(DocTest, DeleteErrors) {
    auto col = MakeCol("c", {"k"});
    std::int64_t id = Insert(*col, R"({"k": 1})");
    ASSERT_TRUE(col->Delete(id).has_value());
    EXPECT_EQ(col->Delete(id).error(),
              fmt::format("Cannot delete {}: Document does not exist", id));
    EXPECT_EQ(col->Read(id).error(), "Document does not exist");
    EXPECT_TRUE(Query(*col, R"({"eq": 1, "in": ["k"]})").empty());
    EXPECT_TRUE(Query(*col, R"("all")").empty());
}

TEST_F(DocTest, DocumentTooLarge) {
    auto col = MakeCol("c", {"k"});
    std::string big(5'242'880, 'a');
    // The text is 8 bytes longer than the padding. The refusal has to come before anything becomes
    // visible, which the scan of all documents checks.
    auto id = col->Insert(J(fmt::format(R"({{"k": "{}"}})", big)));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), "Document is too large");
    EXPECT_TRUE(Query(*col, R"("all")").empty());
    std::int64_t small = Insert(*col, R"({"k": "small"})");
    // The padding goes in twice, for a text of 10,485,768 bytes, far beyond the room of the small
    // document.
    EXPECT_EQ(col->Update(small, J(fmt::format(R"({{"k": "{}{}"}})", big, big))).error(),
              "Document is too large");
    EXPECT_EQ(TextForm(*col->Read(small)), "map[k:small]");
    // The old index entry must survive as well: an update that removed it before checking the size
    // would leave a readable document that no query finds.
    EXPECT_EQ(Query(*col, R"({"eq": "small", "in": ["k"]})"), IdSet{small});
    // The failed update left the document unlocked.
    EXPECT_TRUE(col->Update(small, J(R"({"k": "again"})")).has_value());
    EXPECT_TRUE(col->Delete(small).has_value());
}

}  // namespace
}  // namespace kelvox::engine::testing
