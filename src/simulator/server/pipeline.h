// The request pipeline every API route runs through: the scripted-reply
// check, the API operation, the reply (JSON with one space per level, Date in
// RFC 3339 local time, Content-Type and Content-Length with a body,
// Retry-After on every 503), then the event-log entry of the exchange.
//
// Runs on the thread serving the request (an I/O thread of the HTTP server,
// so nothing in it may wait); keeps nothing between requests.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"
#include "json/value.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {

struct Server;
struct ValidResponses;

// One API route: its name (the event-log entry type), its operation and its
// response-key table (none for routes that cannot be scripted).
struct RequestHandler {
    std::string Type;
    ApiOperation handler_func = nullptr;
    const ValidResponses* valid_responses = nullptr;
};

// The reply of an exchange: `body` (when set) encoded with one space per
// level, Date `now`, Content-Type "application/json" and Content-Length
// only with a body, Retry-After set to `retry_after` (even empty) on a 503.
http::Response ApiReply(int status, const std::optional<json::Value>& body,
                        const std::string& retry_after, SysTime now);

// Serves one request on the API route `path`: logs the network behaviour the
// configuration gives the request (if any), writes the reply through
// `writer` (handed over to go out as that behaviour says: the request's
// effect on the store does not wait for it), then logs the exchange.
void ServeApiRequest(Server& server, const RequestHandler& handler, const std::string& path,
                     const http::Request& request, http::ResponseWriter& writer);

}  // namespace kelvox::sim
