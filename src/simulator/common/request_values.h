// Values read from requests: integer arguments sent as numbers or texts,
// texts trimmed of blanks, and request bodies decoded as JSON.
//
// Called from request threads; every function is thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/common/messages.h"

namespace kelvox::sim {

// An integer argument sent as a JSON number (truncated toward zero), a
// decimal text, or absent/null (0). Other kinds are the error "Cannot handle
// type for conversion".
std::expected<std::int64_t, std::string> GetIntValue(const json::Value& num);

// Removes ASCII white space at both ends.
std::string_view TrimSpace(std::string_view text);

// Decodes the request body as JSON into `target` (a record or an untyped
// value). On failure writes the debug line "Error unmarshalling request
// body" and returns the decoder's error.
template <typename T>
std::expected<void, std::string> readRequestBody(const http::Request& request, T& target) {
    auto read = json::DecodeInto(request.body, target);
    if (!read) dlogLine("Error unmarshalling request body");
    return read;
}

}  // namespace kelvox::sim
