// What one ZOL endpoint is, in one value: its route, its operation, its
// response-key table, the records it reads and answers and the words that
// describe it. Each endpoint unit defines its own (declared in its header);
// the registry (endpoints.h) lists them, and the route table, the API
// description and the documentation read them from there.
//
// Endpoints are constants, set before main runs; read them from any thread.
#pragma once

#include <string_view>

#include "json/schema.h"
#include "json/value.h"
#include "simulator/api/operation.h"
#include "simulator/common/errors.h"

namespace kelvox::sim {

// How an endpoint is described (API reference, OpenAPI): a one-line summary,
// details (paging rules and such; "{users}" and "{licenses}" stand for the
// page sizes; may be empty) and an example request body ("@TOKEN" where the
// token goes).
struct EndpointText {
    std::string_view summary;
    std::string_view details;
    std::string_view example;
};

struct Endpoint {
    std::string_view path;  // "/getZOLUsersSrv"; without the slash, its event-log type
    ApiOperation operation = nullptr;
    const ValidResponses& (*responses)() = nullptr;  // the response keys it accepts
    json::Value (*request_schema)(json::SchemaSet&) = nullptr;
    json::Value (*reply_schema)(json::SchemaSet&) = nullptr;
    EndpointText text;

    std::string_view Name() const { return path.substr(1); }
};

template <typename Record, json::SchemaSet::Use kUse>
json::Value SchemaOf(json::SchemaSet& schemas) {
    return schemas.Of<Record>(kUse);
}

// The endpoint of an operation that reads `Request` and answers `Reply`.
template <typename Request, typename Reply>
constexpr Endpoint MakeEndpoint(std::string_view path, ApiOperation operation,
                                const ValidResponses& (*responses)(), EndpointText text) {
    using Use = json::SchemaSet::Use;
    return Endpoint{path,
                    operation,
                    responses,
                    &SchemaOf<Request, Use::kRequest>,
                    &SchemaOf<Reply, Use::kReply>,
                    text};
}

}  // namespace kelvox::sim
