// The frame every ZOL API operation runs in, and the result it hands to the
// request pipeline.
//
// An operation is RunOperation<Request, Response>(server, request, body):
// the frame decodes the body into the request record (HTTP 400 with the
// JSON text "MALFORMED_REQUEST_BODY" when it does not decode), verifies the
// service token (a refusal answers with its error members) and sets
// "tokenExpDate" when the token expires within 15 days, then runs `body`,
// which makes the operation's own checks in their order, reads and writes
// the store and fills the response record. `body` returns an Outcome: done
// (HTTP 200 with the response record), Refuse(...) (HTTP 200 with the
// response record carrying the error) or Unavailable(...) (HTTP 503 with a
// short JSON text; the store's error is reported with dpanic here, once).
//
// Request records have an optional "sToken" member `SToken`; response
// records open with the `Error` members and have `TokenExpDate`.
//
// Called by the API operations on their request thread; keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/common/errors.h"
#include "simulator/common/messages.h"
#include "simulator/common/request_values.h"
#include "simulator/scripting/server_context.h"

namespace kelvox::sim {

// The result every API operation returns to the request pipeline: the HTTP
// status to send, the request as the operation decoded it (only logged), the
// response value to encode (none means an empty reply) and an informative
// error the pipeline does not consult.
struct ApiResult {
    int status = 200;
    std::optional<json::Value> request;
    std::optional<json::Value> response;
    std::string error;
};

// Signature of an API operation.
using ApiOperation = ApiResult (*)(ServerContext& server, const http::Request& request);

// A store failure: the store's error (reported) and the JSON text answered.
struct StoreFailure {
    std::string error;
    std::string text;
};
// Why an operation gives no normal answer.
using Refusal = std::variant<Error, StoreFailure>;
using Outcome = std::expected<void, Refusal>;

// Answer with an error record: one given, the catalogue entry of a number,
// or the entry a named response key stands for.
inline std::unexpected<Refusal> Refuse(Error error) {
    return std::unexpected<Refusal>(std::move(error));
}
inline std::unexpected<Refusal> Refuse(int number) {
    return Refuse(CatalogueError(number));
}
inline std::unexpected<Refusal> Refuse(std::string_view response_key) {
    return Refuse(KeyedError(response_key));
}
// Answer 503 with `text` after a store failure `error`.
inline std::unexpected<Refusal> Unavailable(std::string error, std::string_view text) {
    return std::unexpected<Refusal>(StoreFailure{std::move(error), std::string(text)});
}

// HTTP 400 with the JSON text "MALFORMED_REQUEST_BODY".
ApiResult malformedRequestBody();

// An optional integer argument of a request: absent or null gives nothing;
// 9602 when it does not read as an integer.
std::expected<std::optional<std::int64_t>, Error> optionalInt(const json::Value& value);

// Verifies a request's token against the token in force: the error record
// to answer with, or nothing when the request is authenticated (then
// `tokenExpDate` holds the expiry text when it lies within 15 days).
std::optional<Error> authenticate(ServerContext& server, const std::optional<std::string>& sToken,
                                  std::string& tokenExpDate);

// HTTP 200 with the response record; the request record goes to the log.
template <typename Req, typename Resp>
ApiResult answer(const Req& request, const Resp& response) {
    return ApiResult{.status = 200,
                     .request = json::ToValue(request),
                     .response = json::ToValue(response),
                     .error = {}};
}

template <typename Req, typename Resp>
ApiResult answerRefusal(const Req& request, Resp& response, Refusal refusal) {
    if (auto* error = std::get_if<Error>(&refusal)) {
        static_cast<Error&>(response) = std::move(*error);
        return answer(request, response);
    }
    auto& failure = std::get<StoreFailure>(refusal);
    dpanic(failure.error);
    return ApiResult{.status = 503,
                     .request = json::ToValue(request),
                     .response = json::Value(std::move(failure.text)),
                     .error = std::move(failure.error)};
}

template <typename Req, typename Resp, typename Body>
ApiResult RunOperation(ServerContext& server, const http::Request& request, Body&& body) {
    Req req;
    if (!readRequestBody(request, req)) return malformedRequestBody();
    Resp resp;
    if (auto refused = authenticate(server, req.SToken, resp.TokenExpDate))
        return answerRefusal(req, resp, std::move(*refused));
    Outcome outcome = body(req, resp);
    if (!outcome) return answerRefusal(req, resp, std::move(outcome.error()));
    return answer(req, resp);
}

}  // namespace kelvox::sim
