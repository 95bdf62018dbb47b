// Pseudo-random values of the simulator: identifiers, e-mail addresses,
// coin flips and the random parts of scripted replies, from one generator
// per process; and identifiers from the operating system's random source.
//
// Called from every request and schedule thread; every function is
// thread-safe. The generator is guarded by a mutex and seeded once by main
// (SeedRandomFromClock) before threads start.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "clock/clock.h"

namespace kelvox::sim {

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
// `now` plus RandomInt(5) minutes, as local time text.
std::string GenerateRandomFutureTimeString(SysTime now);

// `length` bytes from the operating system's random source as 2 × length
// upper-case hexadecimal digits.
std::expected<std::string, std::string> GenerateUUID(std::size_t length);

}  // namespace kelvox::sim
