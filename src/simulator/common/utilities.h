// Shared helpers of the API operations and the scripted behaviour: time
// text, calendar arithmetic, pseudo-random values, identifiers, Base64,
// integer arguments, number repair of stored documents, request bodies,
// debug and fatal messages.
//
// Called from every request and schedule thread; every function is
// thread-safe. The pseudo-random generator is one per process, guarded by a
// mutex, seeded once by main (SeedRandomFromClock) before threads start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "clock/clock.h"
#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"

namespace kelvox::sim {

using kelvox::SysTime;

// ---- Messages -------------------------------------------------------------

// Debug line on standard output when debug output is on (a newline is
// added); through OutputStream::StandardOutput, so a stalled reader never
// holds the caller up.
void dlogLine(std::string_view text);
template <typename... Args>
void dlog(fmt::format_string<Args...> format, Args&&... args) {
    dlogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Report of an internal error: the text and a newline on standard error in
// debug mode; never ends anything. Empty text means "no error".
void dpanic(std::string_view error);

// Text on standard output as it stands (no newline added), in one write,
// whatever -debug says; in order with the debug lines and the event log
// printed there (OutputStream::StandardOutput).
void printOut(std::string_view text);

// Fatal command-line error: when the text is not empty, writes it and a
// newline on standard error and ends the process with status 1.
void failIf(std::string_view error);

// ---- Time text ------------------------------------------------------------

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

// `now` plus RandomInt(5) minutes, as local time text.
std::string GenerateRandomFutureTimeString(SysTime now);

// ---- Pseudo-random values (one generator per process) ---------------------

void SeedRandom(std::uint64_t seed);
// Seeds with the current time in nanoseconds since 1970-01-01 UTC.
void SeedRandomFromClock();
// 0 or 1, each with probability one half.
int flipACoin();
// Uniform from 1 to limit inclusive; limit is at least 1.
std::int64_t RandomInt(std::int64_t limit);
// Uniform from 0 up to, not including, 2^52.
std::int64_t RandomNumber();
// Ten letters from a–z, A–Z, then "@" and the mail domain.
std::string RandomEmail();

// `length` bytes from the operating system's random source as 2 × length
// upper-case hexadecimal digits.
std::expected<std::string, std::string> GenerateUUID(std::size_t length);

// ---- Base64 (standard alphabet, "=" filling) ------------------------------

std::string Base64Encode(std::string_view bytes);
// Line breaks are skipped; anything else outside the alphabet, or a bad
// length or filling, is an error naming the byte offset.
std::expected<std::string, std::string> Base64Decode(std::string_view text);

// ---- Request values ---------------------------------------------------------

// An integer argument sent as a JSON number (truncated toward zero), a
// decimal text, or absent/null (0). Other kinds are the error "Cannot handle
// type for conversion".
std::expected<std::int64_t, std::string> GetIntValue(const json::Value& num);

// Base-10 signed 64-bit integer: optional sign, digits only. The error
// names the text ("invalid syntax" or "value out of range").
std::expected<std::int64_t, std::string> ParseInt64(std::string_view text);

// Repairs an object read back from the store: every number that is an
// object member, at any depth inside objects and arrays of objects, becomes
// its truncation to a 64-bit integer (kept as exact decimal text); numbers
// standing directly in an array stay as they are. Returns `m`.
json::Value& convertFloatToInt(json::Value& m);

// Removes ASCII white space at both ends.
std::string_view TrimSpace(std::string_view text);

// Byte length of the compact JSON encoding of `t`.
std::expected<std::int64_t, std::string> GetDocSize(const json::Value& t);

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
