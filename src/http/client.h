// Small HTTP/1.1 client: one request to an absolute http:// address, the
// whole reply read into a Response. Used by the control commands, the
// content-metadata lookup and the tests.
//
// No time-out unless one is given. Thread-safe: every call uses its own
// connection.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace kelvox::http {

struct ClientRequest {
    std::string method = "GET";
    std::string url;  // http://host[:port]/path?query
    Headers headers;  // Host, Content-Length and Connection are set by the client
    std::string body;
    // Limit for the whole exchange, connecting included; none when absent.
    std::optional<std::chrono::milliseconds> timeout;
};

// Sends the request and reads the reply; any reply status is a result. The
// error is a message such as "Get \"http://…\": connection refused".
std::expected<Response, std::string> Fetch(const ClientRequest& request);

std::expected<Response, std::string> Get(std::string_view url);
std::expected<Response, std::string> Post(std::string_view url, std::string_view content_type,
                                          std::string body);

}  // namespace kelvox::http
