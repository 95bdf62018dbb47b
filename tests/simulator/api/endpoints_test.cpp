#include "simulator/api/endpoints.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "simulator/api/associate_zol_license.h"
#include "simulator/api/client_config.h"
#include "simulator/api/disassociate_zol_license.h"
#include "simulator/api/edit_zol_user.h"
#include "simulator/api/get_zol_assets.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/api/get_zol_users.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/api/service_config.h"
#include "simulator/scripting/configuration.h"

namespace kelvox::sim {
namespace {

// A catalogue entry without license or users.
Valid_response catalogueEntry(int number, std::string message) {
    Valid_response v;
    static_cast<Error&>(v) = ErrorResponse(number, std::move(message));
    return v;
}

std::set<std::string> tableKeys(const ValidResponses& table) {
    std::set<std::string> keys;
    for (const auto& [key, entry] : table.entries) keys.insert(key);
    return keys;
}

std::vector<const Endpoint*> scriptedEndpoints() {
    std::vector<const Endpoint*> scripted;
    for (const Endpoint* endpoint : Endpoints())
        if (endpoint->scripted) scripted.push_back(endpoint);
    return scripted;
}

TEST(Endpoints, EveryScriptedOneHasAScriptedReplyListInTheSameOrder) {
    const auto& lists = ResponseListFields();
    const auto scripted = scriptedEndpoints();
    ASSERT_EQ(scripted.size(), lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(scripted[i]->path, lists[i].route);
        EXPECT_EQ(std::string(scripted[i]->Name()) + "_responses", lists[i].key);
    }
}

TEST(Endpoints, EachIsComplete) {
    std::set<std::string_view> paths;
    for (const Endpoint* endpoint : Endpoints()) {
        EXPECT_TRUE(endpoint->path.starts_with('/')) << endpoint->path;
        EXPECT_TRUE(paths.insert(endpoint->path).second) << endpoint->path;
        EXPECT_NE(endpoint->operation, nullptr) << endpoint->path;
        EXPECT_NE(endpoint->reply_schema, nullptr) << endpoint->path;
        EXPECT_FALSE(endpoint->text.summary.empty()) << endpoint->path;
        EXPECT_FALSE(endpoint->text.example.empty()) << endpoint->path;
        if (!endpoint->scripted) continue;
        EXPECT_NE(endpoint->request_schema, nullptr) << endpoint->path;
        EXPECT_TRUE(endpoint->Responses().contains(EXPECTED_RESPONSE)) << endpoint->path;
        EXPECT_EQ(endpoint->Responses().size(),
                  std::size(kCommonResponseKeys) + 1 + endpoint->OwnKeys().size())
            << endpoint->path;
    }
    EXPECT_EQ(kGetZOLUsers.operation, &handleGetZOLUsers);
}

TEST(Endpoints, TheServiceConfigurationCannotBeScripted) {
    EXPECT_EQ(Endpoints().front(), &kServiceConfig);
    EXPECT_FALSE(kServiceConfig.scripted);
    EXPECT_EQ(kServiceConfig.Responses().size(), 0u);
    EXPECT_EQ(kServiceConfig.request_schema, nullptr);
}

TEST(ResponseTables, SpecialEntries) {
    const ValidResponses& table = kGetZOLUsers.Responses();
    EXPECT_EQ(json::Write(table.find(SERVICE_UNAVAILABLE)->toJson()), R"({"status":503})");
    EXPECT_EQ(json::Write(table.find(EXPECTED_RESPONSE)->toJson()), R"({"status":0})");
}

TEST(ResponseTables, EntriesSharingANumberDifferByMessage) {
    const ValidResponses& edit = kEditZOLUser.Responses();
    EXPECT_EQ(*edit.find(NOTHING_TO_CHANGE), catalogueEntry(9602, "Nothing to change"));
    EXPECT_EQ(*edit.find(INVALID_ARGUMENT), catalogueEntry(9602, "Invalid argument"));

    EXPECT_EQ(*kManageZOLLicensesByAdamId.Responses().find(LICENSE_ALREADY_ASSIGNED),
              *kAssociateZOLLicense.Responses().find(LICENSE_ALREADY_ASSIGNED));
    EXPECT_EQ(kAssociateZOLLicense.Responses().find(LICENSE_ALREADY_ASSIGNED)->ErrorCode, 9616);

    EXPECT_EQ(
        kAssociateZOLLicense.Responses().find(USERID_OR_CLIENTUSERIDSTR_REQUIRED)->ErrorMessage,
        "\"userId\" or \"clientUserIdStr\" or \"serialNumber\"is required argument.");
    for (const ValidResponses* t :
         {&kGetZOLUser.Responses(), &kRetireZOLUser.Responses(), &kEditZOLUser.Responses()}) {
        EXPECT_EQ(*t->find(USERID_OR_CLIENTUSERIDSTR_REQUIRED),
                  catalogueEntry(9600, "\"userId\" or \"clientUserIdStr\" is required argument."));
    }
    EXPECT_EQ(*kRegisterZOLUser.Responses().find(CLIENTUSERIDSTR_REQUIRED),
              catalogueEntry(9600, "\"clientUserIdStr\" is required argument."));
    EXPECT_EQ(*kRegisterZOLUser.Responses().find(LOGIN_REQUIRED),
              catalogueEntry(9601, "Login required"));
    EXPECT_EQ(*kGetZOLUser.Responses().find(TOKEN_HAS_EXPIRED),
              catalogueEntry(9621, zolErrorMessage(9621)));
    EXPECT_EQ(*kGetZOLUser.Responses().find(URL_HAS_MOVED),
              catalogueEntry(9617, zolErrorMessage(9617)));
}

TEST(ResponseTables, KeysPerRoute) {
    const std::set<std::string> common = {"login_required",
                                          "internal_error",
                                          "url_has_moved",
                                          "token_has_expired",
                                          "invalid_authentication_token",
                                          "token_revoked",
                                          "empty_dovecrest_response",
                                          "service_unavailable",
                                          "expected_response"};
    struct Case {
        const char* route;
        const ValidResponses& table;
        std::set<std::string> further;
        std::size_t total;
    };
    const Case cases[] = {
        {"/registerZOLUserSrv",
         kRegisterZOLUser.Responses(),
         {"clientuseridstr_required", "braskid_cant_be_associated"},
         11},
        {"/getZOLUserSrv",
         kGetZOLUser.Responses(),
         {"invalid_argument", "result_not_found", "userid_or_clientuseridstr_required"},
         12},
        {"/getZOLUsersSrv",
         kGetZOLUsers.Responses(),
         {"invalid_argument", "result_not_found", "invalid_date_format"},
         12},
        {"/retireZOLUserSrv",
         kRetireZOLUser.Responses(),
         {"userid_or_clientuseridstr_required", "invalid_argument", "result_not_found",
          "registered_user_not_found", "admin_user_not_found", "failed_creating_unclaim_job",
          "user_already_retired"},
         16},
        {"/editZOLUserSrv",
         kEditZOLUser.Responses(),
         {"userid_or_clientuseridstr_required", "invalid_argument", "nothing_to_change",
          "registered_user_not_found", "failed_creating_claim_job", "failed_creating_unclaim_job",
          "braskid_cant_be_associated", "no_registered_user_found", "braskid_already_associated"},
         18},
        {"/getZOLLicensesSrv",
         kGetZOLLicenses.Responses(),
         {"invalid_argument", "result_not_found", "invalid_date_format"},
         12},
        {"/getZOLAssetsSrv",
         kGetZOLAssets.Responses(),
         {"invalid_argument", "result_not_found"},
         11},
        {"/associateZOLLicenseSrv",
         kAssociateZOLLicense.Responses(),
         {"licenseid_or_adamid_required", "userid_or_clientuseridstr_required", "invalid_argument",
          "result_not_found", "account_storefront_mismatch", "registered_user_not_found",
          "license_not_found", "admin_user_not_found", "failed_creating_claim_job",
          "license_already_assigned", "user_already_retired", "user_already_deleted",
          "license_refunded", "license_already_assigned_to_a_different_user"},
         23},
        {"/disassociateZOLLicenseSrv",
         kDisassociateZOLLicense.Responses(),
         {"missing_licenseid_argument", "invalid_argument", "result_not_found",
          "license_is_irrevocable", "registered_user_not_found", "license_not_found",
          "admin_user_not_found", "failed_creating_unclaim_job", "license_not_associated"},
         18},
        {"/manageZOLLicensesByAdamIdSrv",
         kManageZOLLicensesByAdamId.Responses(),
         {"adamidstr_required",
          "adamidstr_invalid",
          "pricing_param_invalid",
          "association_disassociation_array_required",
          "one_associate_array_required",
          "associate_size_exceeded",
          "one_disassociate_array_required",
          "disassociate_size_exceeded",
          "invalid_argument",
          "no_license_to_associate",
          "not_enough_licenses_to_associate",
          "no_license_to_disassociate",
          "license_is_irrevocable",
          "registered_user_not_found",
          "license_not_found",
          "license_already_assigned",
          "user_already_retired",
          "license_not_associated",
          "user_already_deleted",
          "frequent_reassociation",
          "license_not_elligible"},
         30},
        {"/ZOLClientConfigSrv",
         kClientConfig.Responses(),
         {"clientcontext_parameter_exceeded_max_width", "org_country_not_found",
          "invalid_krx_token"},
         12},
    };
    std::set<std::string> everyKey;
    for (const Case& c : cases) {
        std::set<std::string> expected = common;
        expected.insert(c.further.begin(), c.further.end());
        EXPECT_EQ(tableKeys(c.table), expected) << c.route;
        EXPECT_EQ(c.table.size(), c.total) << c.route;
        everyKey.insert(expected.begin(), expected.end());
        for (const auto& [key, entry] : c.table.entries) {
            if (key == "service_unavailable" || key == "expected_response") continue;
            EXPECT_EQ(entry.Status, -1) << c.route << " " << key;
            EXPECT_NE(entry.ErrorCode, 0) << c.route << " " << key;
            EXPECT_FALSE(entry.ErrorMessage.empty()) << c.route << " " << key;
        }
    }
    EXPECT_EQ(everyKey.size(), 49u);
    EXPECT_FALSE(kRetireZOLUser.Responses().contains(LICENSE_ALREADY_ASSIGNED));
    EXPECT_FALSE(kGetZOLUser.Responses().contains("Login_Required"));
}

TEST(ResponseTables, BuildingIsIdempotent) {
    const ValidResponses* before = &kClientConfig.Responses();
    BuildResponseTables();
    BuildResponseTables();
    EXPECT_EQ(before, &kClientConfig.Responses());
    EXPECT_EQ(kClientConfig.Responses().size(), 12u);
}

}  // namespace
}  // namespace kelvox::sim
