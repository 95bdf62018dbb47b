#include "simulator/common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"

namespace kelvox::sim {

std::string GenerateRandomFutureTimeString(SysTime now) {
    return FormatTime(now + std::chrono::minutes(RandomInt(5)));
}

namespace {

std::mutex gRandomMutex;
std::mt19937_64 gRandom{std::random_device{}()};

template <typename Int>
Int Uniform(Int low, Int high) {
    std::uniform_int_distribution<Int> dist(low, high);
    std::lock_guard lock(gRandomMutex);
    return dist(gRandom);
}

}  // namespace

void SeedRandom(std::uint64_t seed) {
    std::lock_guard lock(gRandomMutex);
    gRandom.seed(seed);
}

void SeedRandomFromClock() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    SeedRandom(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

int flipACoin() {
    return Uniform<int>(0, 1);
}

std::int64_t RandomInt(std::int64_t limit) {
    return Uniform<std::int64_t>(1, limit);
}

std::int64_t RandomNumber() {
    return Uniform<std::int64_t>(0, (std::int64_t{1} << 52) - 1);
}

std::string RandomEmail() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    for (int i = 0; i < 10; ++i) out += kLetters[Uniform<std::size_t>(0, kLetters.size() - 1)];
    return out + "@" + std::string(kMailDomain);
}

std::expected<std::string, std::string> GenerateUUID(std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(fmt::format("random source: {}", std::strerror(errno)));
        got += static_cast<std::size_t>(n);
    }
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * length);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace kelvox::sim
