// Parsing JSON text into Values (see json.h).
#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <deque>
#include <limits>

#include "json/json.h"
#include "json/text_scan.h"

namespace kelvox::json {

using namespace detail;

namespace {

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
    bool on_bool(bool b, error_code& ec) {
        return Push(b, 0, ec);
    }
    bool on_null(error_code& ec) {
        return Push(nullptr, 0, ec);
    }
#pragma GCC diagnostic pop
    bool on_comment_part(string_view, error_code&) {
        return true;
    }
    bool on_comment(string_view, error_code&) {
        return true;
    }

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

boost::json::parse_options LibraryOptions() {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;  // kept as given; written as U+FFFD
    return options;
}

}  // namespace

std::expected<Value, std::string> Parse(std::string_view text, ParseOptions options) {
    std::size_t budget = options.limit_memory ? kParseBudgetBase + kParseBudgetPerByte * text.size()
                                              : std::numeric_limits<std::size_t>::max();
    boost::json::basic_parser<Builder> parser(LibraryOptions(), options.keep_number_text, budget);
    boost::system::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) ec = boost::json::error::extra_data;
    if (!ec) return parser.handler().Take();
    if (ec == boost::json::error::incomplete)
        return std::unexpected("unexpected end of JSON input");
    if (parser.handler().OverBudget())
        return std::unexpected(fmt::format("JSON text too large to decode near offset {}", used));
    if (parser.handler().NumberOutOfRange())
        return std::unexpected(fmt::format("number out of range near offset {}", used));
    return std::unexpected(fmt::format("invalid JSON at offset {}: {}", used, ec.message()));
}

}  // namespace kelvox::json
