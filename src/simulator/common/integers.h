// Integers read from text and from JSON numbers: the one place where the
// program turns digits into 64-bit integers (request arguments, paging
// tokens, Retry-After seconds, clock offsets, command-line values).
//
// Called from any thread; every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvox::sim {

// Base-10 signed 64-bit integer: optional sign, digits only. The error
// names the text ("invalid syntax" or "value out of range").
std::expected<std::int64_t, std::string> ParseInt64(std::string_view text);

// Decimal digits only (no sign, no blanks, at least one digit) whose value
// fits in 64 bits; nothing otherwise.
std::optional<std::uint64_t> ParseDigits(std::string_view digits);

// Signed 64-bit integer in decimal, 0x hexadecimal or leading-0 octal, as
// command-line values are written. The error is "not an integer" or
// "value out of range".
std::expected<std::int64_t, std::string> ParsePrefixedInt64(std::string_view text);

// Truncation toward zero, clamped to the 64-bit range (NaN gives 0).
std::int64_t TruncateToInt64(double d);

}  // namespace kelvox::sim
