#include "simulator/api/service_config.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "simulator/common/errors.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

const json::Value& member(const json::Value& v, std::string_view key) {
    const json::Value* found = v.as_object().find(key);
    EXPECT_NE(found, nullptr) << key;
    static const json::Value none;
    return found ? *found : none;
}

// The whole reply for Host 127.0.0.1:9000 as the pipeline encodes it; the
// outside addresses are the settings' values.
constexpr std::string_view kReplyTemplate = R"({
 "associateLicenseSrvUrl": "http://127.0.0.1:9000/associateZOLLicenseSrv",
 "clientConfigSrvUrl": "http://127.0.0.1:9000/ZOLClientConfigSrv",
 "contentMetadataLookupUrl": "@LOOKUP@",
 "disassociateLicenseSrvUrl": "http://127.0.0.1:9000/disassociateZOLLicenseSrv",
 "editUserSrvUrl": "http://127.0.0.1:9000/editZOLUserSrv",
 "errorCodes": [
  {
   "errorMessage": "Missing required argument",
   "errorNumber": 9600
  },
  {
   "errorMessage": "Login required",
   "errorNumber": 9601
  },
  {
   "errorMessage": "Invalid argument",
   "errorNumber": 9602
  },
  {
   "errorMessage": "Internal error",
   "errorNumber": 9603
  },
  {
   "errorMessage": "Result not found",
   "errorNumber": 9604
  },
  {
   "errorMessage": "Account storefront incorrect",
   "errorNumber": 9605
  },
  {
   "errorMessage": "Error constructing token",
   "errorNumber": 9606
  },
  {
   "errorMessage": "License is irrevocable",
   "errorNumber": 9607
  },
  {
   "errorMessage": "Empty response from Dovecrest service",
   "errorNumber": 9608
  },
  {
   "errorMessage": "Registered user not found",
   "errorNumber": 9609
  },
  {
   "errorMessage": "License not found",
   "errorNumber": 9610
  },
  {
   "errorMessage": "Admin user not found",
   "errorNumber": 9611
  },
  {
   "errorMessage": "Failed to create claim job",
   "errorNumber": 9612
  },
  {
   "errorMessage": "Failed to create unclaim job",
   "errorNumber": 9613
  },
  {
   "errorMessage": "Invalid date format",
   "errorNumber": 9614
  },
  {
   "errorMessage": "OrgCountry not found",
   "errorNumber": 9615
  },
  {
   "errorMessage": "License already assigned",
   "errorNumber": 9616
  },
  {
   "errorMessage": "The URL has been moved. Please call ZOLServiceConfigSrv to find the new URL.",
   "errorNumber": 9617
  },
  {
   "errorMessage": "The user has already been retired.",
   "errorNumber": 9618
  },
  {
   "errorMessage": "License not associated",
   "errorNumber": 9619
  },
  {
   "errorMessage": "The user has already been deleted.",
   "errorNumber": 9620
  },
  {
   "errorMessage": "The token has expired. You need to generate a new token online using your organization's account at @PORTAL@.",
   "errorNumber": 9621
  },
  {
   "errorMessage": "Invalid authentication token",
   "errorNumber": 9622
  },
  {
   "errorMessage": "Invalid KRX token",
   "errorNumber": 9623
  },
  {
   "errorMessage": "License was refunded and is no longer valid.",
   "errorNumber": 9624
  },
  {
   "errorMessage": "The sToken has been revoked",
   "errorNumber": 9625
  },
  {
   "errorMessage": "License already assigned to other user",
   "errorNumber": 9626
  },
  {
   "errorMessage": "License disassociation fail due to frequent reassociation",
   "errorNumber": 9627
  },
  {
   "errorMessage": "License not elegible for device assignment.",
   "errorNumber": 9628
  },
  {
   "errorMessage": "The sToken is inapplicable to batchToken",
   "errorNumber": 9629
  },
  {
   "errorMessage": "Too many recent identical calls were made to assign a license that failed due to license being already assigned to the user or device",
   "errorNumber": 9630
  },
  {
   "errorMessage": "Too many recent identical calls were made to assign a license that failed due to no license being being available.",
   "errorNumber": 9631
  },
  {
   "errorMessage": "Too many recent calls to manage licenses with identical requests",
   "errorNumber": 9632
  },
  {
   "errorMessage": "No batch data recovered for token.",
   "errorNumber": 9633
  },
  {
   "errorMessage": "Service removed.",
   "errorNumber": 9634
  },
  {
   "errorMessage": "Brask ID can't be associated with registered user.",
   "errorNumber": 9635
  },
  {
   "errorMessage": "No registered user found.",
   "errorNumber": 9636
  },
  {
   "errorMessage": "Facilitator operation not allowed.",
   "errorNumber": 9637
  },
  {
   "errorMessage": "Facilitator missing Organization ID.",
   "errorNumber": 9638
  },
  {
   "errorMessage": "Facilitator group member not found.",
   "errorNumber": 9639
  },
  {
   "errorMessage": "Facilitator group member look-up failed.",
   "errorNumber": 9640
  },
  {
   "errorMessage": "Brask ID already associated to registered user.",
   "errorNumber": 9641
  }
 ],
 "getLicensesSrvUrl": "http://127.0.0.1:9000/getZOLLicensesSrv",
 "getUserSrvUrl": "http://127.0.0.1:9000/getZOLUserSrv",
 "getUsersSrvUrl": "http://127.0.0.1:9000/getZOLUsersSrv",
 "getZOLAssetsSrvUrl": "http://127.0.0.1:9000/getZOLAssetsSrv",
 "invitationEmailUrl": "http://@PURCHASE@/us/zol-associate?inviteCode=%25inviteCode%25\u0026mt=8",
 "manageZOLLicensesByAdamIdSrvUrl": "http://127.0.0.1:9000/manageZOLLicensesByAdamIdSrv",
 "maxBatchAssociateLicenseCount": 10,
 "maxBatchDisassociateLicenseCount": 10,
 "registerUserSrvUrl": "http://127.0.0.1:9000/registerZOLUserSrv",
 "retireUserSrvUrl": "http://127.0.0.1:9000/retireZOLUserSrv",
 "status": 0,
 "zolWebsiteUrl": "@PORTAL_URL@"
})";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ServiceConfig, ExactTextWithOneSpaceIndentation) {
    std::string portal(kAccountPortalURL.substr(0, kAccountPortalURL.size() - 1));
    std::string expected =
        replaceAll(std::string(kReplyTemplate), "@PORTAL_URL@", kAccountPortalURL);
    expected = replaceAll(expected, "@PORTAL@", portal);
    expected = replaceAll(expected, "@LOOKUP@", kContentMetadataLookupURL);
    expected = replaceAll(expected, "@PURCHASE@", kStorePurchaseHost);
    EXPECT_EQ(json::Write(ServiceConfigReply("127.0.0.1:9000", false), json::Layout::OneSpace),
              expected);
}

TEST(ServiceConfig, MembersInAscendingKeyOrder) {
    json::Value reply = ServiceConfigReply("localhost:8080", false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.as_object()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "associateLicenseSrvUrl", "clientConfigSrvUrl", "contentMetadataLookupUrl",
                  "disassociateLicenseSrvUrl", "editUserSrvUrl", "errorCodes", "getLicensesSrvUrl",
                  "getUserSrvUrl", "getUsersSrvUrl", "getZOLAssetsSrvUrl", "invitationEmailUrl",
                  "manageZOLLicensesByAdamIdSrvUrl", "maxBatchAssociateLicenseCount",
                  "maxBatchDisassociateLicenseCount", "registerUserSrvUrl", "retireUserSrvUrl",
                  "status", "zolWebsiteUrl"}));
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
        EXPECT_EQ(member(ServiceConfigReply(c.host, false), c.key), json::Value(c.address))
            << c.host;
    }
}

TEST(ServiceConfig, FixedMembersDoNotDependOnTheHost) {
    json::Value a = ServiceConfigReply("a:1", false);
    json::Value b = ServiceConfigReply("b:2", false);
    for (const char* key :
         {"invitationEmailUrl", "zolWebsiteUrl", "contentMetadataLookupUrl", "status",
          "maxBatchAssociateLicenseCount", "maxBatchDisassociateLicenseCount"}) {
        EXPECT_EQ(member(a, key), member(b, key)) << key;
    }
    EXPECT_EQ(member(a, "status"), json::Value(0));
    EXPECT_EQ(member(a, "maxBatchAssociateLicenseCount"), json::Value(10));
    EXPECT_EQ(member(a, "maxBatchDisassociateLicenseCount"), json::Value(10));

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

// A simulator that answers lookups itself reports its own lookup route on
// the host as sent; otherwise the fixed outside address.
TEST(ServiceConfig, LookupAddressIsTheSimulatorsWhenItAnswersLookups) {
    const std::tuple<std::string, bool, std::string> cases[] = {
        {"127.0.0.1:9000", true, "http://127.0.0.1:9000/lookup"},
        {"", true, "http:///lookup"},
        {"127.0.0.1:9000", false, std::string(kContentMetadataLookupURL)},
    };
    for (const auto& [host, servedHere, address] : cases) {
        json::Value reply = ServiceConfigReply(host, servedHere);
        EXPECT_EQ(member(reply, "contentMetadataLookupUrl"), json::Value(address)) << host;
        EXPECT_EQ(member(reply, "getUserSrvUrl"), json::Value("http://" + host + "/getZOLUserSrv"));
    }
}

TEST(ServiceConfig, ErrorCodesListTheWholeCatalogue) {
    json::Value reply = ServiceConfigReply("h", false);
    const json::Value& codes = member(reply, "errorCodes");
    ASSERT_TRUE(codes.is_array());
    EXPECT_EQ(codes.as_array().size(), 42u);
    EXPECT_EQ(codes.as_array(), getAllErrors());
}

}  // namespace
}  // namespace kelvox::sim
