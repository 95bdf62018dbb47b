// Query evaluation: the query forms, their messages, odd queries, and the
// two ways of evaluating integer ranges.
#include <random>

#include "db_fixture.h"

namespace kelvox::engine::testing {
namespace {

using Q = engine::Query;

// Gives each test a new collection whose paths "name" and "k" are indexed. Lookups, ranges and
// existence queries on another path, such as "other" or "nope" below, end with the "Please index"
// error.
class QueryTest : public DBTest {
protected:
    void SetUp() override {
        DBTest::SetUp();
        col_ = MakeCol("c", {"name", "k"});
    }
    void TearDown() override {
        col_.reset();
        DBTest::TearDown();
    }
    std::shared_ptr<Col> col_;
};

TEST_F(QueryTest, Lookup) {
    std::int64_t x1 = Insert(*col_, R"({"name": "x", "k": 5})");
    // An array under an indexed path is matched by its elements: the second one, "x", is enough to
    // select this document.
    std::int64_t x2 = Insert(*col_, R"({"name": ["y", "x"], "k": 5})");
    std::int64_t y = Insert(*col_, R"({"name": "y", "k": "5"})");
    Insert(*col_, R"({"name": "z", "k": 5.5})");
    EXPECT_EQ(Query(*col_, R"({"eq": "x", "in": ["name"]})"), (IdSet{x1, x2}));
    // A number and a text with the same text form are equal.
    EXPECT_EQ(Query(*col_, R"({"eq": 5, "in": ["k"]})"), (IdSet{x1, x2, y}));
    EXPECT_EQ(Query(*col_, R"({"eq": "5", "in": ["k"]})"), (IdSet{x1, x2, y}));
    EXPECT_EQ(Query(*col_, R"({"eq": 5, "in": ["k"], "limit": 1})").size(), 1u);
    // A fractional limit is cut to a whole number: 1.9 gives one id, where rounding up would give
    // two of the three.
    EXPECT_EQ(Query(*col_, R"({"eq": 5, "in": ["k"], "limit": 1.9})").size(), 1u);
    // Zero and negative limits mean no limit, so all three matches come back.
    EXPECT_EQ(Query(*col_, R"({"eq": 5, "in": ["k"], "limit": 0})").size(), 3u);
    EXPECT_EQ(Query(*col_, R"({"eq": 5, "in": ["k"], "limit": -4})").size(), 3u);
    // A value found nowhere under an indexed path is an empty answer; an unindexed path is an
    // error that names the path and prints the query.
    EXPECT_TRUE(Query(*col_, R"({"eq": "w", "in": ["name"]})").empty());
    EXPECT_EQ(QueryError(*col_, R"({"eq": "x", "in": ["other"]})"),
              "Please index other and retry query map[eq:x in:[other]]");
}

// The direct lookup answers as the query it stands for, errors included.
TEST_F(QueryTest, EvalLookupAnswersAsTheQuery) {
    Insert(*col_, R"({"name": "x", "k": 5})");
    Insert(*col_, R"({"name": ["y", "x"], "k": 5})");
    Insert(*col_, R"({"name": "y", "k": "5"})");
    struct Case {
        const char* field;
        const char* value;
        std::int64_t limit;
    };
    for (const Case& c : {Case{"name", R"("x")", 0}, Case{"k", "5", 0}, Case{"k", R"("5")", 0},
                          Case{"k", "5", 1}, Case{"k", "5", -4}, Case{"name", R"("w")", 0},
                          Case{"other", R"("x")", 0}, Case{"other", "5", 2}}) {
        json::Object query;
        query.push_back("eq", J(c.value));
        query.push_back("in", json::Array{json::Value(c.field)});
        // The error for an unindexed path prints the query. A limit of 0 is left out here, so
        // EvalLookup given 0 must word its error as for a query without that member.
        if (c.limit != 0) query.push_back("limit", json::Value(c.limit));
        IdSet expected, got;
        CheckedDocs expectedDocs, gotDocs;
        auto want = EvalQuery(query, *col_, expected, &expectedDocs);
        auto have = EvalLookup(c.field, J(c.value), c.limit, *col_, got, &gotDocs);
        SCOPED_TRACE(fmt::format("{} {} {}", c.field, c.value, c.limit));
        EXPECT_EQ(have.has_value(), want.has_value());
        // error() may be called only while no value is held, so the texts are compared when both
        // calls failed; one failing alone is caught by the line above.
        if (!have && !want) EXPECT_EQ(have.error(), want.error());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(gotDocs.docs.size(), expectedDocs.docs.size());
    }
}

// The typed builder makes the JSON queries it stands for, and they answer
// alike, errors included.
TEST_F(QueryTest, BuilderMakesTheJsonQueries) {
    Insert(*col_, R"({"name": "x", "k": 5})");
    Insert(*col_, R"({"name": ["y", "x"], "k": 7})");
    Insert(*col_, R"({"k": "6"})");
    struct Case {
        Q query;
        const char* json;
    };
    // With k holding 5, 7 and "6", the range 4 to 6 selects two documents, and 7 down to 5 with
    // limit 1 stops after one. Q::Id(12) stands for the text "12", since a bare JSON number
    // selects nothing.
    const Case cases[] = {
        {Q::All(), R"("all")"},
        {Q::Id(12), R"("12")"},
        {Q::Eq({"name"}, json::Value("x")), R"({"eq": "x", "in": ["name"]})"},
        {Q::Eq({"k"}, json::Value(5), 1), R"({"eq": 5, "in": ["k"], "limit": 1})"},
        {Q::Eq({"other"}, json::Value("x")), R"({"eq": "x", "in": ["other"]})"},
        {Q::Has({"name"}), R"({"has": ["name"]})"},
        {Q::Has({"name"}, 1), R"({"has": ["name"], "limit": 1})"},
        {Q::IntRange({"k"}, 4, 6), R"({"in": ["k"], "int-from": 4, "int-to": 6})"},
        {Q::IntRange({"k"}, 7, 5, 1), R"({"in": ["k"], "int-from": 7, "int-to": 5, "limit": 1})"},
        {Q::Union({Q::Eq({"name"}, json::Value("y")), Q::Id(3)}),
         R"([{"eq": "y", "in": ["name"]}, "3"])"},
        {Q::Intersect({Q::All(), Q::Eq({"k"}, json::Value(5))}),
         R"({"n": ["all", {"eq": 5, "in": ["k"]}]})"},
        {Q::Complement({Q::Has({"name"}), Q::Eq({"name"}, json::Value("y"))}),
         R"({"c": [{"has": ["name"]}, {"eq": "y", "in": ["name"]}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::Write(c.query.Json()), json::Write(J(c.json)));
        IdSet built, written;
        auto have = EvalQuery(c.query, *col_, built);
        auto want = EvalQuery(J(c.json), *col_, written);
        EXPECT_EQ(have.has_value(), want.has_value());
        if (!have && !want) EXPECT_EQ(have.error(), want.error());
        EXPECT_EQ(built, written);
    }
}

TEST_F(QueryTest, LookupRereadsCandidates) {
    // An index entry whose document no longer holds the value is not
    // selected: simulate one by putting a stray entry.
    std::int64_t id = Insert(*col_, R"({"name": "a"})");
    // The index is keyed by hash, so an entry is just a candidate: two texts can share a hash.
    // This one files the document named "a" under the hash of "b"; the lookup must read the
    // document and drop it.
    HashTable* f = Impl(*col_).indexFile("name", StrHashText("b"));
    ASSERT_TRUE(f->Put(StrHashText("b"), id).has_value());
    EXPECT_TRUE(Query(*col_, R"({"eq": "b", "in": ["name"]})").empty());
}

TEST_F(QueryTest, LookupKeepsTheDocumentsItMatched) {
    std::int64_t a = Insert(*col_, R"({"name": "x", "k": 1})");
    std::int64_t b = Insert(*col_, R"({"name": "x", "k": 2})");
    Insert(*col_, R"({"name": "y", "k": 3})");
    // A stray entry: its document is read but does not match, so not kept.
    std::int64_t c = Insert(*col_, R"({"name": "z"})");
    HashTable* f = Impl(*col_).indexFile("name", StrHashText("x"));
    ASSERT_TRUE(f->Put(StrHashText("x"), c).has_value());

    IdSet result;
    CheckedDocs checked;
    ASSERT_TRUE(
        EvalQuery(J(R"({"n": [{"eq": "x", "in": ["name"]}, "all"]})"), *col_, result, &checked));
    EXPECT_EQ(result, (IdSet{a, b}));
    ASSERT_EQ(checked.docs.size(), 2u);
    EXPECT_EQ(checked.take(a), col_->Read(a).value());
    EXPECT_EQ(checked.take(b), col_->Read(b).value());
    EXPECT_EQ(checked.take(a), std::nullopt);

    // No more than the capacity is kept; the ids are all found.
    CheckedDocs small{.capacity = 1};
    result.clear();
    ASSERT_TRUE(EvalQuery(J(R"({"eq": "x", "in": ["name"]})"), *col_, result, &small));
    EXPECT_EQ(result, (IdSet{a, b}));
    EXPECT_EQ(small.docs.size(), 1u);
}

TEST_F(QueryTest, AllAndIds) {
    std::int64_t a = Insert(*col_, R"({"name": "x"})");
    std::int64_t b = Insert(*col_, R"({"name": "y"})");
    EXPECT_EQ(Query(*col_, R"("all")"), (IdSet{a, b}));
    // A text that reads as an integer selects that id as it stands, with no check that a document
    // has it.
    EXPECT_EQ(Query(*col_, R"(["5", "7"])"), (IdSet{5, 7}));
    // One leading sign is accepted, and 9223372036854775807 is the largest signed 64-bit value.
    EXPECT_EQ(Query(*col_, R"(["+5", "-7", "9223372036854775807"])"),
              (IdSet{5, -7, 9223372036854775807}));
    // A bare number is neither an id nor an error: it selects nothing. The same goes for true,
    // null and 1.5 inside a union.
    EXPECT_EQ(Query(*col_, "42"), IdSet{});
    EXPECT_EQ(Query(*col_, "[true, null, 1.5, []]"), IdSet{});
}

TEST_F(QueryTest, SetOperations) {
    std::int64_t x = Insert(*col_, R"({"name": "x", "k": 1})");
    std::int64_t y = Insert(*col_, R"({"name": "y", "k": 1})");
    std::int64_t z = Insert(*col_, R"({"name": "z", "k": 2})");
    EXPECT_EQ(Query(*col_, R"(["all", {"c": [{"eq": "x", "in": ["name"]}]}])"), (IdSet{y, z}));
    EXPECT_EQ(Query(*col_, R"({"c": [{"eq": "x", "in": ["name"]}]})"), IdSet{x});
    EXPECT_EQ(Query(*col_, R"({"c": [{"eq": 1, "in": ["k"]}, {"eq": "y", "in": ["name"]}]})"),
              IdSet{x});
    EXPECT_EQ(Query(*col_, R"({"n": [{"eq": 1, "in": ["k"]}, {"eq": "y", "in": ["name"]}]})"),
              IdSet{y});
    // An intersection replaces what the union gathered before it.
    EXPECT_EQ(Query(*col_, R"([{"eq": 2, "in": ["k"]}, {"n": [{"eq": 1, "in": ["k"]}]}])"),
              (IdSet{x, y}));
    EXPECT_EQ(Query(*col_, R"(["all", {"n": []}])"), (IdSet{x, y, z}));
    EXPECT_EQ(Query(*col_, R"({"n": ["all", "12345"]})"), IdSet{});
}

TEST_F(QueryTest, PathExistence) {
    std::int64_t a = Insert(*col_, R"({"k": 1})");
    std::int64_t b = Insert(*col_, R"({"k": [1, 2]})");
    // null counts as no value, so this document is not selected; false below counts as one.
    Insert(*col_, R"({"k": null})");
    Insert(*col_, R"({"name": "x"})");
    std::int64_t c = Insert(*col_, R"({"k": false})");
    EXPECT_EQ(Query(*col_, R"({"has": ["k"]})"), (IdSet{a, b, c}));
    // Two index entries can belong to one document, as with the array [1, 2], so a limit of 2 may
    // end with fewer than two distinct ids.
    EXPECT_LE(Query(*col_, R"({"has": ["k"], "limit": 2})").size(), 2u);
    EXPECT_EQ(Query(*col_, R"({"has": ["k"], "limit": 1})").size(), 1u);
}

TEST_F(QueryTest, IntRange) {
    std::map<int, std::int64_t> ids;
    for (int v : {1, 2, 3, 4}) ids[v] = Insert(*col_, fmt::format(R"({{"k": "{}"}})", v));
    std::int64_t num = Insert(*col_, R"({"k": 3})");
    Insert(*col_, R"({"k": 1000000})");  // stored as 1e+06
    std::int64_t text = Insert(*col_, R"({"k": "1000000"})");
    EXPECT_EQ(Query(*col_, R"({"int-from": 1, "int-to": 3, "in": ["k"]})"),
              (IdSet{ids[1], ids[2], ids[3], num}));
    EXPECT_EQ(Query(*col_, R"({"int-from": 3, "int-to": 1, "in": ["k"]})"),
              (IdSet{ids[1], ids[2], ids[3], num}));
    // The spellings with a space work too, and bounds are cut to integers: 2.9 becomes 2, so the
    // range is 2 to 2. Rounding to 3 would also select the documents holding 3.
    EXPECT_EQ(Query(*col_, R"({"int from": 2.9, "int to": 2, "in": ["k"]})"), IdSet{ids[2]});
    // Range values are matched by text form. The number 1000000 is written 1e+06 and is missed;
    // the text "1000000" is found.
    EXPECT_EQ(Query(*col_, R"({"int-from": 999999, "int-to": 1000001, "in": ["k"]})"), IdSet{text});
    // Downwards with limit 1: the first value visited is 4.
    IdSet first = Query(*col_, R"({"int-from": 4, "int-to": 1, "in": ["k"], "limit": 1})");
    EXPECT_EQ(first, IdSet{ids[4]});
}

// Wide ranges walk the index's entries instead of every integer; the result
// is the same as the value-by-value walk.
TEST_F(QueryTest, WideRangeMatchesNarrowWalk) {
    IdSet expected;
    for (int v = -5; v <= 30; v += 3)
        expected.insert(Insert(*col_, fmt::format(R"({{"k": {}}})", v)));
    for (int v = 0; v <= 30; v += 7)
        expected.insert(Insert(*col_, fmt::format(R"({{"k": "{}"}})", v)));
    expected.insert(Insert(*col_, R"({"k": [100000000, 3]})"));
    for (const char* other :
         {R"({"k": "07"})", R"({"k": "+7"})", R"({"k": "-0"})", R"({"k": 2.5})",
          R"({"k": 1000000})", R"({"k": "x"})", R"({"k": true})", R"({"name": "x"})"})
        Insert(*col_, other);
    IdSet narrow = Query(*col_, R"({"int-from": -5, "int-to": 30, "in": ["k"]})");
    IdSet wide = Query(*col_, R"({"int-from": -1e15, "int-to": 31, "in": ["k"]})");
    IdSet widest = Query(*col_, R"({"int-from": 1e300, "int-to": -1e300, "in": ["k"]})");
    EXPECT_EQ(narrow, expected);
    EXPECT_EQ(wide, expected);
    // 100000000 is a whole integer text form too.
    IdSet withBig = expected;
    EXPECT_EQ(widest, withBig);
    EXPECT_EQ(Query(*col_, R"({"int-from": 0, "int-to": 1e15, "in": ["k"], "limit": 2})").size(),
              2u);
}

TEST_F(QueryTest, HugeRangeReturnsPromptly) {
    std::int64_t id = Insert(*col_, R"({"k": "1700000000"})");
    Insert(*col_, R"({"k": "-1"})");
    EXPECT_EQ(Query(*col_, R"({"int-from": 0, "int-to": 4611686018427387904, "in": ["k"]})"),
              IdSet{id});
    EXPECT_EQ(Query(*col_, R"({"int-from": 0, "int-to": 9.3e18, "in": ["k"]})"), IdSet{id});
}

TEST_F(QueryTest, WrongShapes) {
    struct Case {
        const char* query;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "Query map[] does not contain any operation (lookup/union/etc)"},
        {R"({"x": 1, "in": ["k"]})",
         "Query map[in:[k] x:1] does not contain any operation (lookup/union/etc)"},
        {R"("x")", "x is not a document PK ID"},
        {R"("")", " is not a document PK ID"},
        {R"("5x")", "5x is not a document PK ID"},
        {R"("99999999999999999999")", "99999999999999999999 is not a document PK ID"},
        {R"("+-5")", "+-5 is not a document PK ID"},
        {R"(" 5")", " 5 is not a document PK ID"},
        {R"({"eq": 1})", "Missing lookup path `in`"},
        {R"({"eq": 1, "in": "k"})", "Expecting vector lookup path `in`, but k given"},
        {R"({"eq": 1, "in": {"a": [1, null]}})",
         "Expecting vector lookup path `in`, but map[a:[1 <nil>]] given"},
        {R"({"eq": 1, "in": ["k"], "limit": "2"})", "Expecting `limit` as a number, but 2 given"},
        {R"({"eq": 1, "in": ["k"], "limit": null})",
         "Expecting `limit` as a number, but <nil> given"},
        {R"({"eq": 1, "in": [["k"]]})", "Please index [k] and retry query map[eq:1 in:[[k]]]"},
        {R"({"eq": 1, "in": []})", "Please index  and retry query map[eq:1 in:[]]"},
        {R"({"has": "k"})", "Expecting vector path, but k given"},
        {R"({"has": ["k"], "limit": []})", "Expecting `limit` as a number, but [] given"},
        {R"({"has": ["nope"]})", "Please index [nope] and retry query map[has:[nope]]"},
        {R"({"n": 5})", "Expecting a vector of sub-queries, but 5 given"},
        {R"({"c": {"a": 1}})", "Expecting a vector of sub-queries, but map[a:1] given"},
        {R"({"n": [{}]})", "Query map[] does not contain any operation (lookup/union/etc)"},
        {R"({"int-from": 1, "int-to": 2})", "Missing path `in`"},
        {R"({"int-from": 1, "int-to": 2, "in": {}})",
         "Expecting vector path `in`, but map[] given"},
        {R"({"int-from": 1, "in": ["k"]})", "Missing `int-to`"},
        {R"({"int-from": "a", "int-to": 2, "in": ["k"]})",
         "Expecting `int-from` as an integer, but a given"},
        {R"({"int-from": 1, "int-to": "2", "in": ["k"]})",
         "Expecting `int-to` as an integer, but 2 given"},
        {R"({"int-from": 1, "int to": null, "in": ["k"]})",
         "Expecting `int-to` as an integer, but <nil> given"},
        {R"({"int from": [], "int-to": 2, "in": ["k"]})",
         "Expecting `int-from` as an integer, but [] given"},
        {R"({"int-from": 1, "int-to": 2, "in": ["nope"]})",
         "Please index [nope] and retry query map[in:[nope] int-from:1 int-to:2]"},
        {R"({"int-from": 1, "int-to": 2, "in": ["k"], "limit": true})",
         "Expecting `limit` as a number, but true given"},
        {R"(["1", {}, "2"])", "Query map[] does not contain any operation (lookup/union/etc)"},
    };
    for (const auto& c : cases) EXPECT_EQ(QueryError(*col_, c.query), c.error) << c.query;
}

TEST_F(QueryTest, OperatorPrecedence) {
    std::int64_t a = Insert(*col_, R"({"name": "x", "k": 1})");
    // "eq" wins over everything; "has" over "n".
    EXPECT_EQ(Query(*col_, R"({"eq": "x", "in": ["name"], "has": 5, "n": 5})"), IdSet{a});
    EXPECT_EQ(Query(*col_, R"({"has": ["k"], "n": 5, "int-from": "a"})"), IdSet{a});
    EXPECT_EQ(QueryError(*col_, R"({"n": 5, "c": []})"),
              "Expecting a vector of sub-queries, but 5 given");
}

TEST_F(QueryTest, FailuresKeepIdsAlreadyAdded) {
    IdSet result;
    // Sub-queries run in order into the caller's set: 5 is added, "x" fails, and 6 is not reached.
    // After an error the set is therefore a partial answer.
    auto st = EvalQuery(J(R"(["5", "x", "6"])"), *col_, result);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(result, IdSet{5});
}

// Random JSON values as queries: every one evaluates or fails with a
// message; none crashes.
TEST_F(QueryTest, RandomQueriesNeverCrash) {
    for (int i = 0; i < 30; ++i)
        Insert(*col_, fmt::format(R"({{"name": "n{}", "k": {}}})", i % 4, i % 7));
    std::mt19937 rng(7);
    const char* keys[] = {"eq",       "in",     "has",    "n",     "c", "int-from",
                          "int from", "int-to", "int to", "limit", "x"};
    std::function<json::Value(int)> gen = [&](int depth) -> json::Value {
        switch (rng() % (depth > 3 ? 6 : 8)) {
            case 0:
                return json::Value();
            case 1:
                return json::Value(rng() % 2 == 0);
            case 2: {
                const double nums[] = {0, 1, -1, 3.7, 1e300, -1e300, 9.3e18, 6, 1000000, -0.5};
                return json::Value(nums[rng() % 10]);
            }
            case 3: {
                const char* strs[] = {"all", "k", "name", "12", "x", "", "-3", "n1"};
                return json::Value(strs[rng() % 8]);
            }
            case 4:
                return json::Value(json::Array{json::Value("k")});
            case 5:
                return json::Value(json::Array{json::Value("name")});
            case 6: {
                json::Array a;
                for (unsigned n = rng() % 4; n > 0; --n) a.push_back(gen(depth + 1));
                return json::Value(std::move(a));
            }
            default: {
                json::Object o;
                for (unsigned n = rng() % 5; n > 0; --n) o.set(keys[rng() % 11], gen(depth + 1));
                return json::Value(std::move(o));
            }
        }
    };
    int failures = 0;
    for (int i = 0; i < 3000; ++i) {
        IdSet result;
        json::Value q = gen(0);
        if (!EvalQuery(q, *col_, result)) ++failures;
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace kelvox::engine::testing
