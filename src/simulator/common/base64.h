// Standard Base64 (alphabet A–Z a–z 0–9 + /, "=" filling) of service
// tokens, paging tokens and generated user fields.
//
// Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvox::sim {

std::string Base64Encode(std::string_view bytes);
// Line breaks are skipped; anything else outside the alphabet, or a bad
// length or filling, is an error naming the byte offset.
std::expected<std::string, std::string> Base64Decode(std::string_view text);

}  // namespace kelvox::sim
