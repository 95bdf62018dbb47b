// Conversions between the library's HTTP messages and the plain Request and
// Response values, for the HTTP server; internal to src/http.
//
// Pure functions; HttpDate keeps a per-thread cache of the current second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "http/message.h"

namespace kelvox::http::wire {

namespace bhttp = boost::beast::http;

using IncomingRequest = bhttp::request<bhttp::string_body>;
// A reply whose body is the handler's own text, not a copy of it.
using OutgoingResponse = bhttp::response<bhttp::span_body<const char>>;

// "ip:port", with IPv4-mapped IPv6 addresses shown as IPv4 and IPv6 ones in
// brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// Path of a request target: origin form "/p?q" or absolute form "http://h/p?q".
std::string TargetPath(std::string_view target);

Request ToRequest(IncomingRequest&& message, std::string remote);

// The message for a handler's reply: its headers as set (framing headers
// aside), Date in HTTP-date form unless set, Content-Type text/plain for a
// body unless set, Content-Length, and Connection as keep_alive requires.
// The body refers to response.body, which must outlive the message.
OutgoingResponse ToMessage(const Response& response, unsigned version, bool keep_alive);

// Reply to a request that could not be read; none when the connection is
// simply to be closed (client gone, time-out).
std::optional<Response> ReadErrorReply(const boost::system::error_code& ec);

}  // namespace kelvox::http::wire
