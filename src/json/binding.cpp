#include "json/binding.h"

#include <fmt/format.h>

namespace kelvox::json::detail {

namespace {

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Whole-text conversion with the standard parser: no blanks, no leftovers.
template <class N>
bool ParseWhole(const std::string& text, N& out) {
    const char* end = text.data() + text.size();
    // from_chars skips no blanks and stops at the first character it cannot use, so "12x" leaves
    // ptr short of end; an overflow sets err.
    auto [ptr, err] = std::from_chars(text.data(), end, out);
    return err == std::errc() && ptr == end && !text.empty();
}

std::expected<std::int64_t, std::string> IntegerOfFloat(double d, std::int64_t min,
                                                        std::int64_t max) {
    if (d == std::trunc(d) && d >= static_cast<double>(min) && d < static_cast<double>(max) + 1.0)
        return static_cast<std::int64_t>(d);
    return std::unexpected("number " + FormatNumber(d));
}

}  // namespace

std::string KindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Number:
        case Value::Kind::RawNumber:
            return "number";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Object:
            return "object";
    }
    return "value";
}

std::string FormatReadError(const ReadError& error, std::string_view top) {
    if (!error.message.empty()) {
        if (error.path.empty()) return error.message;
        return fmt::format("{} (field {}{})", error.message, top, error.path);
    }
    if (error.path.empty())
        return fmt::format("json: cannot unmarshal {} into value of type {}", error.got,
                           error.wanted);
    return fmt::format("json: cannot unmarshal {} into field {}{} of type {}", error.got, top,
                       error.path, error.wanted);
}

const Value* FindMember(const Object& object, std::string_view key) {
    const Value* folded = nullptr;
    for (const auto& [name, value] : object) {
        if (name == key) return &value;
        // Keeps looking after a folded match, since an exact one may still follow.
        if (EqualFold(name, key)) folded = &value;
    }
    return folded;
}

bool NumbersToFloats(Value& v) {
    switch (v.kind()) {
        case Value::Kind::RawNumber: {
            double d = 0;
            if (!ParseWhole(v.as_raw_number().text, d)) return false;
            v = d;
            return true;
        }
        case Value::Kind::Array:
            for (Value& element : v.as_array())
                if (!NumbersToFloats(element)) return false;
            return true;
        case Value::Kind::Object:
            for (auto& member : v.as_object())
                if (!NumbersToFloats(member.second)) return false;
            return true;
        default:
            return true;
    }
}

std::expected<std::int64_t, std::string> IntegerOf(const Value& v, std::int64_t min,
                                                   std::int64_t max) {
    if (const double* d = v.if_number()) return IntegerOfFloat(*d, min, max);
    if (!v.is_raw_number()) return std::unexpected(KindName(v));
    const std::string& text = v.as_raw_number().text;
    std::int64_t i = 0;
    if (ParseWhole(text, i)) {
        if (i >= min && i <= max) return i;
        return std::unexpected("number " + text);
    }
    // Integral values in other notations (1.0, 4.5e+08) are accepted too.
    double d = 0;
    if (ParseWhole(text, d) && IntegerOfFloat(d, min, max)) return static_cast<std::int64_t>(d);
    return std::unexpected("number " + text);
}

// Has no fallback to floats, so the text "1.0" gives nullopt although IntegerOf accepts the number
// 1.0. ReadInteger checks the narrower range of the field.
std::optional<std::int64_t> IntegerOfText(const std::string& text) {
    std::int64_t i = 0;
    if (!ParseWhole(text, i)) return std::nullopt;
    return i;
}

std::expected<double, std::string> FloatOf(const Value& v) {
    if (const double* d = v.if_number()) return *d;
    if (!v.is_raw_number()) return std::unexpected(KindName(v));
    double d = 0;
    if (!ParseWhole(v.as_raw_number().text, d))
        return std::unexpected("number " + v.as_raw_number().text);
    return d;
}

}  // namespace kelvox::json::detail
