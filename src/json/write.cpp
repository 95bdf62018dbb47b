// Writing Values as JSON text, and bounds of the written length (see json.h).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/text_scan.h"

namespace kelvox::json {

using namespace detail;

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
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        ++i;
    }
    out.push_back('"');
}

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

void Writer::BeginObject() {
    Open('{');
}
void Writer::EndObject() {
    Close('}');
}
void Writer::BeginArray() {
    Open('[');
}
void Writer::EndArray() {
    Close(']');
}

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
        case Value::Kind::Null:
            out_.append("null");
            break;
        case Value::Kind::Bool:
            out_.append(value.as_bool() ? "true" : "false");
            break;
        case Value::Kind::Number:
            AppendFinite(out_, value.as_number());
            break;
        case Value::Kind::RawNumber:
            out_.append(value.as_raw_number().text);
            break;
        case Value::Kind::String:
            WriteString(out_, value.as_string());
            break;
        case Value::Kind::Array:
        case Value::Kind::Object:
            WriteContainer(value, depth);
            break;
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
        case Value::Kind::Null:
            return 4;
        case Value::Kind::Bool:
            return 5;
        case Value::Kind::Number:
            return 32;
        case Value::Kind::RawNumber:
            return value.as_raw_number().text.size();
        case Value::Kind::String:
            return text(value.as_string());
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
        if (c >= 0x80)
            n += 3;
        else if (c < 0x20 || c == '<' || c == '>' || c == '&')
            n += 6;
        else
            n += (c == '"' || c == '\\') ? 2 : 1;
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
std::size_t AddLengthBound(std::size_t n, const Value& value, std::size_t width, std::size_t depth,
                           std::size_t limit) {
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

}  // namespace kelvox::json
