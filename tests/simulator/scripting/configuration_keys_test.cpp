#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/api/endpoints.h"
#include "simulator/common/errors.h"
#include "simulator/scripting/configuration_keys.h"

namespace kelvox::sim {
namespace {

std::vector<std::string> Messages(std::string_view document) {
    std::vector<std::string> messages;
    for (const UnknownName& unknown : UnknownConfigurationNames(document, ScriptedResponseTables()))
        messages.push_back(unknown.Message());
    return messages;
}

TEST(UnknownConfigurationNamesTest, KnownKeysInAnyCaseGiveNothing) {
    BuildResponseTables();
    EXPECT_TRUE(Messages(R"({"STOKEN": {"token": "t", "expDate": "x", "braskId": "b"},
        "license_insertions": [{"license": {"adamId": 1, "PricingParam": "STDQ"},
                                "licenses_per_event": 2}],
        "associate_users": {"user_list": [{"clientUserIdStr": "u", "licenses": [{"adamId": 1}]}]},
        "getZOLUserSrv_responses": [{"response": " Service_Unavailable ", "count": 1,
                                     "users": [{"userId": 1}], "retry_after": "3"},
                                    {"response": "expected_response", "count": 1}]})")
                    .empty());
    for (const char* other : {"[]", "null", "{", "3"})
        EXPECT_TRUE(Messages(other).empty()) << other;
}

TEST(UnknownConfigurationNamesTest, EveryUnknownKeyAndResponseWithTheNearestKnownName) {
    BuildResponseTables();
    const std::vector<std::string> want = {
        R"(unknown response "servce_unavailable" at getZOLUsersSrv_responses[1].response (did you mean "service_unavailable"?))",
        R"(unknown configuration key get_zol_user_responses (did you mean "getZOLUserSrv_responses"?))",
        R"(unknown configuration key license_insertions[0].licence (did you mean "license"?))",
        R"(unknown configuration key license_insertions[0].license.pricingparm (did you mean "pricingParam"?))",
        R"(unknown configuration key stoken.orgNam (did you mean "orgName"?))",
    };
    EXPECT_EQ(Messages(R"({"stoken": {"orgNam": "O"},
        "get_zol_user_responses": [],
        "getZOLUsersSrv_responses": [{"response": "login_required"},
                                     {"response": "servce_unavailable"}],
        "license_insertions": [{"licence": {}, "license": {"pricingparm": "x"}}]})"),
              want);
}

TEST(UnknownConfigurationNamesTest, AResponseKeyOfAnotherApiIsUnknownHere) {
    BuildResponseTables();
    auto found = UnknownConfigurationNames(
        R"({"ZOLClientConfigSrv_responses": [{"response": "license_already_assigned"}]})",
        ScriptedResponseTables());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, UnknownName::Kind::kResponse);
    EXPECT_EQ(found[0].where, "ZOLClientConfigSrv_responses[0].response");
}

TEST(NearestNameTest, FewestEditsLetterCaseAside) {
    const std::vector<std::string> known = {"count", "response", "retry_after"};
    EXPECT_EQ(NearestName("COUNTS", known), "count");
    EXPECT_EQ(NearestName("retryafter", known), "retry_after");
    EXPECT_EQ(NearestName("x", {}), "");
}

}  // namespace
}  // namespace kelvox::sim
