// The result every API operation returns to the request pipeline: the HTTP
// status to send, the request as the operation decoded it (only logged), the
// response value to encode (none means an empty reply) and an informative
// error the pipeline does not consult.
//
// Plain values; each request thread owns its own.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"
#include "json/value.h"

namespace kelvox::sim {

struct Server;

struct ApiResult {
    int status = 200;
    std::optional<json::Value> request;
    std::optional<json::Value> response;
    std::string error;
};

// Signature of an API operation.
using ApiOperation = ApiResult (*)(Server& server, const http::Request& request);

}  // namespace kelvox::sim
