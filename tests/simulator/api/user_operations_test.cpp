// User operations against a real store, where licenses must be in place
// before the call: retirement frees revocable licenses only, and a look-up
// returns the user's licenses as stored.
#include <gtest/gtest.h>

#include "json/binding.h"
#include "json/json.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/common/request_values.h"
#include "simulator/server/server.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

class UserOperationsTest : public test::StoreSuite {
protected:
    void SetUp() override {
        // The base class must prepare the store before it can be taken. If that fails fatally, the
        // macro leaves SetUp before TakeStore runs.
        ASSERT_NO_FATAL_FAILURE(StoreSuite::SetUp());
        server_.db = TakeStore();
        server_.configuration.store(NewConfiguration(std::chrono::system_clock::now()));
        // Read only after the configuration is stored, since the token comes from it and Call puts
        // it in each request.
        token_ = server_.GetConfiguration()->token->text;
    }
    // GoogleTest also runs this after a failed ASSERT in a test body, so the store still goes back
    // to the suite.
    void TearDown() override { ReturnStore(std::move(server_.db)); }

    ApiResult Call(ApiOperation operation, const std::string& fields) {
        http::Request request;
        request.method = "POST";
        request.host = "sim.test:8080";
        request.body =
            R"({"sToken": ")" + token_ + "\"" + (fields.empty() ? "" : ", ") + fields + "}";
        return operation(server_, request);
    }
    static const json::Object& UserOf(const ApiResult& result) {
        return result.response->as_object().find("user")->as_object();
    }
    std::int64_t Register(const std::string& client_id) {
        auto result = Call(handleRegisterZOLUser, R"("clientUserIdStr": ")" + client_id + "\"");
        EXPECT_EQ(result.status, 200);
        return *GetIntValue(*UserOf(result).find("userId"));
    }
    // Stores a license of adamId 7 held by the user.
    void GiveLicense(std::int64_t user_id, const std::string& client_id, bool irrevocable) {
        License license;
        license.AdamId = 7;
        license.PricingParam = "STDQ";
        license.IsIrrevocable = irrevocable;
        license.UserId = user_id;
        license.ClientUserIdStr = client_id;
        license.OrbIdHash = "aGFzaA==";
        std::vector<License> licenses{license};
        ASSERT_TRUE(server_.db->Licenses().InsertLicenses(licenses).has_value());
    }

    Server server_;
    std::string token_;
};

TEST_F(UserOperationsTest, RetirementFreesRevocableLicensesOnly) {
    auto user_id = Register("u1");
    GiveLicense(user_id, "u1", false);
    GiveLicense(user_id, "u1", false);
    GiveLicense(user_id, "u1", true);

    auto retired = Call(handleRetireZOLUser, R"("clientUserIdStr": "u1")");
    ASSERT_EQ(retired.status, 200);
    EXPECT_EQ(*UserOf(retired).find("status"), json::Value("Retired"));

    auto held = server_.db->Licenses().Find({.user_id = user_id});
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_TRUE(held->front().IsIrrevocable);
    EXPECT_EQ(held->front().ClientUserIdStr, "u1");
    auto free = server_.db->Licenses().Find(
        {.adam_id = 7, .pricing_param = "STDQ", .holding = LicenseFilter::Holding::kFree});
    ASSERT_TRUE(free.has_value());
    ASSERT_EQ(free->size(), 2u);
    for (const License& license : *free) {
        EXPECT_EQ(license.ClientUserIdStr, "");
        EXPECT_EQ(license.OrbIdHash, "");
    }
}

TEST_F(UserOperationsTest, LookupReturnsTheLicensesAsStored) {
    auto user_id = Register("u2");
    GiveLicense(user_id, "u2", false);
    auto found = Call(handleGetZOLUser, R"("userId": ")" + std::to_string(user_id) + "\"");
    ASSERT_EQ(found.status, 200);
    const auto& user = UserOf(found);
    // The mod fields belong to the license entries and must not appear on the user itself.
    EXPECT_EQ(user.find("mod_id"), nullptr);
    EXPECT_EQ(user.find("mod_timestamp"), nullptr);
    const auto& licenses = user.find("licenses")->as_array();
    ASSERT_EQ(licenses.size(), 1u);
    EXPECT_NE(licenses[0].as_object().find("mod_id"), nullptr) << json::Write(licenses[0]);
}

}  // namespace
}  // namespace kelvox::sim
