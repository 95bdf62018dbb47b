// License and asset listings against a real store seeded with licenses:
// page counting and tokens, the override index, filters, since-modified
// listings over the license journal, device listings, and asset counts after
// assignments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "json/json.h"
#include "simulator/api/get_zol_assets.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/paging_token.h"
#include "simulator/common/random.h"
#include "simulator/common/request_values.h"
#include "simulator/common/settings.h"
#include "simulator/server/server.h"

namespace kelvox::sim {
namespace {

class LicenseListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test programs that run side by side out of each other's
        // store.
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvox_license_listing_test_" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left behind.
        std::filesystem::remove_all(dir_);
        auto store = OpenDatabase(dir_.string());
        ASSERT_TRUE(store.has_value()) << store.error();
        server_.db = std::move(*store);
        // The store shares the server's manual clock, so times it takes from the clock agree with
        // Now() in the tests.
        server_.db->SetClock(&server_.GetClock());
        server_.configuration.store(NewConfiguration(server_.GetClock().Now()));
        token_ = server_.GetConfiguration()->token->text;
        // Listing tokens carry this id, and the tests below build tokens with it, or with a
        // different one to have them refused.
        server_.process_id = ::getpid();
    }
    void TearDown() override {
        // The store is let go before its directory is deleted.
        server_.db.reset();
        std::filesystem::remove_all(dir_);
    }

    Database& db() { return *server_.db; }
    std::int64_t Now() const { return server_.GetClock().NowSeconds(); }

    ApiResult Call(ApiOperation operation, const std::string& fields = "") {
        http::Request request;
        request.method = "POST";
        request.host = "sim.test:8080";
        request.body =
            R"({"sToken": ")" + token_ + "\"" + (fields.empty() ? "" : ", ") + fields + "}";
        return operation(server_, request);
    }
    // The reply object of a call answered with HTTP 200.
    json::Object List(const std::string& fields = "") {
        auto result = Call(handleGetZOLLicenses, fields);
        EXPECT_EQ(result.status, 200) << fields;
        return result.response && result.response->is_object() ? result.response->as_object()
                                                               : json::Object();
    }

    // Stores `count` free licenses of one adamId and pricing, and their asset.
    std::vector<License> Insert(int count, std::int64_t adam_id = 7,
                                const std::string& pricing = "STDQ") {
        std::vector<License> licenses(count);
        for (auto& license : licenses) {
            license.LicenseId = Random().RandomNumber();
            license.AdamId = adam_id;
            license.PricingParam = pricing;
            license.ProductTypeName = "Application";
            license.DeviceAssignable = true;
        }
        EXPECT_TRUE(db().Licenses().InsertLicenses(licenses).has_value());
        if (count > 0) {
            EXPECT_TRUE(db().Assets().UpdateAssetsForLicense(licenses.front(), count).has_value());
        }
        return licenses;
    }

    std::filesystem::path dir_;
    // A manual clock: time moves only when the test moves it.
    Server server_{std::make_shared<Clock>(SysTime(std::chrono::seconds(1'800'000'000)))};
    std::string token_;
};

std::int64_t Int(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    // A missing member reads as 0 and one that is no integer as -999. A check for 0 therefore also
    // passes when the member is absent; where that matters, use contains.
    return value ? GetIntValue(*value).value_or(-999) : 0;
}

std::string Text(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    // A member that is absent or not a string gives an empty text.
    return value && value->is_string() ? value->as_string() : std::string();
}

std::vector<std::int64_t> LicenseIds(const json::Object& reply) {
    std::vector<std::int64_t> ids;
    // A reply without "licenses" gives an empty list. Order and repeats are kept as they were in
    // the reply.
    if (const json::Value* licenses = reply.find("licenses"))
        for (const auto& license : licenses->as_array())
            ids.push_back(Int(license.as_object(), "licenseId"));
    return ids;
}

std::string Member(std::string_view key, const std::string& text) {
    // The text is not escaped, so it must not contain quotes or backslashes.
    return "\"" + std::string(key) + "\": \"" + text + "\"";
}

TEST_F(LicenseListingTest, PagesOfSixHundredWithOverride) {
    auto inserted = Insert(1250);
    std::set<std::int64_t> expected;
    for (const auto& license : inserted) expected.insert(license.LicenseId);

    auto first = List();
    EXPECT_EQ(LicenseIds(first).size(), 600u);
    EXPECT_EQ(Int(first, "totalCount"), 1250);
    EXPECT_EQ(Int(first, "totalBatchCount"), 3);
    EXPECT_EQ(Int(first, "batchCount"), 600);
    EXPECT_FALSE(first.contains("sinceModifiedToken"));
    auto batch = decodeLicenseBatchToken(Text(first, "batchToken"));
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch,
              (LicenseBatchToken{600, 0, batch->end_ts, 1250, 3, 0, "", 1, server_.process_id}));
    EXPECT_EQ(batch->end_ts, Now());
    for (const auto& license : first.find("licenses")->as_array()) {
        EXPECT_FALSE(license.as_object().contains("mod_id"));
        EXPECT_FALSE(license.as_object().contains("mod_timestamp"));
    }

    const std::string batch1 = Member("batchToken", Text(first, "batchToken"));
    auto second = List(batch1);
    EXPECT_EQ(LicenseIds(second).size(), 600u);
    EXPECT_FALSE(second.contains("totalCount"));
    EXPECT_EQ(Int(second, "totalBatchCount"), 0);
    EXPECT_TRUE(second.contains("batchToken"));

    auto third = List(Member("batchToken", Text(second, "batchToken")));
    EXPECT_EQ(LicenseIds(third).size(), 50u);
    EXPECT_EQ(Int(third, "batchCount"), 50);
    EXPECT_FALSE(third.contains("batchToken"));
    auto smt = decodeLicenseSMTToken(Text(third, "sinceModifiedToken"));
    ASSERT_TRUE(smt);
    EXPECT_EQ(*smt, (LicenseSMTToken{batch->end_ts, 0, "", server_.process_id}));

    std::set<std::int64_t> listed;
    for (const auto* page : {&first, &second, &third})
        for (auto id : LicenseIds(*page)) listed.insert(id);
    EXPECT_EQ(listed, expected);

    auto override2 = List(batch1 + R"(, "overrideIndex": 2)");
    EXPECT_EQ(LicenseIds(override2), LicenseIds(third));
    EXPECT_TRUE(override2.contains("sinceModifiedToken"));
    auto override1 = List(batch1 + R"(, "overrideIndex": "1")");
    EXPECT_EQ(LicenseIds(override1), LicenseIds(second));
    EXPECT_TRUE(override1.contains("batchToken"));
    auto override3 = List(batch1 + R"(, "overrideIndex": 3)");
    EXPECT_TRUE(LicenseIds(override3).empty());
    EXPECT_FALSE(override3.contains("batchToken")) << "a page past the last ends the listing";
    EXPECT_TRUE(override3.contains("sinceModifiedToken"));
    for (const char* index : {"4", "0", "-1"})
        EXPECT_EQ(Int(List(batch1 + R"(, "overrideIndex": )" + index), "errorNumber"), 9603)
            << index;
    auto no_batch = List(R"("overrideIndex": 1)");
    EXPECT_EQ(Int(no_batch, "errorNumber"), 9603);
    EXPECT_EQ(Text(no_batch, "errorMessage"), "Internal Error");
}

TEST_F(LicenseListingTest, PageCountAtTheBoundary) {
    auto empty = List();
    EXPECT_EQ(Int(empty, "status"), 0);
    EXPECT_FALSE(empty.contains("licenses"));
    EXPECT_FALSE(empty.contains("totalCount"));
    EXPECT_EQ(Int(empty, "totalBatchCount"), 0);
    // Even an empty store gives a token, so a client can start following changes before the first
    // license exists.
    auto smt = decodeLicenseSMTToken(Text(empty, "sinceModifiedToken"));
    ASSERT_TRUE(smt);
    EXPECT_EQ(smt->timestamp, Now());

    Insert(600);
    auto exact = List();
    EXPECT_EQ(LicenseIds(exact).size(), 600u);
    // Exactly 600 licenses fit on one page, so no batch token is needed and the batch count reads
    // as 0, not 1. One more license makes it 2.
    EXPECT_EQ(Int(exact, "totalBatchCount"), 0);
    EXPECT_FALSE(exact.contains("batchToken"));
    EXPECT_TRUE(exact.contains("sinceModifiedToken"));

    Insert(1);
    auto over = List();
    EXPECT_EQ(Int(over, "totalBatchCount"), 2);
    EXPECT_TRUE(over.contains("batchToken"));
}

TEST_F(LicenseListingTest, Filters) {
    Insert(3, 7, "STDQ");
    Insert(2, 7, "PLUS");
    Insert(4, 8, "PLUS");
    Insert(1, 9, "STDQ");
    // The last two fields are the filters that the returned token must carry, which are not always
    // the ones that were sent.
    struct Case {
        std::string fields;
        std::size_t count;
        std::int64_t adam_id;
        std::string pricing;
    };
    // Ten licenses are stored. Pricing without an adamId is ignored, yet with an adamId of 0 it
    // applies across all ids, giving 2 + 4 = 6. Pricing is compared with regard to case, so "plus"
    // finds nothing, and the fraction in 8.9 is cut off to give 8.
    const std::vector<Case> cases = {
        {"", 10, 0, ""},
        {R"("pricingParam": "PLUS")", 10, 0, ""},
        {R"("adamId": 7)", 5, 7, ""},
        {R"("adamId": "7", "pricingParam": "STDQ")", 3, 7, "STDQ"},
        {R"("adamId": 7, "pricingParam": "plus")", 0, 7, "plus"},
        {R"("adamId": 0, "pricingParam": "PLUS")", 6, 0, "PLUS"},
        {R"("adamId": 8.9)", 4, 8, ""},
    };
    for (const Case& c : cases) {
        auto reply = List(c.fields);
        EXPECT_EQ(LicenseIds(reply).size(), c.count) << c.fields;
        auto smt = decodeLicenseSMTToken(Text(reply, "sinceModifiedToken"));
        ASSERT_TRUE(smt) << c.fields;
        EXPECT_EQ(smt->adam_id, c.adam_id) << c.fields;
        EXPECT_EQ(smt->pricing_param, c.pricing) << c.fields;
    }
    // A batch token's filters replace the request's.
    auto token = encodeLicenseBatchToken({0, 0, Now(), 4, 0, 8, "PLUS", 1, server_.process_id});
    // The token asks for adamId 8 with PLUS, which has 4 licenses. Had the request's 7 been used,
    // there would be 5.
    EXPECT_EQ(LicenseIds(List(Member("batchToken", token) + R"(, "adamId": 7)")).size(), 4u);
}

TEST_F(LicenseListingTest, RefusedArgumentsAndTokens) {
    // Both tokens are well formed, but they name another process id.
    const std::string foreign_batch =
        encodeLicenseBatchToken({600, 0, 1, 1000, 2, 0, "", 1, server_.process_id + 1});
    const std::string foreign_smt =
        encodeLicenseSMTToken({1476000000, 0, "", server_.process_id + 1});
    struct Case {
        std::string fields;
        int number;
        std::string message;
    };
    // The rows with two errors fix the order of the checks. A malformed argument is reported
    // before a bad token, and a bad token before an override index without a batch. A foreign
    // batch token is refused even for a device listing, which has no pages.
    const std::vector<Case> cases = {
        {R"("adamId": true)", 9602, "Invalid argument"},
        {R"("adamId": "7a", "overrideIndex": 1)", 9602, "Invalid argument"},
        {R"("overrideIndex": "one", "batchToken": "!")", 9602, "Invalid argument"},
        {R"("batchToken": "not base64!")", 9608, "Empty response from Dovecrest service"},
        {Member("batchToken", foreign_batch), 9608, "Empty response from Dovecrest service"},
        {Member("sinceModifiedToken", foreign_smt), 9608, "Empty response from Dovecrest service"},
        {Member("batchToken", foreign_batch) + R"(, "serialNumber": "C02X")", 9608,
         "Empty response from Dovecrest service"},
        {R"("overrideIndex": 1, "sinceModifiedToken": "%%")", 9608,
         "Empty response from Dovecrest service"},
        {R"("overrideIndex": 1)", 9603, "Internal Error"},
    };
    for (const Case& c : cases) {
        auto reply = List(c.fields);
        EXPECT_EQ(Int(reply, "status"), -1) << c.fields;
        EXPECT_EQ(Int(reply, "errorNumber"), c.number) << c.fields;
        EXPECT_EQ(Text(reply, "errorMessage"), c.message) << c.fields;
        // Int gives 0 for a missing member, so presence has to be checked separately.
        EXPECT_TRUE(reply.contains("totalBatchCount")) << c.fields;
    }
}

TEST_F(LicenseListingTest, CraftedBatchTokenBeyondItsCount) {
    Insert(3);
    for (std::int64_t start :
         {std::int64_t{2}, std::int64_t{50}, std::int64_t{9223372036854775000}}) {
        auto token =
            encodeLicenseBatchToken({start, 0, Now(), 40, 1, 0, "", 1, server_.process_id});
        auto reply = List(Member("batchToken", token));
        EXPECT_EQ(Int(reply, "status"), 0) << start;
        EXPECT_LE(LicenseIds(reply).size(), 1u) << start;
    }
}

TEST_F(LicenseListingTest, SinceModifiedListsLicensesWrittenSince) {
    auto inserted = Insert(3);
    server_.GetClock().Advance(std::chrono::seconds(100));
    const std::int64_t start = server_.GetClock().NowSeconds();
    auto listing = List();
    ASSERT_EQ(LicenseIds(listing).size(), 3u);
    const std::string smt = Member("sinceModifiedToken", Text(listing, "sinceModifiedToken"));
    EXPECT_FALSE(List(smt).contains("licenses"));

    // The token's window starts at the second of the listing; the change is
    // made then.
    auto window = decodeLicenseSMTToken(Text(listing, "sinceModifiedToken"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->timestamp, start);
    auto held = db().Licenses().GetZOLLicenseWithId(inserted[1].LicenseId);
    ASSERT_TRUE(held && *held);
    (*held)->UserId = 41;
    (*held)->ClientUserIdStr = "u41";
    std::vector<License> changed{**held};
    ASSERT_TRUE(db().Licenses().UpdateZOLLicenses(changed).has_value());

    auto since = List(smt);
    ASSERT_EQ(LicenseIds(since), std::vector<std::int64_t>{inserted[1].LicenseId});
    const auto& license = since.find("licenses")->as_array()[0].as_object();
    EXPECT_EQ(Int(license, "userId"), 41);
    EXPECT_FALSE(license.contains("mod_timestamp"));
    EXPECT_EQ(Int(since, "totalCount"), 1);
    auto next = decodeLicenseSMTToken(Text(since, "sinceModifiedToken"));
    ASSERT_TRUE(next);
    EXPECT_GE(next->timestamp, start);

    // A window of years reaching back before the inserts lists all three.
    auto years = encodeLicenseSMTToken({start - 5 * 365 * 86400, 7, "STDQ", kAnyProcessId});
    EXPECT_EQ(LicenseIds(List(Member("sinceModifiedToken", years))).size(), 3u);
    auto other = encodeLicenseSMTToken({start - 5 * 365 * 86400, 8, "", kAnyProcessId});
    EXPECT_TRUE(LicenseIds(List(Member("sinceModifiedToken", other))).empty());
}

TEST_F(LicenseListingTest, DeviceListing) {
    auto inserted = Insert(4);
    std::vector<License> held;
    for (int i : {0, 2}) {
        auto license = db().Licenses().GetZOLLicenseWithId(inserted[i].LicenseId);
        ASSERT_TRUE(license && *license);
        (*license)->SerialNumber = "C02X";
        held.push_back(**license);
    }
    ASSERT_TRUE(db().Licenses().UpdateZOLLicenses(held).has_value());
    auto token = encodeLicenseBatchToken({600, 0, Now(), 1000, 2, 0, "", 1, server_.process_id});
    for (const std::string& extra : {std::string(), ", " + Member("batchToken", token)}) {
        auto reply = List(R"("serialNumber": "C02X")" + extra);
        std::multiset<std::int64_t> ids;
        for (auto id : LicenseIds(reply)) ids.insert(id);
        EXPECT_EQ(ids, (std::multiset<std::int64_t>{inserted[0].LicenseId, inserted[2].LicenseId}));
        for (const char* absent : {"batchToken", "sinceModifiedToken", "totalCount", "batchCount"})
            EXPECT_FALSE(reply.contains(absent)) << absent;
        EXPECT_EQ(Int(reply, "totalBatchCount"), 0);
    }
    EXPECT_FALSE(List(R"("serialNumber": "NONE")").contains("licenses"));
}

TEST_F(LicenseListingTest, AssetCountsAfterAssignments) {
    EXPECT_TRUE(Call(handleGetZOLAssets).response->as_object().find("assets")->is_null());

    auto inserted = Insert(5, 9, "STDQ");
    Insert(2, 11, "PLUS");
    std::vector<License> held;
    for (int i : {1, 3}) {
        auto license = db().Licenses().GetZOLLicenseWithId(inserted[i].LicenseId);
        ASSERT_TRUE(license && *license);
        held.push_back(**license);
    }
    held[0].UserId = 3;
    held[1].UserId = 4;
    held[1].SerialNumber = "C02X";  // held twice, counted once
    ASSERT_TRUE(db().Licenses().UpdateZOLLicenses(held).has_value());

    for (const char* key : {"includeLicenseCounts", "IncludeLicenseCounts"}) {
        auto reply = Call(handleGetZOLAssets, "\"" + std::string(key) + "\": true");
        ASSERT_EQ(reply.status, 200);
        const auto& assets = reply.response->as_object().find("assets")->as_array();
        ASSERT_EQ(assets.size(), 2u);
        for (const auto& value : assets) {
            const auto& asset = value.as_object();
            const bool nine = Text(asset, "adamIdStr") == "9";
            EXPECT_EQ(Int(asset, "totalCount"), nine ? 5 : 2);
            EXPECT_EQ(Int(asset, "assignedCount"), nine ? 2 : 0);
            EXPECT_EQ(Int(asset, "availableCount"), nine ? 3 : 2);
            EXPECT_TRUE(asset.contains("deviceAssignable"));
            EXPECT_FALSE(asset.contains("adamId"));
        }
    }
    auto countless = Call(handleGetZOLAssets, R"("includeLicenseCounts": false)");
    for (const auto& value : countless.response->as_object().find("assets")->as_array()) {
        for (const char* absent : {"totalCount", "assignedCount", "availableCount"})
            EXPECT_FALSE(value.as_object().contains(absent)) << absent;
        EXPECT_FALSE(Text(value.as_object(), "adamIdStr").empty());
    }
}

TEST_F(LicenseListingTest, UnreadableAssetIsAStoreFailure) {
    Asset broken;
    broken.AdamId = "12x";
    broken.TotalCount = 1;
    ASSERT_TRUE(db().Assets().Insert(broken).has_value());
    for (const char* fields : {"", R"("includeLicenseCounts": true)"}) {
        auto reply = Call(handleGetZOLAssets, fields);
        EXPECT_EQ(reply.status, 503) << fields;
        EXPECT_EQ(*reply.response, json::Value("Error reading assets")) << fields;
    }
}

}  // namespace
}  // namespace kelvox::sim
