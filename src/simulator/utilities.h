// Shared helpers of the API operations and the scripted behaviour: time
// text, pseudo-random values, integer arguments, record sanitising.
//
// Called from every request thread; every function is thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace kelvox::sim {

using SysTime = std::chrono::system_clock::time_point;

// Instant in local time as RFC 3339 text with whole seconds and the zone as
// Z or ±hh:mm, e.g. 2016-10-21T15:11:36-07:00.
std::string FormatTime(SysTime t);
// The current local time as time text.
std::string CurrentTimeString();

}  // namespace kelvox::sim

#include <string_view>

#include <fmt/format.h>

namespace kelvox::sim {

// Debug line on standard output when debug output is on (a newline is added).
void dlogLine(std::string_view text);
template <typename... Args>
void dlog(fmt::format_string<Args...> format, Args&&... args) {
    dlogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Report of an internal error: the text and a newline on standard error in
// debug mode; never ends anything. Empty text means "no error".
void dpanic(std::string_view error);

// Fatal command-line error: when the text is not empty, writes it and a
// newline on standard error and ends the process with status 1.
void failIf(std::string_view error);

}  // namespace kelvox::sim
