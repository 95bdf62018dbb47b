// The content catalogue and the built-in lookup: the sample shipped with the
// program, what the lookup makes of each kind of item in it, the answer the
// simulator's /lookup route gives, and catalogue files added to the sample.
#include "simulator/scripting/catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "json/json.h"
#include "simulator/common/settings.h"
#include "simulator/scripting/content_metadata.h"
#include "simulator/scripting/license.h"
#include "temp_dir.h"

namespace kelvox::sim {
namespace {

// Sample items, one of each path of the lookup.
constexpr std::int64_t kApp = 1180462513;      // "software"
constexpr std::int64_t kMacApp = 1547003216;   // "mac-software"
constexpr std::int64_t kEbook = 1604437290;    // "ebook"
constexpr std::int64_t kBook = 1735126409;     // "book"
constexpr std::int64_t kSong = 1767654812;     // "song": not supported
constexpr std::int64_t kFeature = 1800182530;  // "feature-movie": not supported
constexpr std::int64_t kUnknown = 1180462514;  // not in the catalogue

// The three values are ProductTypeId, ProductTypeName and IsIrrevocable. Tests compare the whole
// LicenseType, so a right name with a wrong id or flag still fails.
const LicenseType kApplication{8, "Application", false};
const LicenseType kPublication{10, "Publication", true};

ContentLookup Builtin() {
    return ContentLookup{BuiltinCatalog(), {}, {}};
}

TEST(BuiltinCatalogTest, AFewDozenApplicationsAndPublicationsAndSomeOtherKinds) {
    // The reference is kept after the pointer returned by BuiltinCatalog() is gone, so the
    // catalogue has to live on beyond the call.
    const auto& items = BuiltinCatalog()->Items();
    EXPECT_GE(items.size(), 24u);
    EXPECT_LE(items.size(), 60u);
    std::set<std::int64_t> ids;
    int apps = 0, publications = 0, others = 0;
    for (const CatalogItem& item : items) {
        // insert() reports false in second when the id was there before, which makes this the
        // check for duplicates.
        EXPECT_TRUE(ids.insert(item.AdamId).second) << item.AdamId;
        EXPECT_GE(item.AdamId, 100000000) << "believable adamIds";
        EXPECT_FALSE(item.Name.empty()) << item.AdamId;
        auto type = LicenseTypeForKind(item.Kind);
        // Each comparison adds 0 or 1. A kind without a license type gives an empty result, which
        // equals neither constant and so counts under others.
        apps += type == kApplication;
        publications += type == kPublication;
        others += !type;
    }
    EXPECT_GE(apps, 10);
    EXPECT_GE(publications, 5);
    EXPECT_GE(others, 1);
}

// Every path of the lookup, through the license generator and the check.
TEST(BuiltinLookupTest, KindOfEachItemDecidesItsLicensesOrRefusal) {
    Random random;
    const std::string refusal =
        "Please specify a correct Kavlen adamId for an app or an ovrel to generate licenses. "
        "Invalid adamId: ";
    const std::pair<std::int64_t, std::optional<LicenseType>> cases[] = {
        {kApp, kApplication},     {kMacApp, kApplication}, {kEbook, kPublication},
        {kBook, kPublication},    {kSong, std::nullopt},   {kFeature, std::nullopt},
        {kUnknown, std::nullopt},
    };
    for (const auto& [adamId, type] : cases) {
        auto found = LicenseTypeForAdamId(Builtin(), adamId);
        ASSERT_TRUE(found) << "the catalogue never fails: " << found.error();
        EXPECT_EQ(*found, type) << adamId;
        EXPECT_EQ(isValidAdamId(Builtin(), adamId), type.has_value()) << adamId;

        auto made = GenerateRandomLicenses(random, Builtin(), adamId, 2);
        if (!type) {
            ASSERT_FALSE(made) << adamId;
            EXPECT_EQ(made.error(), refusal + std::to_string(adamId) + "\n");
            continue;
        }
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(made->size(), 2u);
        for (const License& license : *made) {
            EXPECT_EQ(license.AdamId, adamId);
            EXPECT_EQ(license.ProductTypeId, type->ProductTypeId);
            EXPECT_EQ(license.ProductTypeName, type->ProductTypeName);
            EXPECT_EQ(license.IsIrrevocable, type->IsIrrevocable);
            EXPECT_EQ(license.PricingParam, "STDQ");
        }
    }
}

TEST(LookupAnswerTest, TheShapeOfTheLookupServicesAnswer) {
    EXPECT_EQ(json::Encode(LookupAnswer(*BuiltinCatalog(), kApp)),
              R"({"resultCount":1,"results":[{"adamId":1180462513,"kind":"software",)"
              R"("name":"Quillbridge Writer"}]})");
    // An unknown id is an ordinary answer with a zero count and an empty array, not an error.
    EXPECT_EQ(json::Encode(LookupAnswer(*BuiltinCatalog(), kUnknown)),
              R"({"resultCount":0,"results":[]})");
}

TEST(CatalogDocumentTest, PrintedCatalogReadsBackAsTheSameItems) {
    const std::string document = CatalogDocument(*BuiltinCatalog());
    EXPECT_TRUE(
        document.starts_with("[\n  {\n    \"adamId\": 1180462513,\n    \"kind\": "
                             "\"software\",\n    \"name\": \"Quillbridge Writer\"\n  },"))
        << document;
    auto items = ParseCatalogItems(document);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, BuiltinCatalog()->Items());
}

class CatalogFileTest : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the path is returned. A second call in the same test overwrites the first text.
    std::string Write(const std::string& text) {
        std::ofstream(path_) << text;
        return path_;
    }

    test::TempDir dir_;
    // Built from dir_, so it has to be declared after it: members are initialised in order of
    // declaration.
    std::string path_ = (dir_.path() / "items.json").string();
};

TEST_F(CatalogFileTest, ItemsReplaceTheBuiltInOneOfTheirAdamIdOrAreAdded) {
    // Three items, of which the first shares its id with a sample item. The second has keys in
    // other cases and an extra "price", which is passed over.
    Write(R"([{"adamId": 1180462513, "kind": "podcast", "name": "Renamed"},
              {"ADAMID": 900000001, "Kind": "EBOOK", "name": "Our Own Book", "price": 3},
              {"adamId": 900000002, "kind": "software", "name": "Our Own App"}])");
    auto catalog = LoadCatalog(path_);
    ASSERT_TRUE(catalog) << catalog.error();
    const auto& builtin = BuiltinCatalog()->Items();
    const auto& items = catalog->Items();
    // Three items were read but one took an existing place, hence two more than the sample. The
    // indexing below relies on this size.
    ASSERT_EQ(items.size(), builtin.size() + 2);
    EXPECT_EQ(items.front(), (CatalogItem{kApp, "podcast", "Renamed"})) << "replaced in place";
    EXPECT_TRUE(std::equal(builtin.begin() + 1, builtin.end(), items.begin() + 1));
    // New items follow the sample in file order, so the first of them stands at index
    // builtin.size(). Its kind is stored as written, in capitals.
    EXPECT_EQ(items[builtin.size()], (CatalogItem{900000001, "EBOOK", "Our Own Book"}));
    EXPECT_EQ(items.back(), (CatalogItem{900000002, "software", "Our Own App"}));

    auto lookup = MakeContentLookup(kBuiltinLookup, path_, 10);
    ASSERT_TRUE(lookup) << lookup.error();
    EXPECT_FALSE(isValidAdamId(*lookup, kApp)) << "now a podcast";
    // "EBOOK" still gives a publication, so the comparison of kinds disregards case although the
    // stored text does not change.
    EXPECT_EQ(LicenseTypeForAdamId(*lookup, 900000001).value(), kPublication);
    EXPECT_EQ(LicenseTypeForAdamId(*lookup, 900000002).value(), kApplication);
    EXPECT_EQ(LicenseTypeForAdamId(*lookup, kBook).value(), kPublication) << "kept";
    EXPECT_EQ(BuiltinCatalog()->Find(kApp)->Kind, "software") << "the sample is unchanged";
}

TEST_F(CatalogFileTest, MalformedFilesAreRefusedNamingTheFileAndTheProblem) {
    // Each case pairs a file's text with the start of its expected problem. Items are numbered
    // from 1, so the bare 7 in second place is "item 2". An id repeated within one file is
    // refused, while one shared with the sample replaces that item.
    const std::pair<std::string, std::string> cases[] = {
        {"", "not JSON: "},
        {R"([{"adamId": 5, "kind": "app", "name": "A"})", "not JSON: "},
        {R"({"adamId": 5, "kind": "app", "name": "A"})", "not a JSON array of items"},
        {R"([{"adamId": 5, "kind": "app", "name": "A"}, 7])", "item 2: not a JSON object"},
        {R"([{"adamId": "5", "kind": "app", "name": "A"}])",
         "item 1: json: cannot unmarshal string into field CatalogItem.adamId of type int64"},
        {R"([{"adamId": 5.5, "kind": "app", "name": "A"}])", "item 1: json: cannot unmarshal"},
        {R"([{"kind": "app", "name": "A"}])", "item 1: \"adamId\" must be a positive integer"},
        {R"([{"adamId": -5, "kind": "app", "name": "A"}])",
         "item 1: \"adamId\" must be a positive integer"},
        {R"([{"adamId": 5, "name": "A"}])", "item 1: \"kind\" must be a non-empty text"},
        {R"([{"adamId": 5, "kind": "app", "name": ""}])",
         "item 1: \"name\" must be a non-empty text"},
        {R"([{"adamId": 5, "kind": "app", "name": "A"}, {"adamId": 6, "kind": "app", "name": "B"},
             {"adamId": 5, "kind": "book", "name": "C"}])",
         "item 3: adamId 5 is item 1 already"},
    };
    for (const auto& [text, problem] : cases) {
        Write(text);
        auto catalog = LoadCatalog(path_);
        ASSERT_FALSE(catalog) << text;
        const std::string prefix = "catalog file " + path_ + ": " + problem;
        // Only the start is compared, which lets a case leave out the JSON parser's own wording.
        // substr() cuts at the end of a shorter error, so that fails the comparison and does not
        // throw.
        EXPECT_EQ(catalog.error().substr(0, prefix.size()), prefix) << catalog.error();
    }
    // A file that can't be opened gives the system's message after "open" and the path, without
    // the "catalog file" prefix of the content errors.
    auto missing = LoadCatalog(path_ + ".missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open " + path_ + ".missing: No such file or directory");
}

TEST_F(CatalogFileTest, AnEmptyListAddsNothing) {
    // An empty array is a valid file, unlike the empty text refused above.
    Write("[]");
    auto catalog = LoadCatalog(path_);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->Items(), BuiltinCatalog()->Items());
}

TEST(MakeContentLookupTest, BuiltinCatalogOrOutsideService) {
    auto builtin = MakeContentLookup(kBuiltinLookup, "", 10);
    ASSERT_TRUE(builtin) << builtin.error();
    ASSERT_NE(builtin->catalog, nullptr);
    EXPECT_EQ(builtin->catalog->Items(), BuiltinCatalog()->Items());

    auto outside = MakeContentLookup("http://127.0.0.1:9100", "", 0);
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_EQ(outside->catalog, nullptr);
    EXPECT_EQ(outside->serviceURL, "http://127.0.0.1:9100");
    EXPECT_EQ(outside->timeout, std::chrono::seconds(1)) << "at least one second";

    auto both = MakeContentLookup("http://127.0.0.1:9100", "items.json", 10);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(),
              "-catalog items.json needs -lookup builtin; -lookup is "
              "http://127.0.0.1:9100");
}

}  // namespace
}  // namespace kelvox::sim
