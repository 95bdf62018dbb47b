#include "simulator/server/api_description.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "json/schema.h"
#include "simulator/api/endpoints.h"
#include "simulator/api/paging.h"
#include "simulator/common/errors.h"
#include "simulator/scripting/catalog.h"
#include "simulator/scripting/configuration.h"
#include "simulator/server/internal_handlers.h"
#include "simulator/server/routes.h"

namespace kelvox::sim {
namespace {

using json::SchemaSet;
using Use = SchemaSet::Use;

json::Value Typed(std::string_view type) {
    json::Object schema;
    schema.push_back("type", type);
    return schema;
}

// The notes on members every record may have; the endpoints add those of
// their own records.
std::vector<SchemaSet::Note> Notes() {
    const std::string_view kAny = "*";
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
    };
}

// The distinct error numbers of a route's response-key table.
std::vector<int> ErrorNumbers(const ValidResponses& table) {
    std::set<int> numbers;
    for (const auto& [key, entry] : table.entries)
        if (entry.ErrorCode != 0) numbers.insert(entry.ErrorCode);
    return {numbers.begin(), numbers.end()};
}

RouteDescription ApiRoute(SchemaSet& schemas, const Endpoint& endpoint) {
    const EndpointText& text = endpoint.text;
    json::Value request =
        endpoint.request_schema ? endpoint.request_schema(schemas) : json::Value();
    return RouteDescription{
        .path = std::string(endpoint.path),
        .method = "POST",
        .group = RouteGroup::kApi,
        .summary = std::string(text.summary),
        .details = fmt::format(fmt::runtime(text.details), fmt::arg("users", kPageSize),
                               fmt::arg("licenses", kPageSize)),
        .request = std::move(request),
        .reply = endpoint.reply_schema(schemas),
        .errors = ErrorNumbers(endpoint.Responses()),
        .example = std::string(text.example),
    };
}

// The routes outside api/endpoints.h, by path.
std::vector<RouteDescription> OtherRoutes(SchemaSet& schemas) {
    using G = RouteGroup;
    return {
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
    SchemaSet schemas(Notes());
    for (const Endpoint* endpoint : Endpoints())
        if (endpoint->notes) endpoint->notes(schemas);
    std::vector<RouteDescription> described;
    for (const Endpoint* endpoint : Endpoints()) described.push_back(ApiRoute(schemas, *endpoint));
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
