#include "simulator/common/time_text.h"

#include <cctype>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "simulator/common/integers.h"

namespace kelvox::sim {

namespace {

std::string FormatCivil(const std::tm& tm, long offset) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

// Whole seconds of an instant, rounded toward the past.
std::time_t FloorSeconds(SysTime t) {
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Every request stamps a few entries with the current second; each thread
// keeps the text of the last second it formatted, since localtime_r takes a
// process-wide lock.
std::string FormatTime(SysTime t) {
    thread_local std::time_t last_secs = std::numeric_limits<std::time_t>::min();
    thread_local std::string last_text;
    std::time_t secs = FloorSeconds(t);
    if (secs == last_secs) return last_text;
    std::tm local{};
    localtime_r(&secs, &local);
    last_text = FormatCivil(local, local.tm_gmtoff);
    last_secs = secs;
    return last_text;
}

std::string FormatTimeAtOffset(SysTime t, int offset_seconds) {
    std::time_t secs = FloorSeconds(t) + offset_seconds;
    std::tm civil{};
    gmtime_r(&secs, &civil);
    return FormatCivil(civil, offset_seconds);
}

namespace {

// Reads exactly `width` digits at `pos`.
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    auto digits = ParseDigits(s.substr(pos, width));
    if (!digits) return false;
    out = static_cast<int>(*digits);
    return true;
}

bool Expect(std::string_view s, std::size_t pos, char c) {
    return pos < s.size() && s[pos] == c;
}

}  // namespace

std::expected<ParsedTime, std::string> ParseTimeString(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("parsing time \"{}\": {}", text, why));
    };
    int year, month, day, hour, minute, second;
    if (!ReadDigits(text, 0, 4, year) || !Expect(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
        !Expect(text, 7, '-') || !ReadDigits(text, 8, 2, day) || !Expect(text, 10, 'T') ||
        !ReadDigits(text, 11, 2, hour) || !Expect(text, 13, ':') ||
        !ReadDigits(text, 14, 2, minute) || !Expect(text, 16, ':') ||
        !ReadDigits(text, 17, 2, second))
        return fail("not in the layout YYYY-MM-DDThh:mm:ss and a zone");
    std::size_t pos = 19;
    if (Expect(text, pos, '.')) {
        std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) return fail("fraction without digits");
    }
    int offset = 0;
    if (Expect(text, pos, 'Z')) {
        ++pos;
    } else if (Expect(text, pos, '+') || Expect(text, pos, '-')) {
        int oh, om;
        if (!ReadDigits(text, pos + 1, 2, oh) || !Expect(text, pos + 3, ':') ||
            !ReadDigits(text, pos + 4, 2, om))
            return fail("zone is not Z or ±hh:mm");
        if (oh > 23 || om > 59) return fail("zone offset out of range");
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return fail("zone is not Z or ±hh:mm");
    }
    if (pos != text.size()) return fail("extra text after the zone");

    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return fail("day out of range");
    if (hour > 23 || minute > 59 || second > 59) return fail("clock time out of range");
    sys_seconds at =
        sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset};
    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    if (at < time_point_cast<seconds>(SysTime::min()) ||
        at > time_point_cast<seconds>(SysTime::max()))
        return fail("time out of range");
    return ParsedTime{SysTime{at}, offset};
}

namespace {
// mktime re-reads the zone settings on every call, freeing and copying the
// C library's own zone name under a lock of its own that the thread checker
// cannot see; our calls take this one as well.
std::mutex gMktimeMutex;
}  // namespace

SysTime AddDate(SysTime t, int years, int months, int days) {
    std::time_t secs = FloorSeconds(t);
    auto fraction = t - std::chrono::system_clock::from_time_t(secs);
    std::tm local{};
    localtime_r(&secs, &local);
    local.tm_year += years;
    local.tm_mon += months;
    local.tm_mday += days;
    local.tm_isdst = -1;
    std::time_t shifted;
    {
        std::lock_guard lock(gMktimeMutex);
        shifted = std::mktime(&local);
    }
    return std::chrono::system_clock::from_time_t(shifted) + fraction;
}

std::expected<std::chrono::milliseconds, std::string> ParseClockOffset(std::string_view text) {
    using std::chrono::milliseconds;
    constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
        {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
    constexpr std::int64_t kLongest = std::int64_t{100} * 366 * 86'400'000;
    const auto refused = std::unexpected(fmt::format(
        "The clock moves forward by an offset such as +15d, +2h, +30m, +90s or +500ms, not \"{}\"",
        text));
    std::string_view rest = text;
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 15 &&
           std::isdigit(static_cast<unsigned char>(rest[digits])))
        ++digits;
    if (digits == 0) return refused;
    const std::int64_t amount = *ParseInt64(rest.substr(0, digits));
    std::string_view unit = rest.substr(digits);
    std::int64_t scale = unit.empty() ? 1000 : 0;
    for (const auto& [name, ms] : kUnits)
        if (unit == name) scale = ms;
    if (scale == 0 || amount > kLongest / scale) return refused;
    return milliseconds(amount * scale);
}

}  // namespace kelvox::sim
