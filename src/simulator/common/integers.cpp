#include "simulator/common/integers.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kelvox::sim {
namespace {

enum class Refusal { Syntax, Range };

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Splits "0x1F" / "017" / "42" into base and digits.
std::pair<unsigned, std::string_view> SplitBase(std::string_view text) {
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return {16, text.substr(2)};
    if (text.size() > 1 && text[0] == '0') return {8, text.substr(1)};
    return {10, text};
}

// An optional sign, then digits of `base` (or of the base their prefix
// names when `prefixed`). Every digit is checked before the range.
std::expected<std::int64_t, Refusal> ReadSigned(std::string_view text, bool prefixed) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    auto [base, digits] = prefixed ? SplitBase(text) : std::pair{10u, text};
    if (digits.empty()) return std::unexpected(Refusal::Syntax);
    for (char c : digits)
        if (static_cast<unsigned>(DigitValue(c)) >= base) return std::unexpected(Refusal::Syntax);
    // The magnitude may reach 2^63 for the most negative value.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t value = 0;
    for (char c : digits) {
        auto d = static_cast<unsigned>(DigitValue(c));
        if (value > (limit - d) / base) return std::unexpected(Refusal::Range);
        value = value * base + d;
    }
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

std::expected<std::int64_t, std::string> ParseInt64(std::string_view text) {
    auto read = ReadSigned(text, false);
    if (read) return *read;
    return std::unexpected(
        fmt::format("parsing \"{}\": {}", text,
                    read.error() == Refusal::Syntax ? "invalid syntax" : "value out of range"));
}

std::expected<std::int64_t, std::string> ParsePrefixedInt64(std::string_view text) {
    auto read = ReadSigned(text, true);
    if (read) return *read;
    return std::unexpected(
        std::string(read.error() == Refusal::Syntax ? "not an integer" : "value out of range"));
}

std::optional<std::uint64_t> ParseDigits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<unsigned>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::int64_t TruncateToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace kelvox::sim
