#include "json/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <fmt/format.h>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvox::json {

namespace {

// The float of a whole number text, correctly rounded; none when the text
// is not one number or its value is out of range.
std::optional<double> FloatOf(std::string_view text) {
    double d = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return d;
}

// ---------------------------------------------------------------------------
// Parsing: a SAX handler that builds Values on a flat stack. Containers are
// assembled when they end, from the top n entries of the stack. The stacks
// are deques, so that growing them never holds two copies of their entries.
//
// Every value, key and text held outside its value is charged against a
// budget; a text that overdraws it is refused.

class Builder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    Builder(bool keep_number_text, std::size_t budget)
        : keep_number_text_(keep_number_text), budget_(budget) {}

    Value Take() { return std::move(values_.back()); }
    bool NumberOutOfRange() const { return number_out_of_range_; }
    bool OverBudget() const { return over_budget_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }

    bool on_array_end(std::size_t n, error_code& ec) {
        Array array;
        array.reserve(n);
        auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
        for (auto it = first; it != values_.end(); ++it) array.push_back(std::move(*it));
        values_.erase(first, values_.end());
        return Push(std::move(array), 0, ec);
    }

    bool on_object_end(std::size_t n, error_code& ec) {
        Object object;
        object.reserve(n);
        auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
        auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
        auto key = first_key;
        for (auto it = first_value; it != values_.end(); ++it, ++key)
            object.push_back(std::move(*key), std::move(*it));
        values_.erase(first_value, values_.end());
        keys_.erase(first_key, keys_.end());
        object.sort_keys();
        return Push(std::move(object), 0, ec);
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) {
        std::string text = Finish(s);
        std::size_t size = HeapSize(text);
        return Push(std::move(text), size, ec);
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code& ec) {
        keys_.push_back(Finish(s));
        return Charge(sizeof(std::string) + HeapSize(keys_.back()), ec);
    }

    bool on_number_part(string_view s, error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, string_view s, error_code& ec) { return Number(s, ec); }
    bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return Number(s, ec); }
    bool on_double(double, string_view s, error_code& ec) { return Number(s, ec); }

    // GCC 12, inlining a variant's move here, may take the members of the
    // alternatives not held for uninitialized reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    bool on_bool(bool b, error_code& ec) { return Push(b, 0, ec); }
    bool on_null(error_code& ec) { return Push(nullptr, 0, ec); }
#pragma GCC diagnostic pop
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    // Bytes a text holds outside its object (none while it fits in place).
    static std::size_t HeapSize(const std::string& text) {
        return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
    }

    bool Charge(std::size_t bytes, error_code& ec) {
        spent_ += bytes;
        if (spent_ <= budget_) return true;
        over_budget_ = true;
        ec = boost::json::error::exception;
        return false;
    }

    bool Push(Value value, std::size_t extra, error_code& ec) {
        values_.push_back(std::move(value));
        return Charge(sizeof(Value) + extra, ec);
    }

    // The complete text of a string, key or number whose last piece is `s`.
    std::string Finish(string_view s) {
        if (part_.empty()) return std::string(s.data(), s.size());
        part_.append(s.data(), s.size());
        std::string text = std::move(part_);
        part_.clear();
        return text;
    }

    // The library's own float conversion is not always correctly rounded, so
    // numbers are converted from their text here.
    bool Number(string_view s, error_code& ec) {
        std::string text = Finish(s);
        if (keep_number_text_) {
            std::size_t size = HeapSize(text);
            return Push(RawNumber{std::move(text)}, size, ec);
        }
        auto d = FloatOf(text);
        if (!d) {
            number_out_of_range_ = true;
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return Push(*d, 0, ec);
    }

    bool keep_number_text_;
    std::size_t budget_;
    std::size_t spent_ = 0;
    bool number_out_of_range_ = false;
    bool over_budget_ = false;
    std::deque<Value> values_;
    std::deque<std::string> keys_;
    std::string part_;
};

// Arrays and objects nest at most this deep.
constexpr int kMaxDepth = 512;

boost::json::parse_options LibraryOptions() {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;  // kept as given; written as U+FFFD
    return options;
}

// ---------------------------------------------------------------------------
// Writing texts.

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char c = byte(i);
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char c1 = byte(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char c1 = byte(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Bytes that WriteString cannot copy as they are: controls, '"', '\\', '<',
// '>', '&' and every byte of a multi-byte sequence (checked for validity).
constexpr auto kSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
    return table;
}();

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at `p` needs more than a copy.
unsigned SpecialBytes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // As signed bytes, controls and the bytes from 0x80 on are below 0x20.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), is('"')),
        _mm_or_si128(_mm_or_si128(is('\\'), is('<')), _mm_or_si128(is('>'), is('&'))));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// Bit k set when byte k of the 16 at `p` is not ASCII.
unsigned NonAsciiBytes(const char* p) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Copies the at most 16 bytes of `s` to the start of `block` and fills the
// rest with plain ones. Overlapping fixed-size copies instead of a call to
// memcpy: most texts written are short.
void LoadBlock(char (&block)[16], std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::memset(block, 'a', sizeof block);
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + n - 8, 8);
        std::memcpy(block, &head, 8);
        std::memcpy(block + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        std::memcpy(block, &head, 4);
        std::memcpy(block + n - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) block[i] = p[i];
    }
}

// Index of the first byte at or after `i` that `marks` flags, 16 bytes at a
// time (s.size() when there is none). The last few bytes are looked at in a
// copy padded with plain ones, so nothing past the text is read.
template <unsigned (*marks)(const char*)>
std::size_t FirstMarked(std::string_view s, std::size_t i) {
    for (; i + 16 <= s.size(); i += 16)
        if (unsigned mask = marks(s.data() + i); mask != 0) return i + std::countr_zero(mask);
    if (i == s.size()) return i;
    char tail[16];
    LoadBlock(tail, s.substr(i));
    unsigned mask = marks(tail);
    return mask != 0 ? i + std::countr_zero(mask) : s.size();
}

// Writes a text of at most 16 bytes in quotes when none of its bytes needs
// more than a copy; false, with nothing written, when one does.
bool WriteShortPlain(std::string& out, std::string_view text) {
    char block[16];
    LoadBlock(block, text);
    if (SpecialBytes(block) != 0) return false;
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 18, [&](char* p, std::size_t) {
        p[at] = '"';
        std::memcpy(p + at + 1, block, sizeof block);
        p[at + 1 + text.size()] = '"';
        return at + text.size() + 2;
    });
    return true;
}
#endif

// Index of the first byte at or after `i` that needs more than a copy
// (s.size() when there is none). Texts are mostly plain.
std::size_t EndOfPlainRun(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    return FirstMarked<SpecialBytes>(s, i);
#else
    while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
    return i;
#endif
}

// Index of the first byte at or after `i` that is not ASCII (s.size() when
// there is none).
std::size_t EndOfAscii(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    return FirstMarked<NonAsciiBytes>(s, i);
#else
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
#endif
}

}  // namespace

std::expected<Value, std::string> Parse(std::string_view text, ParseOptions options) {
    std::size_t budget = options.limit_memory
                             ? kParseBudgetBase + kParseBudgetPerByte * text.size()
                             : std::numeric_limits<std::size_t>::max();
    boost::json::basic_parser<Builder> parser(LibraryOptions(), options.keep_number_text, budget);
    boost::system::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) ec = boost::json::error::extra_data;
    if (!ec) return parser.handler().Take();
    if (ec == boost::json::error::incomplete) return std::unexpected("unexpected end of JSON input");
    if (parser.handler().OverBudget())
        return std::unexpected(fmt::format("JSON text too large to decode near offset {}", used));
    if (parser.handler().NumberOutOfRange())
        return std::unexpected(fmt::format("number out of range near offset {}", used));
    return std::unexpected(fmt::format("invalid JSON at offset {}: {}", used, ec.message()));
}

namespace {

bool ValidUtf8(std::string_view s) {
    for (std::size_t i = EndOfAscii(s, 0); i < s.size(); i = EndOfAscii(s, i)) {
        std::size_t n = Utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Whether `text` is exactly one number of the JSON grammar:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view text) {
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    auto digit = [&](std::size_t k) { return at(k) >= '0' && at(k) <= '9'; };
    auto digits = [&] {
        std::size_t start = i;
        while (digit(i)) ++i;
        return i > start;
    };
    if (at(i) == '-') ++i;
    if (at(i) == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (at(i) == '.' && (++i, !digits())) return false;
    if (at(i) == 'e' || at(i) == 'E') {
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

// A text as writing and reading it back leaves it.
std::expected<void, std::string> RoundTripString(std::string& text) {
    if (ValidUtf8(text)) return {};
    std::string written;
    WriteString(written, text);
    auto back = Parse(written);
    if (!back) return std::unexpected(back.error());
    text = std::move(back->as_string());
    return {};
}

std::expected<void, std::string> RoundTripInPlace(Value& value, int depth,
                                                  const ParseOptions& options) {
    switch (value.kind()) {
        case Value::Kind::Number:
            if (!std::isfinite(value.as_number()))
                value = Value(nullptr);
            else if (options.keep_number_text)
                value = RawNumber{FormatNumber(value.as_number())};
            return {};
        case Value::Kind::RawNumber: {
            // A number text as the parser gives it reads back as itself, or
            // as its float when that is finite; anything else is parsed.
            const std::string& text = value.as_raw_number().text;
            if (IsJsonNumber(text)) {
                if (options.keep_number_text) return {};
                if (auto d = FloatOf(text)) {
                    value = Value(*d);
                    return {};
                }
            }
            auto back = Parse(text, {.keep_number_text = options.keep_number_text});
            if (!back) return std::unexpected(back.error());
            value = std::move(*back);
            return {};
        }
        case Value::Kind::String:
            return RoundTripString(value.as_string());
        case Value::Kind::Array:
        case Value::Kind::Object:
            break;
        default:
            return {};
    }
    if (depth >= kMaxDepth) return std::unexpected(std::string("JSON nested too deeply"));
    if (auto* object = value.if_object()) {
        for (auto& [key, member] : *object) {
            if (auto ok = RoundTripString(key); !ok) return ok;
            if (auto ok = RoundTripInPlace(member, depth + 1, options); !ok) return ok;
        }
        object->sort_keys();
        return {};
    }
    for (auto& element : value.as_array())
        if (auto ok = RoundTripInPlace(element, depth + 1, options); !ok) return ok;
    return {};
}

}  // namespace

std::expected<Value, std::string> RoundTrip(Value value, ParseOptions options) {
    if (auto ok = RoundTripInPlace(value, 0, options); !ok) return std::unexpected(ok.error());
    return value;
}

// Flattened, so that the string's growth checks are inlined (the library
// keeps push_back and append out of line): texts and keys are most of what
// the writers write. Not inlined itself, which keeps its callers' frames
// small for the recursion over nested values.
[[gnu::flatten, gnu::noinline]] void WriteString(std::string& out, std::string_view text) {
#if defined(__SSE2__)
    if (text.size() <= 16 && WriteShortPlain(out, text)) return;
#endif
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of characters that need no escape in one go.
        std::size_t run = EndOfPlainRun(text, i);
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t n = Utf8Length(text, i);
            if (n == 0) {
                out.append("\xEF\xBF\xBD");
                ++i;
            } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
                // U+2028 and U+2029 end lines in some script readers.
                out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
                i += 3;
            } else {
                out.append(text.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        ++i;
    }
    out.push_back('"');
}

void AppendNumber(std::string& out, double d) {
    char buf[64];
    // Integral values of plain form take the short path.
    if (d > -1e6 && d < 1e6 && d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
        out.append(buf, res.ptr);
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e±xx.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    if (exponent < -4 || exponent >= 6) {
        out.append(sci);
        return;
    }
    std::string_view mantissa = sci.substr(0, e);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    digits.push_back(mantissa[0]);
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return;
    }
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        return;
    }
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
}

std::string FormatNumber(double d) {
    std::string out;
    AppendNumber(out, d);
    return out;
}

namespace {

// A number as Write gives it: null when it has no JSON form.
void AppendFinite(std::string& out, double d) {
    if (std::isfinite(d))
        AppendNumber(out, d);
    else
        out.append("null");
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

// NewLine and WriteContainer are flattened as WriteString is.
[[gnu::flatten]] void Writer::NewLine(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * (layout_ == Layout::TwoSpaces ? 2 : 1), ' ');
}

void Writer::BeforeValue() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (filled_.empty()) return;
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
    if (layout_ != Layout::Compact) NewLine(filled_.size());
}

void Writer::Open(char bracket) {
    BeforeValue();
    out_.push_back(bracket);
    filled_.push_back(false);
}

void Writer::Close(char bracket) {
    bool filled = filled_.back();
    filled_.pop_back();
    if (filled && layout_ != Layout::Compact) NewLine(filled_.size());
    out_.push_back(bracket);
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
    BeforeValue();
    WriteString(out_, key);
    out_.append(layout_ == Layout::Compact ? ":" : ": ");
    after_key_ = true;
}

void Writer::Null() {
    BeforeValue();
    out_.append("null");
}

void Writer::Bool(bool b) {
    BeforeValue();
    out_.append(b ? "true" : "false");
}

void Writer::Number(double d) {
    BeforeValue();
    AppendFinite(out_, d);
}

void Writer::Integer(std::int64_t i) {
    BeforeValue();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, res.ptr);
}

void Writer::RawNumber(std::string_view text) {
    BeforeValue();
    out_.append(text);
}

void Writer::String(std::string_view text) {
    BeforeValue();
    WriteString(out_, text);
}

void Writer::Write(const Value& value) {
    BeforeValue();
    WriteValue(value, filled_.size());
}
// A value that starts at nesting `depth`, containers written straight
// through (as the calls above would write them).
void Writer::WriteValue(const Value& value, std::size_t depth) {
    switch (value.kind()) {
        case Value::Kind::Null: out_.append("null"); break;
        case Value::Kind::Bool: out_.append(value.as_bool() ? "true" : "false"); break;
        case Value::Kind::Number: AppendFinite(out_, value.as_number()); break;
        case Value::Kind::RawNumber: out_.append(value.as_raw_number().text); break;
        case Value::Kind::String: WriteString(out_, value.as_string()); break;
        case Value::Kind::Array:
        case Value::Kind::Object: WriteContainer(value, depth); break;
    }
}
[[gnu::flatten]] void Writer::WriteContainer(const Value& value, std::size_t depth) {
    const bool indented = layout_ != Layout::Compact;
    bool empty = true;
    auto next = [&] {
        if (!empty) out_.push_back(',');
        if (indented) NewLine(depth + 1);
        empty = false;
    };
    const Object* object = value.if_object();
    if (object) {
        out_.push_back('{');
        for (const auto& [key, member] : *object) {
            next();
            WriteString(out_, key);
            out_.append(indented ? ": " : ":");
            WriteValue(member, depth + 1);
        }
    } else {
        out_.push_back('[');
        for (const Value& element : value.as_array()) {
            next();
            WriteValue(element, depth + 1);
        }
    }
    if (!empty && indented) NewLine(depth);
    out_.push_back(object ? '}' : ']');
}

void WriteTo(std::string& out, const Value& value, Layout layout) {
    Writer writer(out, layout);
    writer.Write(value);
}

std::size_t CompactLengthBound(const Value& value) {
    auto text = [](std::string_view s) { return 2 + 6 * s.size(); };
    switch (value.kind()) {
        case Value::Kind::Null: return 4;
        case Value::Kind::Bool: return 5;
        case Value::Kind::Number: return 32;
        case Value::Kind::RawNumber: return value.as_raw_number().text.size();
        case Value::Kind::String: return text(value.as_string());
        case Value::Kind::Array: {
            std::size_t n = 2 + value.as_array().size();  // brackets, commas
            for (const Value& element : value.as_array()) n += CompactLengthBound(element);
            return n;
        }
        case Value::Kind::Object: {
            std::size_t n = 2 + 2 * value.as_object().size();  // braces, colons, commas
            for (const auto& [key, member] : value.as_object())
                n += text(key) + CompactLengthBound(member);
            return n;
        }
    }
    return 0;
}

namespace {

// A length WriteString(text) never exceeds, from one look at each byte: a
// byte of a character outside ASCII takes three at most (an invalid one
// becomes U+FFFD), one of the characters with a \u escape six.
std::size_t ScannedTextBound(std::string_view text) {
    std::size_t n = 2;
    for (unsigned char c : text) {
        if (c >= 0x80) n += 3;
        else if (c < 0x20 || c == '<' || c == '>' || c == '&') n += 6;
        else n += (c == '"' || c == '\\') ? 2 : 1;
    }
    return n;
}

// A bound of a text's written length: six bytes a byte while that leaves
// room under `limit`, else the scanned bound.
std::size_t TextBound(std::string_view text, std::size_t n, std::size_t limit) {
    const std::size_t quick = 2 + 6 * text.size();
    return n + quick <= limit ? quick : ScannedTextBound(text);
}

// LengthBound of `value` added to `n`, stopping once `limit` is passed.
std::size_t AddLengthBound(std::size_t n, const Value& value, std::size_t width,
                           std::size_t depth, std::size_t limit) {
    auto text = [&](std::string_view s) { return TextBound(s, n, limit); };
    if (n > limit) return n;
    if (value.is_string()) return n + text(value.as_string());
    const Array* array = value.if_array();
    const Object* object = value.if_object();
    if (!array && !object) return n + CompactLengthBound(value);
    const std::size_t count = array ? array->size() : object->size();
    n += 2;  // brackets or braces
    if (count == 0) return n;
    // Each element or member: a comma, and when indented a new line and
    // the indentation of the next level; then the closing line.
    const std::size_t line = width > 0 ? 1 + width * (depth + 1) : 0;
    n += count * (1 + line) + (width > 0 ? 1 + width * depth : 0);
    if (array) {
        for (const Value& element : *array) {
            n = AddLengthBound(n, element, width, depth + 1, limit);
            if (n > limit) return n;
        }
        return n;
    }
    for (const auto& [key, member] : *object) {
        n = AddLengthBound(n + text(key) + 2, member, width, depth + 1, limit);
        if (n > limit) return n;
    }
    return n;
}

}  // namespace

std::size_t LengthBound(const Value& value, Layout layout, std::size_t depth, std::size_t limit) {
    const std::size_t width = layout == Layout::TwoSpaces ? 2 : layout == Layout::OneSpace ? 1 : 0;
    return AddLengthBound(0, value, width, depth, limit);
}

std::string Write(const Value& value, Layout layout) {
    std::string out;
    out.reserve(256);
    WriteTo(out, value, layout);
    return out;
}

namespace {

// Appends the compact text of what RoundTrip(value) gives, members of each
// object in the order sort_keys leaves them (the later of equal keys kept).
// False, with part of the text appended, where only RoundTrip can tell what
// the value reads back as: a key invalid as UTF-8 (its replacement moves
// it), a raw number that is not a plain JSON number or has no finite float,
// nesting too deep.
bool AppendRoundTrip(std::string& out, const Value& value, int depth) {
    switch (value.kind()) {
        case Value::Kind::Null: out.append("null"); return true;
        case Value::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return true;
        case Value::Kind::Number: AppendFinite(out, value.as_number()); return true;
        case Value::Kind::RawNumber: {
            const std::string& text = value.as_raw_number().text;
            auto d = IsJsonNumber(text) ? FloatOf(text) : std::nullopt;
            if (d) AppendFinite(out, *d);
            return d.has_value();
        }
        // Writing a text read back from its written form writes it again.
        case Value::Kind::String: WriteString(out, value.as_string()); return true;
        case Value::Kind::Array:
        case Value::Kind::Object: break;
    }
    if (depth >= kMaxDepth) return false;
    if (const Array* array = value.if_array()) {
        out.push_back('[');
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i > 0) out.push_back(',');
            if (!AppendRoundTrip(out, (*array)[i], depth + 1)) return false;
        }
        out.push_back(']');
        return true;
    }
    const Object& object = value.as_object();
    std::array<const Object::Member*, 32> small;
    std::vector<const Object::Member*> large;
    if (object.size() > small.size()) large.resize(object.size());
    std::span<const Object::Member*> members(large.empty() ? small.data() : large.data(),
                                             object.size());
    std::size_t n = 0;
    for (const Object::Member& member : object) {
        if (!ValidUtf8(member.first)) return false;
        members[n++] = &member;
    }
    // By key, the later of equal keys first; the earlier ones are skipped.
    auto before = [](const Object::Member* a, const Object::Member* b) {
        int c = a->first.compare(b->first);
        return c < 0 || (c == 0 && a > b);
    };
    if (!std::is_sorted(members.begin(), members.end(), before))
        std::sort(members.begin(), members.end(), before);
    out.push_back('{');
    const std::string* previous = nullptr;
    for (const Object::Member* member : members) {
        if (previous && *previous == member->first) continue;
        if (previous) out.push_back(',');
        previous = &member->first;
        WriteString(out, member->first);
        out.push_back(':');
        if (!AppendRoundTrip(out, member->second, depth + 1)) return false;
    }
    out.push_back('}');
    return true;
}

}  // namespace

std::expected<std::string, std::string> RoundTripText(const Value& value) {
    std::string out;
    // Room for an event log entry of an ordinary exchange (1-2 KB) at once.
    out.reserve(2048);
    if (AppendRoundTrip(out, value, 0)) return out;
    auto reread = RoundTrip(value);
    if (!reread) return std::unexpected(reread.error());
    return Write(*reread);
}

}  // namespace kelvox::json
