#include "simulator/api/service_config.h"

#include <string>
#include <string_view>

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

json::Value Typed(std::string_view type) {
    json::Object schema;
    schema.push_back("type", type);
    return schema;
}

// The reply's schema: the members of its template.
json::Value ReplySchema(json::SchemaSet&) {
    json::Object properties;
    for (const auto& [key, value] : services()) {
        if (value.is_string())
            properties.push_back(key, Typed("string"));
        else if (value.is_array())
            properties.push_back(key, Typed("array"));
        else if (value.is_object())
            properties.push_back(key, Typed("object"));
        else if (value.is_bool())
            properties.push_back(key, Typed("boolean"));
        else if (value.is_null())
            properties.push_back(key, json::Object());
        else
            properties.push_back(key, Typed("number"));
    }
    json::Object schema;
    schema.push_back("type", "object");
    schema.push_back("properties", std::move(properties));
    return schema;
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
        if (key == "errorCodes") {
            reply.set(key, getAllErrors());
        } else if (key == "contentMetadataLookupUrl" && lookupServedHere) {
            reply.set(key, here + std::string(kLookupPath));
        } else if (text && !text->starts_with("http")) {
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

constinit const Endpoint kServiceConfig{
    .path = "/ZOLServiceConfigSrv",
    .operation = &handleServiceConfig,
    .scripted = false,
    .reply_schema = &ReplySchema,
    .text = {"Tells a client the addresses of the routes, the limits and the error list.",
             "Needs no token and cannot be scripted.", "{}"},
};

}  // namespace kelvox::sim
