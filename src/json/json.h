// Reading and writing JSON text with the system's conventions.
//
// Parsing (backed by a library parser) yields untyped Values: numbers become
// 64-bit floats (or RawNumbers when asked), objects are sorted by key. Texts
// from outside (request bodies, configuration documents) are read with a
// memory budget proportional to their size, so that a small text cannot make
// the reader build values many times its size.
// Writing is ours: members in stored order, "<", ">", "&" as \u003c \u003e
// \u0026, control characters escaped, invalid UTF-8 as U+FFFD, U+2028 and
// U+2029 escaped, floats in shortest round-trip form with exponent notation
// when the decimal exponent is below -4 or at least 6.
//
// All functions are pure and thread-safe; a Writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kelvox::json {

struct ParseOptions {
    // Keep numbers as their exact decimal text (RawNumber) instead of floats.
    bool keep_number_text = false;
    // Refuse a text whose values would take more than kParseBudgetBase bytes
    // plus kParseBudgetPerByte bytes per byte of text (counting every value,
    // key and text held outside its value). Assembling the largest array or
    // object briefly takes up to that much again.
    bool limit_memory = false;
};

inline constexpr std::size_t kParseBudgetBase = std::size_t{1} << 20;
inline constexpr std::size_t kParseBudgetPerByte = 12;

// Parses one JSON text (surrounding white space allowed, nesting up to 512
// levels). The error is a human-readable message.
std::expected<Value, std::string> Parse(std::string_view text, ParseOptions options = {});

// What Parse(Write(value), options) gives, without the text in between:
// numbers become floats (a raw number text converted as Parse converts it,
// a float that has no JSON form null) or, with keep_number_text, raw
// numbers of their written text; texts and keys invalid as UTF-8 get U+FFFD
// as Write writes them, object keys are sorted with the last of equal keys
// kept. Fails where Parse would: nesting deeper than 512 levels, a raw
// number out of range. limit_memory is not looked at.
std::expected<Value, std::string> RoundTrip(Value value, ParseOptions options = {});
// Write(*RoundTrip(value)) in the compact layout, written straight from the
// value without building the reread one (the stored form of documents);
// fails where RoundTrip fails.
std::expected<std::string, std::string> RoundTripText(const Value& value);

enum class Layout {
    Compact,    // no white space
    OneSpace,   // one space per level, "key": value (API replies)
    TwoSpaces,  // two spaces per level (event log, command output)
};

// Writes a value; no trailing newline.
std::string Write(const Value& value, Layout layout = Layout::Compact);
// Appends the written form of a value to `out`.
void WriteTo(std::string& out, const Value& value, Layout layout = Layout::Compact);
// A length Write(value) in the compact layout never exceeds, found without
// writing: six bytes per byte of a text or key (its longest escape), 32 per
// number. For size limits that most values are far below.
std::size_t CompactLengthBound(const Value& value);
// The same bound for the value written in `layout` where it stands `depth`
// levels deep in an indented text (an object member of a top-level object
// stands one level deep), so that the indentation of deep nesting counts.
// Counting stops once `limit` is passed: a result above `limit` only says so.
std::size_t LengthBound(const Value& value, Layout layout, std::size_t depth, std::size_t limit);

// Appends the quoted, escaped form of a text.
void WriteString(std::string& out, std::string_view text);

// Shortest round-trip text of a float: 5, 0.25, 1e+06, 1.234567e+06, 1e-05,
// 0.0001, -2.5. Non-finite values have no JSON form; callers must not pass
// them (Write reports them as null).
std::string FormatNumber(double d);
// Appends FormatNumber(d) to `out`.
void AppendNumber(std::string& out, double d);

// Streaming writer: emits one JSON text into a caller's string, taking care
// of separators and indentation. Empty arrays and objects come out as [] and
// {} in every layout. The caller keeps the calls well nested (a Key before
// each member value); the writer does not check.
class Writer {
public:
    Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

    void BeginObject();
    void Key(std::string_view key);
    void EndObject();
    void BeginArray();
    void EndArray();

    void Null();
    void Bool(bool b);
    void Number(double d);         // null when not finite
    void Integer(std::int64_t i);  // plain decimal
    void RawNumber(std::string_view text);
    void String(std::string_view text);
    void Write(const Value& value);

private:
    void BeforeValue();
    void Open(char bracket);
    void Close(char bracket);
    void NewLine(std::size_t depth);
    void WriteValue(const Value& value, std::size_t depth);
    void WriteContainer(const Value& value, std::size_t depth);

    std::string& out_;
    Layout layout_;
    // Per open container: whether it has an element yet.
    std::vector<bool> filled_;
    bool after_key_ = false;
};

}  // namespace kelvox::json
