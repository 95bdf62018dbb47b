#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "simulator/common/base64.h"
#include "simulator/scripting/configuration.h"
#include "temp_dir.h"

namespace kelvox::sim {
namespace {

// Reports a failed decode and returns an empty Configuration, so that callers can dereference the
// result. ASSERT_TRUE is no choice here, since it returns without a value and this function has
// one to return.
std::shared_ptr<Configuration> Decode(std::string_view text) {
    auto config = NewConfigurationWithData(text);
    EXPECT_TRUE(config) << text << ": " << (config ? "" : config.error());
    return config ? *config : std::make_shared<Configuration>();
}

TEST(ConfigurationTest, DefaultsHoldTheDefaultTokenOnly) {
    auto config = NewConfiguration(std::chrono::system_clock::now());
    ASSERT_TRUE(config->Token_Config);
    EXPECT_EQ(config->Token_Config->Token, DEFAULT_TOKEN);
    EXPECT_EQ(config->Token_Config->Org_name, DEFAULT_ORG);
    EXPECT_EQ(config->Token_Config->Brask_id, "");
    ASSERT_TRUE(config->token);
    // The token has to be the encoded form of the keys beside it, so the two can't drift apart.
    EXPECT_EQ(*config->token, *encode_token(*config->Token_Config));
    EXPECT_FALSE(config->License_insertions);
    EXPECT_FALSE(config->User_associations);
    // Each entry holds a JSON key, a route and a pointer to member. get() is needed because
    // shared_ptr has no ->* operator.
    for (const auto& f : ResponseListFields()) EXPECT_FALSE(config.get()->*f.field) << f.key;
}

TEST(ConfigurationTest, DecodesEverySectionWithoutRegardToCase) {
    auto config = Decode(R"({
        "STOKEN": {"Token": "abc", "expDate": "2030-01-01T00:00:00Z", "orgName": "O",
                   "braskId": "b1", "countryCode": "US"},
        "license_insertions": [{"initial_delay_in_seconds": 1, "interval_in_seconds": 2,
                                "max_event_count": 3, "licenses_per_event": 4,
                                "license": {"adamId": 5}}],
        "Associate_Users": {"interval_in_seconds": 6, "user_list": [{"clientUserIdStr": "u"}]},
        "getZOLUsersSrv_responses": [{"response": "x", "users": [{"userId": 3}],
                                      "license": {"licenseId": 4503599627370495}}],
        "registerZOLUserSrv_responses": [{"response": "login_required", "count": 2},
                                         {"response": "service_unavailable", "count": 1,
                                          "retry_after": "20"}],
        "zolclientconfigsrv_responses": [],
        "unknown": {"x": 1}
    })");
    ASSERT_TRUE(config->Token_Config);
    EXPECT_EQ(static_cast<const TokenKeys&>(*config->Token_Config),
              (TokenKeys{"abc", "2030-01-01T00:00:00Z", "O"}));
    EXPECT_EQ(config->Token_Config->Country_code, "US");
    EXPECT_FALSE(config->token) << "decoding alone makes no token";
    ASSERT_TRUE(config->License_insertions);
    ASSERT_EQ(config->License_insertions->size(), 1u);
    const auto& insertion = *config->License_insertions->front();
    EXPECT_EQ(insertion.Initial_delay_in_seconds, 1);
    EXPECT_EQ(insertion.Max_event_count, 3);
    EXPECT_EQ(insertion.Licenses_per_event, 4);
    EXPECT_EQ(insertion.License.AdamId, 5);
    ASSERT_TRUE(config->User_associations);
    EXPECT_EQ(config->User_associations->Interval_in_seconds, 6);
    ASSERT_EQ(config->User_associations->User_list.size(), 1u);
    EXPECT_EQ(config->User_associations->User_list[0].ClientUserIdStr, "u");
    const Response& with_payload = config->GetZOLUsersSrv_responses->front();
    ASSERT_TRUE(with_payload.LicenseAlreadyAssigned);
    EXPECT_EQ(with_payload.LicenseAlreadyAssigned->LicenseId, 4503599627370495);
    EXPECT_EQ(with_payload.RegUsersAlreadyAssigned.at(0).UserId, 3);
    auto rules = config->PredefinedResponseForRequest("/registerZOLUserSrv");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[1].Response, "service_unavailable");
    EXPECT_EQ((*rules)[1].RetryAfter, "20");
    EXPECT_EQ((*rules)[0].Number_of_repetitions, 2);
    ASSERT_TRUE(config->ZOLClientConfigSrv_responses) << "an empty list is present";
    EXPECT_TRUE(config->ZOLClientConfigSrv_responses->empty());
    EXPECT_FALSE(config->GetZOLUserSrv_responses);
}

TEST(ConfigurationTest, NullLeavesSectionsAbsent) {
    // A null section counts as absent, the same as a missing key, whereas [] would give a list
    // that is present and empty.
    auto config = Decode(R"({"stoken": null, "license_insertions": null,
                             "getZOLUserSrv_responses": null})");
    EXPECT_FALSE(config->Token_Config);
    EXPECT_FALSE(config->License_insertions);
    EXPECT_FALSE(config->GetZOLUserSrv_responses);
}

TEST(ConfigurationTest, WrongTypesRejectTheWholeDocument) {
    // Covers text that is no JSON, JSON that is no object, and wrong types at several depths.
    // Numbers must be whole and fit 64 bits: 1.5 fails, and so does 99999999999999999999, since
    // the largest signed value is about 9.2e18. One bad field refuses the document; it is not
    // dropped by itself.
    const char* documents[] = {
        "",
        "{",
        "[]",
        "\"text\"",
        R"({"registerZOLUserSrv_responses": [{"response": "x", "count": "3"}]})",
        R"({"registerZOLUserSrv_responses": [{"response": "x", "count": 1.5}]})",
        R"({"registerZOLUserSrv_responses": [{"response": 7}]})",
        R"({"registerZOLUserSrv_responses": 5})",
        R"({"registerZOLUserSrv_responses": [5]})",
        R"({"license_insertions": {"interval_in_seconds": 1}})",
        R"({"stoken": {"token": 1}})",
        R"({"stoken": "abc"})",
        R"({"associate_users": {"user_list": "u1"}})",
        R"({"getZOLUserSrv_responses": [{"response": "x", "license": 3}]})",
        R"({"getZOLUserSrv_responses": [{"response": "x", "license": {"adamId": "5"}}]})",
        R"({"license_insertions": [{"license": {"licenseId": 1.5}}]})",
        R"({"getZOLUserSrv_responses": [{"response": "x", "count": 99999999999999999999}]})",
    };
    for (const char* text : documents) {
        auto config = NewConfigurationWithData(text);
        EXPECT_FALSE(config) << text;
        // EXPECT_FALSE lets the loop go on after a failure, and a decoded configuration has no
        // error to read.
        if (!config) {
            EXPECT_FALSE(config.error().empty());
        }
    }
    auto named = NewConfigurationWithData(
        R"({"registerZOLUserSrv_responses": [{"response": "x", "count": "3"}]})");
    // The message has to name the key at fault, so that a user can find it in a long file.
    EXPECT_NE(named.error().find("count"), std::string::npos) << named.error();
}

TEST(MergeConfigurationTest, LaterSectionsReplaceEarlierOnesWhole) {
    auto target = std::make_shared<Configuration>();
    MergeConfiguration(*target, *Decode(R"({
        "registerZOLUserSrv_responses": [{"response": "login_required", "count": 1}],
        "getZOLUserSrv_responses": [{"response": "invalid_argument", "count": 1}],
        "license_insertions": [{"license": {"adamId": 1}}, {"license": {"adamId": 2}}]})"));
    // The second document gives a new register list and an empty insertion list, and says nothing
    // of getZOLUserSrv. Lists are not joined: one rule remains for register, not two, and the two
    // insertions become none.
    MergeConfiguration(*target, *Decode(R"({
        "registerZOLUserSrv_responses": [{"response": "internal_error", "count": 4}],
        "license_insertions": []})"));
    ASSERT_EQ(target->RegisterZOLUserSrv_responses->size(), 1u);
    EXPECT_EQ(target->RegisterZOLUserSrv_responses->front().Response, "internal_error");
    EXPECT_EQ(target->GetZOLUserSrv_responses->front().Response, "invalid_argument");
    ASSERT_TRUE(target->License_insertions);
    EXPECT_TRUE(target->License_insertions->empty());
    // Neither document has a stoken section, so the merge had nothing to make a token from.
    EXPECT_FALSE(target->token);
}

TEST(MergeConfigurationTest, StokenSectionReplacesAllKeysAndTheToken) {
    auto target = NewConfiguration(std::chrono::system_clock::now());
    // Kept aside to compare with after a merge that has no stoken section.
    auto default_token = target->token;
    MergeConfiguration(*target, *Decode(R"({"getZOLUserSrv_responses": []})"));
    EXPECT_EQ(target->token, default_token) << "no stoken section keeps the token";

    // Only orgName is given. The default token and its expiry date are not kept to fill the gaps;
    // both become empty.
    MergeConfiguration(*target, *Decode(R"({"stoken": {"orgName": "Only"}})"));
    EXPECT_EQ(static_cast<const TokenKeys&>(*target->Token_Config), (TokenKeys{"", "", "Only"}));
    ASSERT_TRUE(target->token);
    // The token's text is Base64 over JSON in which empty keys are left out, so just orgName
    // remains.
    EXPECT_EQ(*Base64Decode(target->token->text), R"({"orgName":"Only"})");
    // Without an expiry date the token counts as expired.
    EXPECT_TRUE(target->token->isExpired(std::chrono::system_clock::now()));
}

TEST(MergeConfigurationTest, SectionsAreSharedSoCountsStayUsedUp) {
    auto start = NewConfiguration(std::chrono::system_clock::now());
    auto file =
        Decode(R"({"getZOLUserSrv_responses": [{"response": "invalid_argument", "count": 2}]})");
    MergeConfiguration(*start, *file);
    auto later = std::make_shared<Configuration>();
    MergeConfiguration(*later, *start);
    EXPECT_EQ(later->GetZOLUserSrv_responses, start->GetZOLUserSrv_responses);
    later->PredefinedResponseForRequest("/getZOLUserSrv")->front().Number_of_repetitions = 0;
    EXPECT_EQ(start->GetZOLUserSrv_responses->front().Number_of_repetitions, 0);
    EXPECT_EQ(later->Token_Config, start->Token_Config);
}

TEST(ConfigurationTest, RoutesFindTheirOwnLists) {
    auto config = std::make_shared<Configuration>();
    for (const auto& f : ResponseListFields())
        config.get()->*f.field = std::make_shared<ResponseList>();
    for (const auto& f : ResponseListFields())
        EXPECT_EQ(config->PredefinedResponseForRequest(f.route), config.get()->*f.field) << f.route;
    EXPECT_FALSE(config->PredefinedResponseForRequest("/ZOLServiceConfigSrv"));
    EXPECT_FALSE(config->PredefinedResponseForRequest("/getzoluserSrv"));
    EXPECT_FALSE(config->PredefinedResponseForRequest("/getZOLUserSrv/"));
}

TEST(ConfigurationTest, JsonFormFollowsFieldOrderAndLeavesOutEmptyValues) {
    // The sections and several of their keys are deliberately out of order, so output that merely
    // followed the input would fail. The list of insertions also holds a null.
    auto config = Decode(R"({
        "ZOLClientConfigSrv_responses": [{"response": "internal_error"}],
        "registerZOLUserSrv_responses": [{"retry_after": "20", "count": 4503599627370495,
            "response": "service_unavailable"}],
        "getZOLUserSrv_responses": [],
        "associateZOLLicenseSrv_responses": [{"response": "license_already_assigned",
            "count": 1, "users": [], "license": {"licenseId": 9}}],
        "associate_users": {"users_per_event": 2, "user_list": [{"clientUserIdStr": "a"}]},
        "license_insertions": [{"license": {"adamId": 5}, "max_event_count": 1}, null],
        "stoken": {"countryCode": "US", "orgName": "O", "token": "t"}})");
    // What counts as empty differs by field. Delays, intervals and flags are written even when 0
    // or false, while a zero count, a zero id, an empty text and an empty list are left out. The
    // null insertion comes out as an object of default values.
    EXPECT_EQ(json::Write(ConfigurationToJson(*config)),
              R"({"stoken":{"token":"t","orgName":"O","countryCode":"US"},)"
              R"("license_insertions":[{"initial_delay_in_seconds":0,"interval_in_seconds":0,)"
              R"("max_event_count":1,"license":{"adamId":5,"isIrrevocable":false,)"
              R"("deviceAssignable":false},"licenses_per_event":0},)"
              R"({"initial_delay_in_seconds":0,"interval_in_seconds":0,"max_event_count":0,)"
              R"("license":{"isIrrevocable":false,"deviceAssignable":false},)"
              R"("licenses_per_event":0}],)"
              R"("associate_users":{"interval_in_seconds":0,"initial_delay_in_seconds":0,)"
              R"("max_event_count":0,"user_list":[{"clientUserIdStr":"a"}],"users_per_event":2},)"
              R"("registerZOLUserSrv_responses":[{"response":"service_unavailable",)"
              R"("count":4503599627370495,)"
              R"("retry_after":"20"}],)"
              R"("associateZOLLicenseSrv_responses":[{"license":{"licenseId":9,)"
              R"("isIrrevocable":false,"deviceAssignable":false},)"
              R"("response":"license_already_assigned","count":1}],)"
              R"("ZOLClientConfigSrv_responses":[{"response":"internal_error"}]})");
    EXPECT_EQ(json::Write(ConfigurationToJson(Configuration{})), "{}");
}

class ConfigurationFilesTest : public ::testing::Test {
protected:
    // Takes a name so that one test can have several files side by side. The stream closes before
    // the path is returned, so the text is complete when it is read.
    std::string Write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    test::TempDir scratch_;
    // Taken from scratch_, so it must be declared after it.
    std::filesystem::path dir_ = scratch_.path();
};

TEST_F(ConfigurationFilesTest, MergesFilesInOrder) {
    // The first file brings the token and two lists; the second replaces one of these lists. What
    // the second does not mention must come through from the first.
    auto a = Write("a.json", R"({"stoken": {"token": "A", "expDate": "2030-01-01T00:00:00Z"},
        "getZOLUserSrv_responses": [{"response": "invalid_argument", "count": 1}],
        "registerZOLUserSrv_responses": [{"response": "login_required", "count": 1}]})");
    auto b = Write("b.json", R"({"registerZOLUserSrv_responses": [{"response": "internal_error",
        "count": 2}]})");
    auto config = parseConfigurationFiles({a, b});
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ((*config)->Token_Config->Token, "A");
    ASSERT_TRUE((*config)->token);
    // getKeys() reads the keys back out of the token, which shows it was made from the file's
    // stoken section.
    EXPECT_EQ((*config)->token->getKeys()->Token, "A");
    EXPECT_EQ((*config)->RegisterZOLUserSrv_responses->front().Response, "internal_error");
    EXPECT_EQ((*config)->GetZOLUserSrv_responses->front().Response, "invalid_argument");

    // No files give an empty configuration, not an error. The default token of NewConfiguration is
    // not put in here.
    auto none = parseConfigurationFiles({});
    ASSERT_TRUE(none);
    EXPECT_FALSE((*none)->token);
}

TEST_F(ConfigurationFilesTest, FirstBadFileEndsWithItsError) {
    auto good = Write("good.json", "{}");
    auto bad = Write("bad.json", R"({"getZOLUserSrv_responses": 1})");
    auto empty = Write("empty.json", "");
    auto missing = (dir_ / "missing.json").string();

    // Both the second and the third file would fail. The error has to name the missing one, since
    // files are taken in order and the first failure ends the run.
    auto unread = parseConfigurationFiles({good, missing, bad});
    ASSERT_FALSE(unread);
    EXPECT_NE(unread.error().find("missing.json"), std::string::npos) << unread.error();
    EXPECT_FALSE(parseConfigurationFiles({good, bad}));
    // An empty file is not an empty configuration; that takes "{}", as in good.json.
    EXPECT_FALSE(parseConfigurationFiles({empty}));
}

}  // namespace
}  // namespace kelvox::sim
