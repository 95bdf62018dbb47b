// What every route of the route table takes and answers, for people and
// tools: its method, summary, request and reply schemas (made from the
// record bindings of the requests and replies, json/schema.h), the error
// numbers it can answer, its paging rules and an example request. The ZOL
// endpoints describe themselves (api/endpoint.h: their records and words);
// the administrative and added routes come from the route table's paths
// (RoutePaths), each with its description here.
//
// Read by the OpenAPI description and the API reference (openapi.h). Built
// once on first use and only read then: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kelvox::sim {

enum class RouteGroup { kApi, kAdministrative, kAdded };

struct RouteDescription {
    std::string path = {};         // "/registerZOLUserSrv"
    std::string_view method = {};  // the method clients use: "POST" or "GET"
    RouteGroup group = RouteGroup::kApi;
    std::string summary = {};  // one line
    std::string details = {};  // paging rules, what the body is; may be empty
    // The JSON body's schema (null: the route reads no JSON body), or the
    // text body's meaning.
    json::Value request = {};
    std::string request_text = {};
    std::string query = {};        // "id=<adamId>": a query the route reads
    json::Value reply = {};        // the 200 reply's JSON schema; null: not JSON
    std::string reply_text = {};   // what a reply that is not JSON holds
    std::vector<int> errors = {};  // error numbers the route can answer
    std::string example = {};      // an example request body ("@TOKEN" for the token)
};

struct ApiDescription {
    std::vector<RouteDescription> routes;  // in the route table's order
    json::Object schemas;                  // the records the schemas refer to, by name
};

const ApiDescription& DescribeApi();

// Where a request's token goes in an example body.
inline constexpr std::string_view kExampleToken = "@TOKEN";

}  // namespace kelvox::sim
