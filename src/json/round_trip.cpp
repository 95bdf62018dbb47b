// What writing a Value and reading it back gives, without the text in
// between where possible (see json.h).
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/text_scan.h"

namespace kelvox::json {

using namespace detail;

namespace {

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

namespace {

// Appends the compact text of what RoundTrip(value) gives, members of each
// object in the order sort_keys leaves them (the later of equal keys kept).
// False, with part of the text appended, where only RoundTrip can tell what
// the value reads back as: a key invalid as UTF-8 (its replacement moves
// it), a raw number that is not a plain JSON number or has no finite float,
// nesting too deep.
bool AppendRoundTrip(std::string& out, const Value& value, int depth) {
    switch (value.kind()) {
        case Value::Kind::Null:
            out.append("null");
            return true;
        case Value::Kind::Bool:
            out.append(value.as_bool() ? "true" : "false");
            return true;
        case Value::Kind::Number:
            AppendFinite(out, value.as_number());
            return true;
        case Value::Kind::RawNumber: {
            const std::string& text = value.as_raw_number().text;
            auto d = IsJsonNumber(text) ? FloatOf(text) : std::nullopt;
            if (d) AppendFinite(out, *d);
            return d.has_value();
        }
        // Writing a text read back from its written form writes it again.
        case Value::Kind::String:
            WriteString(out, value.as_string());
            return true;
        case Value::Kind::Array:
        case Value::Kind::Object:
            break;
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
