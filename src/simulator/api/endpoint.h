// What one ZOL endpoint is, in one value: its route, its operation, the
// response keys it accepts, the records it reads and answers and the words
// that describe it. Each endpoint unit defines its own (declared in its
// header); the registry (endpoints.h) lists them, and the route table, the
// API description and the documentation read them from there.
//
// Endpoints are constants, set before main runs; their response-key tables
// are built once, on first use: read both from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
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

// A key whose message this endpoint words its own way.
struct Rewording {
    std::string_view key;
    std::string_view message;
};

inline constexpr std::size_t kMaxRouteKeys = 24;

struct Endpoint {
    std::string_view path;  // "/getZOLUsersSrv"; without the slash, its event-log type
    ApiOperation operation = nullptr;
    // The response keys it accepts besides those every route accepts.
    std::array<std::string_view, kMaxRouteKeys> keys = {};
    std::size_t key_count = 0;
    Rewording reworded = {};
    // Whether a configuration may script its replies (then its list is one
    // of scripting/configuration.h's KELVOX_RESPONSE_LISTS).
    bool scripted = true;
    json::Value (*request_schema)(json::SchemaSet&) = nullptr;  // none: reads no JSON body
    json::Value (*reply_schema)(json::SchemaSet&) = nullptr;
    // Adds the notes on members of its records whose type says too little
    // (json/schema.h); none: no notes.
    void (*notes)(json::SchemaSet&) = nullptr;
    EndpointText text = {};

    std::string_view Name() const { return path.substr(1); }
    std::span<const std::string_view> OwnKeys() const { return {keys.data(), key_count}; }
    // Its response-key table (the keys with the replies they stand for);
    // empty for an endpoint that cannot be scripted. Only for the endpoints
    // of the registry (endpoints.h).
    const ValidResponses& Responses() const;
};

template <typename Record, json::SchemaSet::Use kUse>
json::Value SchemaOf(json::SchemaSet& schemas) {
    return schemas.Of<Record>(kUse);
}

// A note on the member `key` of `record` (its type name): an identifier the
// decoder reads from a number or a text holding an integer.
inline constexpr std::string_view kNumberOrText = "A number or a text holding one.";
json::SchemaSet::Note IntegerOrTextNote(std::string_view record, std::string_view key,
                                        std::string_view description = kNumberOrText);

// Not a constant expression: an endpoint with more keys does not compile.
inline void MoreThanMaxRouteKeys() {}

// The endpoint of an operation that reads `Request` and answers `Reply`.
template <typename Request, typename Reply>
constexpr Endpoint MakeEndpoint(std::string_view path, ApiOperation operation,
                                std::initializer_list<std::string_view> keys, EndpointText text,
                                void (*notes)(json::SchemaSet&) = nullptr,
                                Rewording reworded = {}) {
    using Use = json::SchemaSet::Use;
    Endpoint endpoint{.path = path,
                      .operation = operation,
                      .key_count = keys.size(),
                      .reworded = reworded,
                      .request_schema = &SchemaOf<Request, Use::kRequest>,
                      .reply_schema = &SchemaOf<Reply, Use::kReply>,
                      .notes = notes,
                      .text = text};
    if (keys.size() > kMaxRouteKeys) MoreThanMaxRouteKeys();
    std::size_t i = 0;
    for (std::string_view key : keys) endpoint.keys[i++] = key;
    return endpoint;
}

}  // namespace kelvox::sim
