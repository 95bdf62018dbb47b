#include "simulator/common/request_values.h"

#include <cstdlib>

#include "simulator/common/integers.h"

namespace kelvox::sim {

std::expected<std::int64_t, std::string> GetIntValue(const json::Value& num) {
    switch (num.kind()) {
        case json::Value::Kind::Null:
            return 0;
        case json::Value::Kind::Number:
            return TruncateToInt64(num.as_number());
        case json::Value::Kind::RawNumber: {
            const std::string& text = num.as_raw_number().text;
            if (auto exact = ParseInt64(text)) return *exact;
            return TruncateToInt64(std::strtod(text.c_str(), nullptr));
        }
        case json::Value::Kind::String:
            return ParseInt64(num.as_string());
        default:
            return std::unexpected(std::string("Cannot handle type for conversion"));
    }
}

std::string_view TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace kelvox::sim
