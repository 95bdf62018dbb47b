// Small HTTP/1.1 client: one request to an absolute http:// address, the
// whole reply read into a Response. Used by the control commands, the
// content-metadata lookup and the tests.
//
// Time limits: connecting is bounded by the system's own connect time-out;
// once connected, the request must be written and the reply's head must
// arrive each within `idle_timeout`, which then starts again with every
// piece of the body that arrives (so a peer that accepted and went silent,
// or a half-open connection, ends the exchange instead of holding it for
// ever, while a long reply that keeps coming is read to its end); a limit
// for the whole exchange, redirects included, applies only when one is
// given, and so does a limit of the reply body's size.
// Thread-safe: every call uses its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace kelvox::http {

inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::minutes(10);

struct ClientRequest {
    std::string method = "GET";
    std::string url;  // http://host[:port]/path?query
    Headers headers;  // Host, Content-Length and Connection are set by the client
    std::string body;
    // Limit for the whole exchange, connecting and every redirect included;
    // none when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // Largest reply body read, in bytes; a larger one fails the exchange.
    // None when absent.
    std::optional<std::uint64_t> body_limit;
    // Longest wait for the request to be taken, for the reply's head and for
    // each further piece of its body. Generous by default: a simulator may
    // take minutes to build the reply for a very large event log.
    std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

// Sends the request and reads the reply; any reply status is a result. The
// error is a message such as "Get \"http://…\": connection refused".
std::expected<Response, std::string> Fetch(const ClientRequest& request);

std::expected<Response, std::string> Get(std::string_view url);
std::expected<Response, std::string> Post(std::string_view url, std::string_view content_type,
                                          std::string body);

}  // namespace kelvox::http
