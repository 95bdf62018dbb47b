#include "simulator/server/service_config.h"

#include <string>

#include "simulator/common/errors.h"
#include "simulator/common/settings.h"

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

json::Value ServiceConfigReply(std::string_view host) {
    json::Object reply;
    for (const auto& [key, value] : services()) {
        const std::string* text = value.if_string();
        if (key == "errorCodes") {
            reply.set(key, getAllErrors());
        } else if (text && !text->starts_with("http")) {
            reply.set(key, "http://" + std::string(host) + "/" + *text);
        } else {
            reply.set(key, value);
        }
    }
    return reply;
}

ApiResult handleServiceConfig(ServerContext&, const http::Request& request) {
    ApiResult result;
    result.status = 200;
    result.response = ServiceConfigReply(request.host);
    return result;
}

}  // namespace kelvox::sim
