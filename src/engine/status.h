// The engine's failure values: every engine operation that can fail answers
// a Status (nothing, or an error text) or a Result<T> (a value, or an error
// text). The texts are meant for people: they name the file, the document or
// the limit involved.
//
// Used by every engine unit and by the engine's users through engine.h.
// Plain value types: thread-safe as any value.
#pragma once

#include <expected>
#include <string>

namespace kelvox::engine {

using Status = std::expected<void, std::string>;
template <typename T>
using Result = std::expected<T, std::string>;

}  // namespace kelvox::engine
