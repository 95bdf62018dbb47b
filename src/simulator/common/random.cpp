#include "simulator/common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"

namespace kelvox::sim {
namespace {

// Bytes from the operating system's random source.
std::expected<std::string, std::string> SystemRandomBytes(std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(fmt::format("random source: {}", std::strerror(errno)));
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::string UpperHex(std::string_view bytes) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

Random::Random(std::optional<std::uint64_t> seed)
    : seed_given_(seed.has_value()),
      seed_(seed.value_or(std::uint64_t{std::random_device{}()} << 32 | std::random_device{}())),
      generator_(seed_) {}

template <typename Int>
Int Random::Uniform(Int low, Int high) {
    std::uniform_int_distribution<Int> dist(low, high);
    std::lock_guard lock(mutex_);
    return dist(generator_);
}

int Random::flipACoin() {
    return Uniform<int>(0, 1);
}

std::int64_t Random::RandomInt(std::int64_t limit) {
    return Uniform<std::int64_t>(1, limit);
}

std::int64_t Random::RandomNumber() {
    return Uniform<std::int64_t>(0, (std::int64_t{1} << 52) - 1);
}

std::string Random::RandomEmail() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    for (int i = 0; i < 10; ++i) out += kLetters[Uniform<std::size_t>(0, kLetters.size() - 1)];
    return out + "@" + std::string(kMailDomain);
}

std::string Random::GenerateRandomFutureTimeString(SysTime now) {
    return FormatTime(now + std::chrono::minutes(RandomInt(5)));
}

std::expected<std::string, std::string> Random::GenerateUUID(std::size_t length) {
    if (!seed_given_) {
        auto bytes = SystemRandomBytes(length);
        if (!bytes) return std::unexpected(bytes.error());
        return UpperHex(*bytes);
    }
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(Uniform<int>(0, 255));
    return UpperHex(bytes);
}

}  // namespace kelvox::sim
