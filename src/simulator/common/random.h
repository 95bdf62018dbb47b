// The simulator's random choices: identifiers, invitation codes, e-mail
// addresses, coin flips and the random parts of scripted replies and
// insertions, all from one generator.
//
// A Random is owned by whoever owns the program's parts (the server, a test
// fixture) and handed to them by reference. Given a seed, it gives the same
// values in the same order of calls in every run; otherwise its seed is
// drawn from the operating system's random source, and identifiers
// (GenerateUUID) come from that source directly. Thread-safety: every member
// may be called from any thread (one mutex guards the generator).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "clock/clock.h"

namespace kelvox::sim {

class Random {
public:
    // Seeded with `seed` when given (every value below then follows from
    // it), else with a seed drawn from the operating system's random source.
    explicit Random(std::optional<std::uint64_t> seed = std::nullopt);
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    // The seed of the generator, given or drawn.
    std::uint64_t Seed() const { return seed_; }
    // True when the seed was given.
    bool SeedGiven() const { return seed_given_; }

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
    // `length` random bytes as 2 × length upper-case hexadecimal digits:
    // from the operating system's random source, or from the generator when
    // seeded. The error names the source's failure.
    std::expected<std::string, std::string> GenerateUUID(std::size_t length);

private:
    template <typename Int>
    Int Uniform(Int low, Int high);

    const bool seed_given_;
    const std::uint64_t seed_;
    std::mutex mutex_;
    std::mt19937_64 generator_;
};

}  // namespace kelvox::sim
