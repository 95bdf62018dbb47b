// The engine's notices on standard error, each line prefixed with the local
// date and time as "year/month/day hour:minute:second ".
//
// Thread-safe: each notice is written with a single call.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kelvox::engine::log {

// Writes one notice line (a newline is added).
void Notice(std::string_view text);

template <typename... Args>
void Noticef(fmt::format_string<Args...> format, Args&&... args) {
    Notice(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kelvox::engine::log
