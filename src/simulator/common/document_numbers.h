// Documents read back from the store and their size: the repair of numbers
// that the store keeps as floats, and the byte length a document takes.
//
// Called from request and schedule threads; pure, thread-safe functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "json/value.h"

namespace kelvox::sim {

// Repairs an object read back from the store: every number that is an
// object member, at any depth inside objects and arrays of objects, becomes
// its truncation to a 64-bit integer (kept as exact decimal text); numbers
// standing directly in an array stay as they are. Returns `m`.
json::Value& convertFloatToInt(json::Value& m);

// Byte length of the compact JSON encoding of `t`.
std::expected<std::int64_t, std::string> GetDocSize(const json::Value& t);

}  // namespace kelvox::sim
