#include "engine/db/stored_form.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace kelvox::engine {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Deeper texts are left to json::Parse, which knows the nesting limit.
constexpr int kMaxDirectDepth = 64;

// The high bit of each byte of x that ends a plain string: '"', '\\', a
// control character or a byte above 0x7f (the lowest such byte is exact).
std::uint64_t StopBytes(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zeroByte = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (x - 0x20 * kOnes) & ~x & kHigh;
    return control | (x & kHigh) | zeroByte(x ^ ('"' * kOnes)) | zeroByte(x ^ ('\\' * kOnes));
}

// The float of an integer text of at most 18 characters: its digits fit in
// 64 bits, and converting them rounds correctly, as from_chars does.
double SmallInteger(const char* first, const char* last) {
    const bool negative = *first == '-';
    std::uint64_t n = 0;
    for (const char* p = first + (negative ? 1 : 0); p < last; ++p)
        n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    const auto d = static_cast<double>(n);
    return negative ? -d : d;
}

// Decodes the compact form at text[at..]; returns false (the caller then
// asks json::Parse) at anything outside it. Members and elements are
// gathered on stacks shared by all levels, so that each object and array is
// built at its final size.
class Decoder {
public:
    // The stacks are the thread's own, kept from one decoding to the next.
    explicit Decoder(std::string_view text) : text_(text) {
        members_.clear();
        elements_.clear();
    }

    std::optional<Value> document() {
        Value v = value(0);
        if (failed_ || !onlySpacesFrom(at_)) return std::nullopt;
        return v;
    }

private:
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    Value fail() {
        failed_ = true;
        return Value();
    }

    // Whether text_[from..] holds nothing but padding spaces.
    bool onlySpacesFrom(std::size_t from) const {
        static constexpr char kSpaces[64] = {
            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        std::size_t at = from;
        for (; at + sizeof kSpaces <= text_.size(); at += sizeof kSpaces)
            if (std::memcmp(text_.data() + at, kSpaces, sizeof kSpaces) != 0) return false;
        for (; at < text_.size(); ++at)
            if (text_[at] != ' ') return false;
        return true;
    }

    Value value(int depth) {
        switch (peek()) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                std::string_view s = string();
                if (failed_) return Value();
                return Value(std::string(s));
            }
            case 't':
                return literal("true", true);
            case 'f':
                return literal("false", false);
            case 'n':
                if (text_.substr(at_, 4) != "null") return fail();
                at_ += 4;
                return Value(nullptr);
            default:
                return number();
        }
    }

    Value literal(std::string_view word, bool b) {
        if (text_.substr(at_, word.size()) != word) return fail();
        at_ += word.size();
        return Value(b);
    }

    // The content of a string without escapes, controls or bytes above 0x7f;
    // eight bytes are looked at at a time.
    std::string_view string() {
        const std::size_t start = ++at_;
        for (; at_ + 8 <= text_.size(); at_ += 8) {
            std::uint64_t x;
            std::memcpy(&x, text_.data() + at_, 8);
            if (const std::uint64_t stop = StopBytes(x); stop != 0) {
                at_ += static_cast<std::size_t>(std::countr_zero(stop) / 8);
                break;
            }
        }
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') return text_.substr(start, at_++ - start);
            if (c < 0x20 || c == '\\' || c >= 0x80) break;
        }
        failed_ = true;
        return {};
    }

    bool digits() {
        const std::size_t start = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    // JSON's number grammar, converted as json::Parse converts numbers.
    Value number() {
        const std::size_t start = at_;
        if (peek() == '-') ++at_;
        if (peek() == '0') {
            ++at_;
        } else if (peek() < '1' || peek() > '9' || !digits()) {
            return fail();
        }
        bool integral = true;
        if (peek() == '.') {
            ++at_;
            integral = false;
            if (!digits()) return fail();
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digits()) return fail();
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        if (integral && last - first <= 18) return Value(SmallInteger(first, last));
        double d = 0;
        auto [end, err] = std::from_chars(first, last, d);
        if (err != std::errc() || end != last) return fail();
        return Value(d);
    }

    // Separator after an element or member: true at the closing bracket.
    bool closes(char bracket) {
        const char c = peek();
        ++at_;
        if (c == bracket) return true;
        if (c != ',') failed_ = true;
        return false;
    }

    Value array(int depth) {
        if (depth > kMaxDirectDepth) return fail();
        ++at_;
        const std::size_t base = elements_.size();
        if (peek() == ']') {
            ++at_;
        } else {
            do {
                Value v = value(depth);
                if (failed_) return Value();
                elements_.push_back(std::move(v));
            } while (!closes(']') && !failed_);
            if (failed_) return Value();
        }
        Array items;
        items.reserve(elements_.size() - base);
        for (std::size_t i = base; i < elements_.size(); ++i)
            items.push_back(std::move(elements_[i]));
        elements_.resize(base);
        return Value(std::move(items));
    }

    // Keys must come in strictly ascending byte order, as the engine writes
    // them; json::Parse sorts others and lets the last of equal keys win.
    Value object(int depth) {
        if (depth > kMaxDirectDepth) return fail();
        ++at_;
        const std::size_t base = members_.size();
        if (peek() == '}') {
            ++at_;
        } else {
            std::string_view previous;
            do {
                if (peek() != '"') return fail();
                std::string_view key = string();
                if (failed_) return Value();
                if (members_.size() > base && !(previous < key)) return fail();
                previous = key;
                if (peek() != ':') return fail();
                ++at_;
                Value v = value(depth);
                if (failed_) return Value();
                members_.emplace_back(std::string(key), std::move(v));
            } while (!closes('}') && !failed_);
            if (failed_) return Value();
        }
        Object obj;
        obj.reserve(members_.size() - base);
        for (std::size_t i = base; i < members_.size(); ++i)
            obj.push_back(std::move(members_[i].first), std::move(members_[i].second));
        members_.resize(base);
        return Value(std::move(obj));
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool failed_ = false;
    static thread_local std::vector<Object::Member> members_;
    static thread_local Array elements_;
};

thread_local std::vector<Object::Member> Decoder::members_;
thread_local Array Decoder::elements_;

}  // namespace

Result<json::Value> DecodeStored(std::string_view bytes) {
    if (auto v = Decoder(bytes).document()) return std::move(*v);
    auto parsed = json::Parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(*parsed);
}

}  // namespace kelvox::engine
