#include "simulator/server/api_description.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "json/schema.h"
#include "simulator/api/associate_zol_license.h"
#include "simulator/api/client_config.h"
#include "simulator/api/disassociate_zol_license.h"
#include "simulator/api/edit_zol_user.h"
#include "simulator/api/get_zol_assets.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/api/get_zol_users.h"
#include "simulator/api/license_api.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/api/paging.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/api/user_api.h"
#include "simulator/common/api_routes.h"
#include "simulator/common/errors.h"
#include "simulator/scripting/catalog.h"
#include "simulator/scripting/configuration.h"
#include "simulator/server/internal_handlers.h"
#include "simulator/server/routes.h"
#include "simulator/server/service_config.h"

namespace kelvox::sim {
namespace {

using json::SchemaSet;
using Use = SchemaSet::Use;

// The records an API operation decodes and encodes, with its summary, its
// details and an example request; one per operation of common/api_routes.h
// (an operation without one does not compile).
template <auto Operation>
struct Records;

template <>
struct Records<&handleRegisterZOLUser> {
    using Request = Register_User_Request;
    using Reply = Register_User_Response;
    static constexpr std::string_view kSummary = "Registers a user of the organisation.";
    static constexpr std::string_view kDetails =
        "The new user is \"Registered\" and gets an invitation address and code; "
        "\"clientUserIdStr\" is required and must not name a user already registered.";
    static constexpr std::string_view kExample =
        R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1", "email": "pupil-1@example.org"})";
};
template <>
struct Records<&handleGetZOLUser> {
    using Request = Get_ZOL_User_Request;
    using Reply = Get_ZOL_User_Response;
    static constexpr std::string_view kSummary = "Looks up one user.";
    static constexpr std::string_view kDetails =
        "By \"userId\" when it is at least 1, otherwise by \"clientUserIdStr\"; one of them "
        "is required.";
    static constexpr std::string_view kExample =
        R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1"})";
};
template <>
struct Records<&handleGetZOLUsers> {
    using Request = Get_ZOL_Users_Request;
    using Reply = Get_ZOL_Users_Response;
    static constexpr std::string_view kSummary = "Lists the organisation's users, page by page.";
    static constexpr std::string_view kDetails =
        "Paging: a first call (no batch or since-modified token) lists every user, retired "
        "ones too unless \"includeRetired\" is 0, in pages of at most {users} users; it reports "
        "\"totalCount\" and \"totalBatchCount\" (0 when one page holds them all). While users "
        "remain, the reply carries a \"batchToken\": send it back, alone, for the next page. The "
        "last page carries a \"sinceModifiedToken\" instead: sent later, it lists the users "
        "changed since. \"overrideIndex\" (1 to \"totalBatchCount\") jumps to a page of a "
        "listing under way. Tokens name the simulator process that made them; another one "
        "refuses them with 9608.";
    static constexpr std::string_view kExample = R"({"sToken": "@TOKEN", "includeRetired": 1})";
};
template <>
struct Records<&handleGetZOLLicenses> {
    using Request = Get_ZOL_Licenses_Request;
    using Reply = Get_ZOL_Licenses_Response;
    static constexpr std::string_view kSummary = "Lists the organisation's licenses, page by page.";
    static constexpr std::string_view kDetails =
        "Paging: a first call lists every license (or those of \"adamId\", and of "
        "\"pricingParam\" with it) in pages of at most {licenses}, with \"totalCount\", "
        "\"batchCount\" and \"totalBatchCount\". While licenses remain the reply carries a "
        "\"batchToken\" for the next page; the last page a \"sinceModifiedToken\", which lists "
        "the licenses written since. \"serialNumber\" lists the licenses of one device instead, "
        "in one reply without tokens. Tokens are refused (9608) by any other simulator process.";
    static constexpr std::string_view kExample = R"({"sToken": "@TOKEN", "adamId": 1180462513})";
};
template <>
struct Records<&handleGetZOLAssets> {
    using Request = Get_ZOL_Assets_Request;
    using Reply = Get_ZOL_Assets_Response;
    static constexpr std::string_view kSummary = "Lists the organisation's assets, one per adamId.";
    static constexpr std::string_view kDetails =
        "With \"IncludeLicenseCounts\" true each asset carries \"totalCount\", "
        "\"assignedCount\" and \"availableCount\"; \"assets\" is null when there are none.";
    static constexpr std::string_view kExample =
        R"({"sToken": "@TOKEN", "IncludeLicenseCounts": true})";
};
template <>
struct Records<&handleRetireZOLUser> {
    using Request = Retire_User_Request;
    using Reply = Retire_User_Response;
    static constexpr std::string_view kSummary = "Retires a user.";
    static constexpr std::string_view kDetails =
        "The user (by \"userId\" or \"clientUserIdStr\") becomes \"Retired\" and its licenses "
        "are taken back.";
    static constexpr std::string_view kExample =
        R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1"})";
};
template <>
struct Records<&handleAssociateZOLLicense> {
    using Request = Associate_License_Request;
    using Reply = Associate_License_Response;
    static constexpr std::string_view kSummary = "Gives a license to a user or a device.";
    static constexpr std::string_view kDetails =
        "A free license of \"adamId\" (or the license \"licenseId\") goes to the user "
        "(\"userId\" or \"clientUserIdStr\") or to the device \"serialNumber\".";
    static constexpr std::string_view kExample =
        R"({"stoken": "@TOKEN", "adamId": 1180462513, "clientUserIdStr": "pupil-1"})";
};
template <>
struct Records<&handleDisassociateZOLLicense> {
    using Request = Disassociate_License_Request;
    using Reply = Disassociate_License_Response;
    static constexpr std::string_view kSummary = "Takes a license back from a user or a device.";
    static constexpr std::string_view kDetails =
        "\"licenseId\" is required; an irrevocable license cannot be taken back (9607).";
    static constexpr std::string_view kExample = R"({"stoken": "@TOKEN", "licenseId": 1})";
};
template <>
struct Records<&handleEditZOLUser> {
    using Request = Edit_User_Request;
    using Reply = Edit_User_Response;
    static constexpr std::string_view kSummary = "Changes a user's email or managed Brask ID.";
    static constexpr std::string_view kDetails =
        "The user is named by \"userId\" or \"clientUserIdStr\".";
    static constexpr std::string_view kExample =
        R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1", "email": "pupil.one@example.org"})";
};
template <>
struct Records<&handleManageZOLLicensesByAdamId> {
    using Request = Manage_Licenses_Request;
    using Reply = Manage_Licenses_Response;
    static constexpr std::string_view kSummary =
        "Gives and takes back licenses of one adamId in bulk.";
    static constexpr std::string_view kDetails =
        "One associate list (users or devices) and one disassociate list (users, devices or "
        "license ids) at most; each element succeeds or fails on its own, its failure named in "
        "\"associations\" or \"disassociations\".";
    static constexpr std::string_view kExample =
        R"({"sToken": "@TOKEN", "adamIdStr": "1180462513", "pricingParam": "STDQ", )"
        R"("associateSerialNumbers": ["C02XK1ABJGH5"]})";
};
template <>
struct Records<&handleClientConfig> {
    using Request = Client_Config_Request;
    using Reply = Client_Config_Response;
    static constexpr std::string_view kSummary = "Stores and reads back the client's context text.";
    static constexpr std::string_view kDetails =
        "A request with \"clientContext\" (at most 255 bytes) replaces the stored context; one "
        "without reads it back. \"verbose\" true adds the organisation's Brask ID.";
    static constexpr std::string_view kExample =
        R"({"sToken": "@TOKEN", "clientContext": "{\"mdm\": \"harness-7\"}", "verbose": true})";
};

// A number or a text holding an integer, as the decoder reads identifiers.
json::Value IntegerOrText() {
    json::Object schema;
    schema.push_back("type", json::Array{"number", "string"});
    schema.push_back("pattern", "^-?[0-9]+$");
    return schema;
}

json::Value Typed(std::string_view type) {
    json::Object schema;
    schema.push_back("type", type);
    return schema;
}

std::vector<SchemaSet::Note> Notes(json::Value asset) {
    const std::string_view kAny = "*";
    const auto number = IntegerOrText();
    json::Object assets;
    assets.push_back("type", json::Array{"array", "null"});
    assets.push_back("items", std::move(asset));
    return {
        {kAny,
         "sToken",
         {},
         "The service token (`kelvox stoken` prints it): every request carries it."},
        {kAny,
         "stoken",
         {},
         "The service token (`kelvox stoken` prints it): every request carries it."},
        {kAny, "status", {}, "0 when the request succeeded, -1 when it was refused.", "integer"},
        {kAny,
         "errorNumber",
         {},
         "Why it was refused: a number of the error list (9600 to 9641).",
         "integer"},
        {kAny, "errorMessage", {}, "The message of the error number."},
        {kAny, "tokenExpDate", {}, "When the token expires, given within 15 days of it."},
        {"Get_ZOL_User_Request", "userId", number, "A number or a text holding one."},
        {"Retire_User_Request", "userId", number, "A number or a text holding one."},
        {"Edit_User_Request", "userId", number, "A number or a text holding one."},
        {"Associate_License_Request", "userId", number, "A number or a text holding one."},
        {"Associate_License_Request", "adamId", number, "A number or a text holding one."},
        {"Associate_License_Request", "licenseId", number, "A number or a text holding one."},
        {"Disassociate_License_Request", "licenseId", number, "A number or a text holding one."},
        {"Get_ZOL_Licenses_Request", "adamId", number, "A number or a text holding one."},
        {"Get_ZOL_Licenses_Request", "overrideIndex", number,
         "The page to answer, 1 to totalBatchCount: a number or a text holding one."},
        {"Get_ZOL_Users_Request", "overrideIndex", number,
         "The page to answer, 1 to totalBatchCount: a number or a text holding one."},
        {"Get_ZOL_Users_Request", "includeRetired", number,
         "1 (the default) lists retired users too, 0 leaves them out: a number or a text "
         "holding one (true or false is refused with 9602)."},
        {"Get_ZOL_Assets_Response", "assets", json::Value(std::move(assets)),
         "The assets, with their counts when asked for; null when there are none."},
    };
}

// The distinct error numbers of a route's response-key table.
std::vector<int> ErrorNumbers(const ValidResponses& table) {
    std::set<int> numbers;
    for (const auto& [key, entry] : table.entries)
        if (entry.ErrorCode != 0) numbers.insert(entry.ErrorCode);
    return {numbers.begin(), numbers.end()};
}

template <auto Operation>
RouteDescription ApiRoute(SchemaSet& schemas, std::string_view name, const ValidResponses& table) {
    using R = Records<Operation>;
    return RouteDescription{
        .path = "/" + std::string(name),
        .method = "POST",
        .group = RouteGroup::kApi,
        .summary = std::string(R::kSummary),
        .details = fmt::format(fmt::runtime(R::kDetails), fmt::arg("users", kPageSize),
                               fmt::arg("licenses", kPageSize)),
        .request = schemas.Of<typename R::Request>(Use::kRequest),
        .reply = schemas.Of<typename R::Reply>(Use::kReply),
        .errors = ErrorNumbers(table),
        .example = std::string(R::kExample),
    };
}

// The service configuration reply: the members of its template.
json::Value ServiceConfigSchema() {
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

// The routes outside common/api_routes.h, by path.
std::vector<RouteDescription> OtherRoutes(SchemaSet& schemas) {
    using G = RouteGroup;
    return {
        {.path = "/ZOLServiceConfigSrv",
         .method = "POST",
         .group = G::kApi,
         .summary = "Tells a client the addresses of the routes, the limits and the error list.",
         .details = "Needs no token and cannot be scripted.",
         .reply = ServiceConfigSchema(),
         .example = "{}"},
        {.path = "/internal/get_stoken",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "The service token requests must carry (`kelvox stoken`).",
         .reply = schemas.Of<Token_Response>(Use::kReply)},
        {.path = "/internal/get_logs",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "The stored event log, oldest entry first (`kelvox log`).",
         .details = "{\"entries\": [...]}, \"entries\" null when the log is empty.",
         .reply = Typed("object")},
        {.path = "/internal/clock",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Moves the simulator's clock forward.",
         .details = "Token expiry, Retry-After windows, schedules and dates follow it; 400 "
                    "with the reason for an offset that does not read.",
         .request_text = "An offset such as +15d (units ms, s, m, h, d; a plain number "
                         "counts seconds).",
         .reply_text = "The new time.",
         .example = "+15d"},
        {.path = "/internal/add_licenses",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Adds licenses of an app or book (`kelvox addzollicense`).",
         .details = "Keys in any letter case; 500 with the reason when no license can be made.",
         .request = schemas.Of<add_zol_item_request>(Use::kRequest),
         .reply_text = "Empty.",
         .example = R"({"AdamId": 1180462513, "Count": 3})"},
        {.path = "/internal/associate_users",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Associates registered users (`kelvox associateusers`).",
         .request_text = "all, or a JSON list of clientUserIdStr texts.",
         .reply_text = "Empty.",
         .example = R"(["pupil-1"])"},
        {.path = "/internal/dump_licenses",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Every license, journal members included (`kelvox dumplicenses`).",
         .reply = schemas.Of<std::vector<License>>(Use::kReply)},
        {.path = "/internal/dump_users",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Every user, retired ones included (`kelvox dumpusers`).",
         .reply = schemas.Of<std::vector<User>>(Use::kReply)},
        {.path = "/configure",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Replaces the configuration in force (`kelvox configure`).",
         .details = "400 with the decoder's message for a document that does not decode.",
         .request = schemas.Of<Configuration>(Use::kRequest),
         .reply_text = "Empty.",
         .example =
             R"({"getZOLUsersSrv_responses": [{"response": "internal_error", "count": 1}]})"},
        {.path = "/reset",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Empties the database and installs the start configuration again "
                    "(`kelvox reset`).",
         .reply_text = "Empty."},
        {.path = "/stop",
         .method = "POST",
         .group = G::kAdministrative,
         .summary = "Stops the simulator (`kelvox stop`).",
         .reply_text = "Empty."},
        {.path = "/lookup",
         .method = "GET",
         .group = G::kAdded,
         .summary = "Looks an adamId up in the catalog in force.",
         .details = "404 when an outside lookup service is in use.",
         .query = "id=1180462513",
         .reply = schemas.Of<LookupReply>(Use::kReply)},
        {.path = "/openapi.json",
         .method = "GET",
         .group = G::kAdded,
         .summary = "This description of the routes, in OpenAPI 3.1.",
         .reply = Typed("object")},
    };
}

ApiDescription Build() {
    SchemaSet schemas;
    json::Value asset = schemas.Of<Countless_Asset>(Use::kReply);
    for (SchemaSet::Note& note : Notes(std::move(asset))) schemas.Add(std::move(note));
    std::vector<RouteDescription> described;
#define KELVOX_DESCRIBED_ROUTE(Name, name, table, operation) \
    described.push_back(ApiRoute<&operation>(schemas, #name, table()));
    KELVOX_SCRIPTED_API_ROUTES(KELVOX_DESCRIBED_ROUTE)
#undef KELVOX_DESCRIBED_ROUTE
    for (RouteDescription& route : OtherRoutes(schemas)) described.push_back(std::move(route));

    ApiDescription api;
    for (std::string_view path : RoutePaths()) {
        auto found = std::ranges::find(described, path, &RouteDescription::path);
        if (found != described.end())
            api.routes.push_back(std::move(*found));
        else
            api.routes.push_back(
                {.path = std::string(path), .method = "POST", .summary = "Not described."});
    }
    api.schemas = schemas.Components();
    return api;
}

}  // namespace

const ApiDescription& DescribeApi() {
    static const ApiDescription api = Build();
    return api;
}

}  // namespace kelvox::sim
