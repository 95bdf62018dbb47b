/*
 * Checks the simulator's error catalogue, the JSON records built from it and the reply tables kept
 * for the routes. The catalogue maps a number to a message; ErrorResponse and ErrorReply turn a
 * number into a record with status -1, and the route tables hold such records under text keys. The
 * tests follow that path, from bare messages through written JSON to the set of keys per route.
 * The tables are handed out by reference and shared, so the test that changes an entry works on a
 * copy.
 */
#include "simulator/common/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

// Keeps the order in which the object holds its members, so comparing with a vector also pins the
// order of writing. The overload for tables returns a set instead, where order plays no part.
std::vector<std::string> keysOf(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.as_object()) keys.push_back(key);
    return keys;
}

// A catalogue entry without license or users.
Valid_response entry(int number, std::string message) {
    Valid_response v;
    // Assigning through a reference to the Error base replaces only the error members; the license
    // and user members keep their defaults, which is what the equality checks against table
    // entries rely on.
    static_cast<Error&>(v) = ErrorResponse(number, std::move(message));
    return v;
}

// Going through a set makes the comparison independent of table order, but a key entered twice
// would collapse into one, so callers check the table's size as well.
std::set<std::string> keysOf(const ValidResponses& table) {
    std::set<std::string> keys;
    for (const auto& [key, entry] : table.entries) keys.insert(key);
    return keys;
}

TEST(ErrorCatalogue, HoldsTheFortyTwoNumbersInOrder) {
    ASSERT_EQ(zol_errors().size(), 42u);
    // With 42 entries the numbers run from 9600 to 9641. The post-increment in the loop moves on
    // by one per entry, so a gap, a repeat or a swapped pair fails.
    int expected = 9600;
    for (const auto& [number, message] : zol_errors()) {
        EXPECT_EQ(number, expected++);
        EXPECT_FALSE(message.empty()) << number;
    }
}

TEST(ErrorCatalogue, Messages) {
    // The expected sentence adds its own full stop after the address, so the constant's last
    // character, a slash, is cut off first.
    const std::string portal(kAccountPortalURL.substr(0, kAccountPortalURL.size() - 1));
    const std::pair<int, std::string> cases[] = {
        {9600, "Missing required argument"},
        {9601, "Login required"},
        {9602, "Invalid argument"},
        {9608, "Empty response from Dovecrest service"},
        {9615, "OrgCountry not found"},
        {9617, "The URL has been moved. Please call ZOLServiceConfigSrv to find the new URL."},
        {9621,
         "The token has expired. You need to generate a new token online using your "
         "organization's account at " +
             portal + "."},
        {9622, "Invalid authentication token"},
        {9628, "License not elegible for device assignment."},
        {9630,
         "Too many recent identical calls were made to assign a license that failed due to "
         "license being already assigned to the user or device"},
        {9631,
         "Too many recent identical calls were made to assign a license that failed due to no "
         "license being being available."},
        {9635, "Brask ID can't be associated with registered user."},
        {9641, "Brask ID already associated to registered user."},
    };
    // Texts are compared byte for byte, including spelling and closing full stops, so rewording a
    // catalogue message means changing it here too.
    for (const auto& [number, message] : cases) EXPECT_EQ(zolErrorMessage(number), message);
    // 9599 and 9642 lie just outside the two ends of the catalogue; an unknown number gives an
    // empty message, not a failure.
    EXPECT_EQ(zolErrorMessage(9599), "");
    EXPECT_EQ(zolErrorMessage(9642), "");
}

TEST(ErrorCatalogue, PortalAddressInTokenExpiredMessageHasNoTrailingSlash) {
    const std::string& message = zolErrorMessage(9621);
    // Cutting the last character is only right while the constant ends in a slash. Without one the
    // cut would remove part of the address, so the test stops here.
    ASSERT_TRUE(kAccountPortalURL.ends_with('/'));
    EXPECT_TRUE(message.ends_with(std::string(kAccountPortalURL.substr(
                                      0, kAccountPortalURL.size() - 1)) +
                                  "."));
    EXPECT_FALSE(message.ends_with("/."));
}

TEST(ErrorCatalogue, AllErrorsListsEveryEntryWithTwoMembers) {
    json::Array all = getAllErrors();
    ASSERT_EQ(all.size(), 42u);
    std::set<int> numbers;
    for (const json::Value& item : all) {
        // The full member list is compared, so a catalogue listing has no status member, unlike
        // the error records written for replies.
        EXPECT_EQ(keysOf(item), (std::vector<std::string>{"errorMessage", "errorNumber"}));
        int number = static_cast<int>(item.as_object().find("errorNumber")->as_number());
        numbers.insert(number);
        EXPECT_EQ(item.as_object().find("errorMessage")->as_string(), zolErrorMessage(number));
    }
    // The array's size alone would accept one number listed twice while another is absent; 42
    // distinct numbers rule that out.
    EXPECT_EQ(numbers.size(), 42u);
}

// Status is written even when it is 0, while an empty message and a number of 0 are left out. A
// default Error therefore becomes {"status":0}, and one with only a status of 503 becomes
// {"status":503}.
TEST(ErrorRecord, WritesStatusAlwaysAndLeavesOutEmptyMembers) {
    const std::string login = R"({"status":-1,"errorMessage":"Login required","errorNumber":9601})";
    EXPECT_EQ(json::Write(ErrorReply(9601)), login);
    EXPECT_EQ(json::Write(ErrorResponse(9601, "Login required").toJson()), login);
    // The capital R differs from the catalogue's "Login required", which shows that a message
    // passed in takes the place of the one looked up by number.
    EXPECT_EQ(json::Write(ErrorReply(9601, "Login Required")),
              R"({"status":-1,"errorMessage":"Login Required","errorNumber":9601})");
    EXPECT_EQ(json::Write(Error{}.toJson()), R"({"status":0})");
    EXPECT_EQ(json::Write(ErrorResponseWithStatus(0, "", 503).toJson()), R"({"status":503})");
    EXPECT_EQ(ErrorReply(9601).as_object().find("errorNumber")->as_number(), 9601);

    // The OneSpace layout puts each member on its own line, indented by one space, with a space
    // after the colon; the order of members is the same as in the compact form.
    EXPECT_EQ(json::Write(ErrorReply(9601), json::Layout::OneSpace),
              "{\n \"status\": -1,\n \"errorMessage\": \"Login required\",\n"
              " \"errorNumber\": 9601\n}");
}

// An API reply record opening with the error members.
struct UserReply : Error {
    std::string TokenExpDate;
    // This member hides the one in Error, so the base's fields have to be joined in explicitly or
    // the error members would not be written. They come first in the tuple and so first in the
    // JSON.
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &UserReply::TokenExpDate, json::kOmitEmpty)));
};

TEST(ErrorRecord, OpensRecordsThatExtendIt) {
    UserReply reply;
    reply.TokenExpDate = "2030-01-02T03:04:05Z";
    EXPECT_EQ(json::Write(json::ToValue(reply)),
              R"({"status":0,"tokenExpDate":"2030-01-02T03:04:05Z"})");
    // Only the Error part is overwritten. TokenExpDate keeps its value, and the expected text
    // shows it after the error members.
    static_cast<Error&>(reply) = ErrorResponse(9622, zolErrorMessage(9622));
    EXPECT_EQ(json::Write(json::ToValue(reply)),
              R"({"status":-1,"errorMessage":"Invalid authentication token",)"
              R"("errorNumber":9622,"tokenExpDate":"2030-01-02T03:04:05Z"})");
}

TEST(ValidResponse, LicenseAndUsersAreLeftOutWhenEmpty) {
    // A copy is taken because the table is shared: setting the license and users on the entry
    // itself would change what later lookups return.
    Valid_response entry = *associate_zol_license_valid_responses().find(LICENSE_ALREADY_ASSIGNED);
    EXPECT_EQ(keysOf(entry.toJson()),
              (std::vector<std::string>{"status", "errorMessage", "errorNumber"}));

    // An array that is present but empty counts as empty too, so the record still has just its
    // three error members.
    entry.RegUsersAlreadyAssigned = json::Array{};
    EXPECT_EQ(keysOf(entry.toJson()).size(), 3u);

    json::Object license;
    license.push_back("licenseId", 17);
    entry.LicenseAlreadyAssigned = license;
    json::Object user;
    user.push_back("userId", 5);
    entry.RegUsersAlreadyAssigned = json::Array{user};
    json::Value v = entry.toJson();
    // The users appear under "regUserAlreadyAssigned", which is not the spelling of the C++
    // member. Both optional members follow the error members, the license first.
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{"status", "errorMessage", "errorNumber",
                                                    "licenseAlreadyAssigned",
                                                    "regUserAlreadyAssigned"}));
    EXPECT_EQ(*v.as_object().find("licenseAlreadyAssigned"), json::Value(license));
}

// These two entries carry a status but neither number nor message, so their JSON shrinks to the
// status alone: 503 for the unavailable service and 0 for the expected response.
TEST(ResponseTables, SpecialEntries) {
    const ValidResponses& table = get_zol_users_valid_responses();
    EXPECT_EQ(json::Write(table.find(SERVICE_UNAVAILABLE)->toJson()), R"({"status":503})");
    EXPECT_EQ(json::Write(table.find(EXPECTED_RESPONSE)->toJson()), R"({"status":0})");
}

// Entries are told apart by key, not by number: 9602 appears in the edit table under two keys with
// two messages. One key can also carry different wording in different routes, as the
// required-argument texts below show.
TEST(ResponseTables, EntriesSharingANumberDifferByMessage) {
    const ValidResponses& edit = edit_zol_user_valid_responses();
    EXPECT_EQ(*edit.find(NOTHING_TO_CHANGE), entry(9602, "Nothing to change"));
    EXPECT_EQ(*edit.find(INVALID_ARGUMENT), entry(9602, "Invalid argument"));

    EXPECT_EQ(*manage_zol_licenses_by_adamid_valid_responses().find(LICENSE_ALREADY_ASSIGNED),
              *associate_zol_license_valid_responses().find(LICENSE_ALREADY_ASSIGNED));
    EXPECT_EQ(associate_zol_license_valid_responses().find(LICENSE_ALREADY_ASSIGNED)->ErrorCode,
              9616);

    EXPECT_EQ(associate_zol_license_valid_responses()
                  .find(USERID_OR_CLIENTUSERIDSTR_REQUIRED)
                  ->ErrorMessage,
              "\"userId\" or \"clientUserIdStr\" or \"serialNumber\"is required argument.");
    // These three routes share the wording without "serialNumber", while the associate route has a
    // longer text under the same key.
    for (const ValidResponses* t : {&get_zol_user_valid_responses(),
                                    &retire_zol_user_valid_responses(),
                                    &edit_zol_user_valid_responses()}) {
        EXPECT_EQ(*t->find(USERID_OR_CLIENTUSERIDSTR_REQUIRED),
                  entry(9600, "\"userId\" or \"clientUserIdStr\" is required argument."));
    }
    EXPECT_EQ(*register_zol_user_valid_responses().find(CLIENTUSERIDSTR_REQUIRED),
              entry(9600, "\"clientUserIdStr\" is required argument."));
    EXPECT_EQ(*register_zol_user_valid_responses().find(LOGIN_REQUIRED),
              entry(9601, "Login required"));
    EXPECT_EQ(*get_zol_user_valid_responses().find(TOKEN_HAS_EXPIRED),
              entry(9621, zolErrorMessage(9621)));
    EXPECT_EQ(*get_zol_user_valid_responses().find(URL_HAS_MOVED),
              entry(9617, zolErrorMessage(9617)));
}

TEST(ResponseTables, KeysPerRoute) {
    const std::set<std::string> common = {
        "login_required",      "internal_error",           "url_has_moved",
        "token_has_expired",   "invalid_authentication_token", "token_revoked",
        "empty_dovecrest_response", "service_unavailable", "expected_response"};
    // The table is held by reference, so the cases read the shared tables themselves. The total is
    // written out separately: nine common keys plus the further ones, for example 9 + 2 = 11 for
    // the first route.
    struct Case {
        const char* route;
        const ValidResponses& table;
        std::set<std::string> further;
        std::size_t total;
    };
    const Case cases[] = {
        {"/registerZOLUserSrv", register_zol_user_valid_responses(),
         {"clientuseridstr_required", "braskid_cant_be_associated"}, 11},
        {"/getZOLUserSrv", get_zol_user_valid_responses(),
         {"invalid_argument", "result_not_found", "userid_or_clientuseridstr_required"}, 12},
        {"/getZOLUsersSrv", get_zol_users_valid_responses(),
         {"invalid_argument", "result_not_found", "invalid_date_format"}, 12},
        {"/retireZOLUserSrv", retire_zol_user_valid_responses(),
         {"userid_or_clientuseridstr_required", "invalid_argument", "result_not_found",
          "registered_user_not_found", "admin_user_not_found", "failed_creating_unclaim_job",
          "user_already_retired"},
         16},
        {"/editZOLUserSrv", edit_zol_user_valid_responses(),
         {"userid_or_clientuseridstr_required", "invalid_argument", "nothing_to_change",
          "registered_user_not_found", "failed_creating_claim_job", "failed_creating_unclaim_job",
          "braskid_cant_be_associated", "no_registered_user_found", "braskid_already_associated"},
         18},
        {"/getZOLLicensesSrv", get_zol_licenses_valid_responses(),
         {"invalid_argument", "result_not_found", "invalid_date_format"}, 12},
        {"/getZOLAssetsSrv", get_zol_assets_valid_responses(),
         {"invalid_argument", "result_not_found"}, 11},
        {"/associateZOLLicenseSrv", associate_zol_license_valid_responses(),
         {"licenseid_or_adamid_required", "userid_or_clientuseridstr_required", "invalid_argument",
          "result_not_found", "account_storefront_mismatch", "registered_user_not_found",
          "license_not_found", "admin_user_not_found", "failed_creating_claim_job",
          "license_already_assigned", "user_already_retired", "user_already_deleted",
          "license_refunded", "license_already_assigned_to_a_different_user"},
         23},
        {"/disassociateZOLLicenseSrv", disassociate_zol_license_valid_responses(),
         {"missing_licenseid_argument", "invalid_argument", "result_not_found",
          "license_is_irrevocable", "registered_user_not_found", "license_not_found",
          "admin_user_not_found", "failed_creating_unclaim_job", "license_not_associated"},
         18},
        {"/manageZOLLicensesByAdamIdSrv", manage_zol_licenses_by_adamid_valid_responses(),
         {"adamidstr_required", "adamidstr_invalid", "pricing_param_invalid",
          "association_disassociation_array_required", "one_associate_array_required",
          "associate_size_exceeded", "one_disassociate_array_required",
          "disassociate_size_exceeded", "invalid_argument", "no_license_to_associate",
          "not_enough_licenses_to_associate", "no_license_to_disassociate",
          "license_is_irrevocable", "registered_user_not_found", "license_not_found",
          "license_already_assigned", "user_already_retired", "license_not_associated",
          "user_already_deleted", "frequent_reassociation", "license_not_elligible"},
         30},
        {"/ZOLClientConfigSrv", client_config_valid_responses(),
         {"clientcontext_parameter_exceeded_max_width", "org_country_not_found",
          "invalid_krx_token"},
         12},
    };
    std::set<std::string> everyKey;
    for (const Case& c : cases) {
        std::set<std::string> expected = common;
        expected.insert(c.further.begin(), c.further.end());
        EXPECT_EQ(keysOf(c.table), expected) << c.route;
        // The set comparison cannot see a key held twice or a further key that repeats a common
        // one; the stated total can.
        EXPECT_EQ(c.table.size(), c.total) << c.route;
        everyKey.insert(expected.begin(), expected.end());
        for (const auto& [key, entry] : c.table.entries) {
            // These two entries have no error number or message and a status other than -1, so the
            // checks for ordinary errors do not apply to them.
            if (key == "service_unavailable" || key == "expected_response") continue;
            EXPECT_EQ(entry.Status, -1) << c.route << " " << key;
            EXPECT_NE(entry.ErrorCode, 0) << c.route << " " << key;
            EXPECT_FALSE(entry.ErrorMessage.empty()) << c.route << " " << key;
        }
    }
    // Nine common keys and forty further ones make 49 over the eleven routes. A key misspelt in
    // the same way in a table and its expected list would raise this sum if other routes use the
    // right spelling.
    EXPECT_EQ(everyKey.size(), 49u);
    EXPECT_FALSE(retire_zol_user_valid_responses().contains(LICENSE_ALREADY_ASSIGNED));
    // Keys are matched with regard to case: the table holds "login_required", so the capitalised
    // form is not found.
    EXPECT_FALSE(get_zol_user_valid_responses().contains("Login_Required"));
}

// Building again must neither move a table, since callers keep references to it, nor add its
// entries a second time. The address and the count of 12 (nine common, three further) check both.
TEST(ResponseTables, BuildingIsIdempotent) {
    const ValidResponses* before = &client_config_valid_responses();
    BuildErrorTables();
    BuildErrorTables();
    EXPECT_EQ(before, &client_config_valid_responses());
    EXPECT_EQ(client_config_valid_responses().size(), 12u);
}

}  // namespace
}  // namespace kelvox::sim
