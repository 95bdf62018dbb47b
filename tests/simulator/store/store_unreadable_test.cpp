// Listings that meet a stored document they cannot read as a record leave
// it out (reported with dpanic) and list the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/settings.h"
#include "simulator/store/database.h"
#include "simulator/store/database_internals.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

class UnreadableDocumentTest : public test::StoreSuite {
protected:
    // Stores a document as it stands, bypassing the records.
    void StoreRaw(const std::string& col, std::string_view text) {
        auto doc = json::Parse(text);
        ASSERT_TRUE(doc) << text;
        auto id = DatabaseInternals::Engine(Store()).Use(col)->Insert(*doc);
        ASSERT_TRUE(id) << id.error();
    }
    // Runs fn with debug output on, returning what it reported on standard error.
    template <typename Fn>
    std::string Reported(Fn&& fn) {
        auto& standard = OutputStream::StandardOutput();
        const bool debug = standard.DebugLinesShown();
        standard.ShowDebugLines(true);
        ::testing::internal::CaptureStderr();
        fn();
        standard.ShowDebugLines(debug);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(UnreadableDocumentTest, LicenseListingSkipsIt) {
    std::vector<License> licenses(2);
    licenses[0].LicenseId = 1;
    licenses[1].LicenseId = 2;
    for (auto& l : licenses) l.PricingParam = "STDQ";
    ASSERT_TRUE(Store().Licenses().InsertLicenses(licenses));
    // "mod_timestamp" held as a number does not decode into a license.
    StoreRaw("licenses", R"({"licenseId": 3, "pricingParam": "STDQ", "mod_timestamp": 5})");
    for (const std::string pricing : {"", "STDQ"}) {
        Result<std::vector<License>> listed;
        const std::string reported = Reported(
            [&] { listed = Store().Licenses().Find({.pricing_param = PricingFilter(pricing)}); });
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::int64_t> ids;
        for (const auto& l : *listed) ids.push_back(l.LicenseId);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2})) << pricing;
        EXPECT_NE(reported.find("Skipping document"), std::string::npos) << reported;
    }
}

TEST_F(UnreadableDocumentTest, UserListingSkipsIt) {
    std::vector<User> users(1);
    users[0].ClientUserIdStr = "good";
    users[0].Status = "Registered";
    ASSERT_TRUE(Store().Users().AddUser(users));
    StoreRaw("users", R"({"clientUserIdStr": "bad", "status": "Registered", "mod_timestamp": 5})");
    Result<std::vector<User>> listed;
    const std::string reported = Reported([&] { listed = Store().Users().Find({}); });
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().ClientUserIdStr, "good");
    EXPECT_NE(reported.find("Skipping document"), std::string::npos) << reported;
    // A look-up that finds only the unreadable document finds nothing.
    auto bad = Store().Users().GetUserWithClientIdStr("bad");
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_FALSE(bad->has_value());
}

}  // namespace
}  // namespace kelvox::sim
