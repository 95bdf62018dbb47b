// The text of numbers as the writer gives them (see json.h).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace kelvox::json {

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
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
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

}  // namespace kelvox::json
