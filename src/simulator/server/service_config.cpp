/*
 * Keeps one fixed template of reply values and copies it entry by entry for each request, turning
 * bare route names into addresses on the host the client called. The handler supplies that host
 * and whether the server has a content catalogue; the error list is fetched anew for each reply.
 * The template itself stays unchanged, so concurrent requests share it without a lock.
 */
#include "simulator/server/service_config.h"

#include <string>

#include "simulator/common/errors.h"
#include "simulator/common/settings.h"
#include "simulator/scripting/content_metadata.h"

namespace kelvox::sim {

namespace {

json::Object buildServices() {
    json::Object t;
    t.set("registerUserSrvUrl", "registerZOLUserSrv");
    t.set("getUserSrvUrl", "getZOLUserSrv");
    t.set("getUsersSrvUrl", "getZOLUsersSrv");
    t.set("editUserSrvUrl", "editZOLUserSrv");
    t.set("retireUserSrvUrl", "retireZOLUserSrv");
    t.set("associateLicenseSrvUrl", "associateZOLLicenseSrv");
    t.set("disassociateLicenseSrvUrl", "disassociateZOLLicenseSrv");
    t.set("getLicensesSrvUrl", "getZOLLicensesSrv");
    t.set("getZOLAssetsSrvUrl", "getZOLAssetsSrv");
    t.set("manageZOLLicensesByAdamIdSrvUrl", "manageZOLLicensesByAdamIdSrv");
    t.set("clientConfigSrvUrl", "ZOLClientConfigSrv");
    // %25 is an encoded percent sign, so the inviteCode parameter decodes to the literal text
    // %inviteCode%.
    t.set("invitationEmailUrl", "http://" + std::string(kStorePurchaseHost) +
                                    "/us/zol-associate?inviteCode=%25inviteCode%25&mt=8");
    t.set("zolWebsiteUrl", kAccountPortalURL);
    t.set("contentMetadataLookupUrl", kContentMetadataLookupURL);
    t.set("errorCodes", json::Array{});
    t.set("status", 0);
    t.set("maxBatchAssociateLicenseCount", 10);
    t.set("maxBatchDisassociateLicenseCount", 10);
    return t;
}

}  // namespace

const json::Object& services() {
    static const json::Object t = buildServices();
    return t;
}

json::Value ServiceConfigReply(std::string_view host, bool lookupServedHere) {
    const std::string here = "http://" + std::string(host);
    json::Object reply;
    for (const auto& [key, value] : services()) {
        const std::string* text = value.if_string();
        // Tested before the general cases: the template's errorCodes is an array, not text, so it
        // would otherwise reach the last branch and go out empty.
        if (key == "errorCodes") {
            reply.set(key, getAllErrors());
        } else if (key == "contentMetadataLookupUrl" && lookupServedHere) {
            reply.set(key, here + std::string(kLookupPath));
        } else if (text && !text->starts_with("http")) {
            // A port in the host is kept: getZOLUserSrv for localhost:8080 becomes
            // localhost:8080/getZOLUserSrv after the scheme.
            reply.set(key, here + "/" + *text);
        } else {
            reply.set(key, value);
        }
    }
    return reply;
}

ApiResult handleServiceConfig(ServerContext& server, const http::Request& request) {
    ApiResult result;
    result.status = 200;
    result.response = ServiceConfigReply(request.host, server.Lookup().catalog != nullptr);
    return result;
}

}  // namespace kelvox::sim
