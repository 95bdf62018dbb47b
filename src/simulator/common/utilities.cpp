/*
 * Gathers the helpers that turn times, numbers and bytes into text and back, draw random values
 * and print messages. The parsers hand back an error text through std::expected instead of
 * throwing. Shared state is small: one random generator behind gRandomMutex, a mutex around
 * mktime, and a per-thread copy of the last formatted time. Debug lines and printed output are
 * queued on the standard output stream, while error messages go straight to standard error.
 */
#include "simulator/common/utilities.h"

#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include "json/json.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {

// ---- Time text ------------------------------------------------------------

namespace {

std::string FormatCivil(const std::tm& tm, long offset) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    // Made positive once the sign is kept, since division would otherwise give negative parts. An
    // offset of -12600 becomes 12600, giving 3 hours and 210 % 60 = 30 minutes: "-03:30".
    if (offset < 0) offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

// Whole seconds of an instant, rounded toward the past.
std::time_t FloorSeconds(SysTime t) {
    // Half a second before the epoch gives -1 here; a plain cast would give 0.
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Every request stamps a few entries with the current second; each thread
// keeps the text of the last second it formatted, since localtime_r takes a
// process-wide lock.
std::string FormatTime(SysTime t) {
    // A start value no real time has, so that the first call does not return the empty last_text.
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
    // Shifting the instant first lets gmtime_r yield the wall clock of the zone: 23:30 UTC at
    // +3600 reads 00:30 of the next day, then "+01:00".
    std::time_t secs = FloorSeconds(t) + offset_seconds;
    std::tm civil{};
    gmtime_r(&secs, &civil);
    return FormatCivil(civil, offset_seconds);
}

namespace {

// Reads exactly `width` digits at `pos`.
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// False beyond the end of the text, so ParseTimeString can test fixed positions without checking
// the length first.
bool Expect(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::expected<ParsedTime, std::string> ParseTimeString(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("parsing time \"{}\": {}", text, why));
    };
    int year, month, day, hour, minute, second;
    // The checks run left to right and stop at the first mismatch. The six numbers start
    // uninitialised and are used only after all of them have been read.
    if (!ReadDigits(text, 0, 4, year) || !Expect(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
        !Expect(text, 7, '-') || !ReadDigits(text, 8, 2, day) || !Expect(text, 10, 'T') ||
        !ReadDigits(text, 11, 2, hour) || !Expect(text, 13, ':') ||
        !ReadDigits(text, 14, 2, minute) || !Expect(text, 16, ':') ||
        !ReadDigits(text, 17, 2, second))
        return fail("not in the layout YYYY-MM-DDThh:mm:ss and a zone");
    std::size_t pos = 19;
    if (Expect(text, pos, '.')) {
        // Fraction digits are checked but not kept: "12:00:00.75Z" gives 12:00:00.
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
        // pos still points at the sign here. "-03:30" gives (3 * 3600 + 30 * 60) * -1 = -12600.
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return fail("zone is not Z or ±hh:mm");
    }
    if (pos != text.size()) return fail("extra text after the zone");

    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses month 0 or 13 and days the month lacks, such as 30 February, or 29 February outside
    // a leap year.
    if (!ymd.ok()) return fail("day out of range");
    // A leap second written as 60 is refused as well.
    if (hour > 23 || minute > 59 || second > 59) return fail("clock time out of range");
    // The text holds local time, so its offset is subtracted to reach UTC: 12:00 at +02:00 is
    // 10:00 UTC.
    sys_seconds at = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} -
                     seconds{offset};
    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    if (at < time_point_cast<seconds>(SysTime::min()) || at > time_point_cast<seconds>(SysTime::max()))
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
    // mktime knows whole seconds only, so the rest is set aside and added back at the end. It is
    // never negative, because secs was rounded down.
    auto fraction = t - std::chrono::system_clock::from_time_t(secs);
    std::tm local{};
    localtime_r(&secs, &local);
    local.tm_year += years;
    // Fields may leave their range here; mktime carries the excess over. 31 January plus one month
    // becomes 31 February, which in a common year is 3 March.
    local.tm_mon += months;
    local.tm_mday += days;
    // Lets mktime work out whether summer time applies on the new date. Keeping the old flag would
    // move the clock time by an hour when the shift crosses a change.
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
    // At most 15 digits are read, so amount cannot overflow. A 16th digit ends up in the unit,
    // matches no name and is refused.
    while (digits < rest.size() && digits < 15 &&
           std::isdigit(static_cast<unsigned char>(rest[digits])))
        ++digits;
    if (digits == 0) return refused;
    std::int64_t amount = 0;
    for (char c : rest.substr(0, digits)) amount = amount * 10 + (c - '0');
    std::string_view unit = rest.substr(digits);
    // A bare number counts as seconds; 0 marks a unit that is not known.
    std::int64_t scale = unit.empty() ? 1000 : 0;
    for (const auto& [name, ms] : kUnits)
        if (unit == name) scale = ms;
    // Dividing the limit avoids overflow in the product. For days it is 36600, so "+36600d" passes
    // and "+36601d" is refused; "+15d" gives 15 * 86,400,000 = 1,296,000,000 ms.
    if (scale == 0 || amount > kLongest / scale) return refused;
    return milliseconds(amount * scale);
}

std::string GenerateRandomFutureTimeString(SysTime now) {
    // RandomInt starts at 1, so the result lies one to five whole minutes after now.
    return FormatTime(now + std::chrono::minutes(RandomInt(5)));
}

// ---- Pseudo-random values ---------------------------------------------------

namespace {

std::mutex gRandomMutex;
std::mt19937_64 gRandom{std::random_device{}()};

template <typename Int>
Int Uniform(Int low, Int high) {
    // Both bounds are included, and low must not exceed high. The distribution is local, so only
    // the draw from the shared generator needs the lock.
    std::uniform_int_distribution<Int> dist(low, high);
    std::lock_guard lock(gRandomMutex);
    return dist(gRandom);
}

}  // namespace

// The same seed repeats the same values only if the draws also come in the same order, which
// several threads do not ensure.
void SeedRandom(std::uint64_t seed) {
    std::lock_guard lock(gRandomMutex);
    gRandom.seed(seed);
}

void SeedRandomFromClock() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    SeedRandom(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

int flipACoin() { return Uniform<int>(0, 1); }

// Yields 1 to limit, both included; limit must be at least 1.
std::int64_t RandomInt(std::int64_t limit) { return Uniform<std::int64_t>(1, limit); }

// Stays below 2^52, so a double holds each value exactly and it survives a pass through a JSON
// number.
std::int64_t RandomNumber() { return Uniform<std::int64_t>(0, (std::int64_t{1} << 52) - 1); }

std::string RandomEmail() {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    for (int i = 0; i < 10; ++i) out += kLetters[Uniform<std::size_t>(0, kLetters.size() - 1)];
    return out + "@" + std::string(kMailDomain);
}

// length counts random bytes, and the text is twice as long: 16 bytes give 32 hex digits without
// dashes. The bytes come from the kernel, so SeedRandom does not make them repeatable.
std::expected<std::string, std::string> GenerateUUID(std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
        // Must come before the next test, which would report an interrupted call as a failure. A
        // short read just goes round the loop again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(fmt::format("random source: {}", std::strerror(errno)));
        got += static_cast<std::size_t>(n);
    }
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * length);
    // The unsigned type matters: a negative char would give a negative index into kHex.
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// ---- Base64 -----------------------------------------------------------------

namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
    auto at = kBase64.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        if (n > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[group >> 18 & 63];
        out += kBase64[group >> 12 & 63];
        // A group short of bytes is filled with "=". The single byte "M" (77) gives digits 19 and
        // 16, hence "TQ==".
        out += n > 1 ? kBase64[group >> 6 & 63] : '=';
        out += n > 2 ? kBase64[group & 63] : '=';
    }
    return out;
}

std::expected<std::string, std::string> Base64Decode(std::string_view text) {
    auto fail = [](std::size_t at) {
        return std::unexpected(fmt::format("illegal base64 data at input byte {}", at));
    };
    std::string out;
    std::uint32_t group = 0;
    int digits = 0;   // digits in the current group
    int filling = 0;  // "=" seen in the current group
    std::size_t last = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') continue;
        last = i;
        if (filling > 0 && c != '=') return fail(i);
        if (c == '=') {
            // A byte needs at least two digits, so "=" as the first or second character of a group
            // is an error.
            if (digits + filling < 2) return fail(i);
            ++filling;
        } else {
            int d = Base64Digit(c);
            if (d < 0) return fail(i);
            group = group << 6 | static_cast<std::uint32_t>(d);
            ++digits;
        }
        if (digits + filling == 4) {
            // Moves a short group up to its full 24 bits. "TQ==" holds 19 * 64 + 16 = 1232;
            // shifted by 12, its top byte is 77, "M". Unused low bits are dropped unchecked, so
            // "TR==" also gives "M".
            group <<= 6 * filling;
            out += static_cast<char>(group >> 16);
            if (filling < 2) out += static_cast<char>(group >> 8 & 255);
            if (filling < 1) out += static_cast<char>(group & 255);
            if (filling > 0) {
                // Nothing but line breaks may follow the filling.
                for (std::size_t j = i + 1; j < text.size(); ++j)
                    if (text[j] != '\r' && text[j] != '\n') return fail(j);
                return out;
            }
            group = 0;
            digits = 0;
        }
    }
    // The filling is required: "TQ" alone fails at byte 2, just past its last character.
    if (digits != 0) return fail(last + 1);
    return out;
}

// ---- Request values ---------------------------------------------------------

std::expected<std::int64_t, std::string> ParseInt64(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    bool syntax_ok = !digits.empty();
    // Checked before converting, so that bad characters and numbers that are too large get
    // different messages.
    for (char c : digits) syntax_ok = syntax_ok && c >= '0' && c <= '9';
    if (!syntax_ok) return std::unexpected(fmt::format("parsing \"{}\": invalid syntax", text));
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A negative number may be one larger in magnitude: -9223372036854775808 is accepted, while
    // the same digits without the minus are out of range.
    std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + negative;
    if (ec != std::errc{} || end != digits.data() + digits.size() || magnitude > limit)
        return std::unexpected(fmt::format("parsing \"{}\": value out of range", text));
    // Negating as unsigned wraps as needed and also works for the smallest value, whose positive
    // counterpart does not fit in 64 signed bits.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

namespace {

// Truncation toward zero, clamped to the 64-bit range.
std::int64_t Truncate(double d) {
    // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
    // settled before the cast.
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::expected<std::int64_t, std::string> GetIntValue(const json::Value& num) {
    switch (num.kind()) {
        case json::Value::Kind::Null:
            // Null counts as 0 and is not an error.
            return 0;
        case json::Value::Kind::Number:
            return Truncate(num.as_number());
        case json::Value::Kind::RawNumber: {
            const std::string& text = num.as_raw_number().text;
            // Tried first to keep every digit: 12345678901234567 would be rounded as a double.
            // Text such as "1.5e3" fails here and goes through strtod to 1500.
            if (auto exact = ParseInt64(text)) return *exact;
            return Truncate(std::strtod(text.c_str(), nullptr));
        }
        case json::Value::Kind::String:
            // Stricter than for numbers: the string "1.5" is an error, whereas the number 1.5
            // gives 1.
            return ParseInt64(num.as_string());
        default:
            return std::unexpected(std::string("Cannot handle type for conversion"));
    }
}

namespace {

// Declared ahead because RepairObject and RepairMember call each other to reach nested objects.
void RepairObject(json::Object& object);

void RepairMember(json::Value& value) {
    if (value.is_number()) {
        value = json::RawNumber{std::to_string(Truncate(value.as_number()))};
    } else if (value.is_object()) {
        RepairObject(value.as_object());
    } else if (value.is_array()) {
        // Only objects inside an array are changed: in {"a": [1.5, {"b": 2.5}]} b becomes 2 and
        // 1.5 stays. Arrays directly inside arrays are not entered.
        for (auto& element : value.as_array())
            if (element.is_object()) RepairObject(element.as_object());
    }
}

void RepairObject(json::Object& object) {
    for (auto& member : object) RepairMember(member.second);
}

}  // namespace

json::Value& convertFloatToInt(json::Value& m) {
    // Changes m in place. A top-level value that is not an object is returned as it was.
    if (m.is_object()) RepairObject(m.as_object());
    return m;
}

std::string_view TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // The result points into the caller's text and must not outlive it. The last search cannot
    // fail, since one non-space character was found.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::expected<std::int64_t, std::string> GetDocSize(const json::Value& t) {
    // Writes out the whole document to measure it, so the cost grows with its size; the result
    // counts bytes, not characters.
    return static_cast<std::int64_t>(json::Write(t).size());
}

// ---- Messages -------------------------------------------------------------

namespace {

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Any failure ends the attempt silently, and the rest of the text is lost.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void dlogLine(std::string_view text) {
    // The line break joins the text in a single Write, so that no other thread's output can come
    // between them.
    if (OutputStream::StandardOutput().DebugLinesShown())
        OutputStream::StandardOutput().Write(std::string(text) + "\n", OutputStream::Text::Line);
}

// Prints and returns; it does not stop the program. OutputStream calls it while holding its own
// mutex_, so it must not queue text on that stream, or the thread would lock itself out.
void dpanic(std::string_view error) {
    if (OutputStream::StandardOutput().DebugLinesShown() && !error.empty())
        WriteAll(STDERR_FILENO, std::string(error) + "\n");
}

void printOut(std::string_view text) {
    // Text still in the C library's buffer goes out first; otherwise it would appear after this
    // one, which bypasses that buffer.
    std::fflush(stdout);
    OutputStream::StandardOutput().Write(text, OutputStream::Text::Line);
}

void failIf(std::string_view error) {
    // An empty text means success. Any other is printed even when debug lines are off, and ends
    // the process with status 1.
    if (error.empty()) return;
    WriteAll(STDERR_FILENO, std::string(error) + "\n");
    std::exit(1);
}

}  // namespace kelvox::sim
