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
