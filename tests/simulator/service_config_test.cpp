/*
 * Checks the JSON object that ServiceConfigReply builds for a host string. The tests share no
 * state: each builds its own replies and reads them directly or through member(), which turns an
 * absent key into a recorded failure and a default value so that the later checks still run.
 * Address members have to follow the host, the remaining scalar members have to be equal for two
 * different hosts, and the error list has to equal what getAllErrors() gives.
 */
#include "simulator/service_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/errors.h"

namespace kelvox::sim {
namespace {

// The result refers into v, or to a static default when the key is absent, so it is valid only as
// long as v lives. The EXPECT records the miss without leaving the test.
const json::Value& member(const json::Value& v, std::string_view key) {
    const json::Value* found = v.as_object().find(key);
    EXPECT_NE(found, nullptr) << key;
    static const json::Value none;
    return found ? *found : none;
}

TEST(ServiceConfig, MembersInAscendingKeyOrder) {
    json::Value reply = ServiceConfigReply("localhost:8080");
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.as_object()) keys.push_back(key);
    // Comparing whole vectors checks the exact set of keys as well as their order. The order is by
    // byte value, capitals before small letters: "getUserSrvUrl" precedes "getUsersSrvUrl" because
    // 'S' sorts before 's'.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "associateLicenseSrvUrl", "clientConfigSrvUrl", "contentMetadataLookupUrl",
                        "disassociateLicenseSrvUrl", "editUserSrvUrl", "errorCodes",
                        "getLicensesSrvUrl", "getUserSrvUrl", "getUsersSrvUrl",
                        "getZOLAssetsSrvUrl", "invitationEmailUrl",
                        "manageZOLLicensesByAdamIdSrvUrl", "maxBatchAssociateLicenseCount",
                        "maxBatchDisassociateLicenseCount", "registerUserSrvUrl",
                        "retireUserSrvUrl", "status", "zolWebsiteUrl"}));
}

TEST(ServiceConfig, RouteAddressesUseTheHostAsSent) {
    struct Case {
        std::string host;
        std::string key;
        std::string address;
    };
    const Case cases[] = {
        {"127.0.0.1:9000", "registerUserSrvUrl", "http://127.0.0.1:9000/registerZOLUserSrv"},
        {"example.test", "registerUserSrvUrl", "http://example.test/registerZOLUserSrv"},
        {"", "registerUserSrvUrl", "http:///registerZOLUserSrv"},
        {"h:1", "getUserSrvUrl", "http://h:1/getZOLUserSrv"},
        {"h:1", "getUsersSrvUrl", "http://h:1/getZOLUsersSrv"},
        {"h:1", "editUserSrvUrl", "http://h:1/editZOLUserSrv"},
        {"h:1", "retireUserSrvUrl", "http://h:1/retireZOLUserSrv"},
        {"h:1", "associateLicenseSrvUrl", "http://h:1/associateZOLLicenseSrv"},
        {"h:1", "disassociateLicenseSrvUrl", "http://h:1/disassociateZOLLicenseSrv"},
        {"h:1", "getLicensesSrvUrl", "http://h:1/getZOLLicensesSrv"},
        {"h:1", "getZOLAssetsSrvUrl", "http://h:1/getZOLAssetsSrv"},
        {"h:1", "manageZOLLicensesByAdamIdSrvUrl", "http://h:1/manageZOLLicensesByAdamIdSrv"},
        {"h:1", "clientConfigSrvUrl", "http://h:1/ZOLClientConfigSrv"},
    };
    for (const Case& c : cases) {
        // The reply is a temporary that lives to the end of the comparison, which is long enough
        // for the reference member() returns into it.
        EXPECT_EQ(member(ServiceConfigReply(c.host), c.key), json::Value(c.address)) << c.host;
    }
}

TEST(ServiceConfig, FixedMembersDoNotDependOnTheHost) {
    json::Value a = ServiceConfigReply("a:1");
    json::Value b = ServiceConfigReply("b:2");
    for (const char* key : {"invitationEmailUrl", "zolWebsiteUrl", "contentMetadataLookupUrl",
                            "status", "maxBatchAssociateLicenseCount",
                            "maxBatchDisassociateLicenseCount"}) {
        EXPECT_EQ(member(a, key), member(b, key)) << key;
    }
    EXPECT_EQ(member(a, "status"), json::Value(0));
    EXPECT_EQ(member(a, "maxBatchAssociateLicenseCount"), json::Value(10));
    EXPECT_EQ(member(a, "maxBatchDisassociateLicenseCount"), json::Value(10));

    // In a URL %25 stands for a percent sign, so the ending checked below decodes to a code of
    // %inviteCode%, a placeholder still to be filled in.
    const std::string& invitation = member(a, "invitationEmailUrl").as_string();
    EXPECT_TRUE(invitation.starts_with("http://")) << invitation;
    EXPECT_TRUE(invitation.ends_with("/us/zol-associate?inviteCode=%25inviteCode%25&mt=8"))
        << invitation;
    const std::string& portal = member(a, "zolWebsiteUrl").as_string();
    EXPECT_TRUE(portal.starts_with("https://")) << portal;
    EXPECT_TRUE(portal.ends_with("/")) << portal;
    // The token-expired message names the same portal, without the slash.
    EXPECT_TRUE(zolErrorMessage(9621).ends_with(portal.substr(0, portal.size() - 1) + "."));
    EXPECT_TRUE(member(a, "contentMetadataLookupUrl").as_string().starts_with("https://"));
}

TEST(ServiceConfig, ErrorCodesListTheWholeCatalogue) {
    json::Value reply = ServiceConfigReply("h");
    const json::Value& codes = member(reply, "errorCodes");
    // This has to stop the test on failure, since the lines after it read the value as an array.
    ASSERT_TRUE(codes.is_array());
    // The fixed count makes a catalogue entry that is added or dropped show up here; the
    // comparison with getAllErrors() alone would still hold, as both sides would change together.
    EXPECT_EQ(codes.as_array().size(), 42u);
    EXPECT_EQ(codes.as_array(), getAllErrors());
}

}  // namespace
}  // namespace kelvox::sim
