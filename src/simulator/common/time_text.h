// Time as text and calendar arithmetic: the RFC 3339 texts of replies, the
// event log and tokens, read and written; dates a number of years, months
// and days later; forward moves of the clock written as "+15d".
//
// Called from every request and schedule thread; every function is
// thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "clock/clock.h"

namespace kelvox::sim {

using kelvox::SysTime;

// Instant in local time as RFC 3339 text with whole seconds and the zone as
// Z or ±hh:mm, e.g. 2016-10-21T15:11:36-07:00.
std::string FormatTime(SysTime t);
// The same layout at a fixed offset east of UTC in seconds (0 gives "Z").
std::string FormatTimeAtOffset(SysTime t, int offset_seconds);

// An instant read from time text, with the offset it was written in.
struct ParsedTime {
    SysTime instant;
    int offset_seconds = 0;
};

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)". The error names the text.
std::expected<ParsedTime, std::string> ParseTimeString(std::string_view time_string);

// Calendar arithmetic in local time: the same clock time `years`, `months`
// and `days` later; days past the end of a month roll over (29 February
// plus one year is 1 March).
SysTime AddDate(SysTime t, int years, int months, int days);

// A forward move of the clock: an optional "+", a whole number and a unit
// of "ms", "s", "m", "h" or "d" (none: seconds), e.g. "+15d"; at most about
// a century. The error says what is accepted.
std::expected<std::chrono::milliseconds, std::string> ParseClockOffset(std::string_view text);

}  // namespace kelvox::sim
