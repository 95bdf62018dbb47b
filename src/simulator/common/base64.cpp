#include "simulator/common/base64.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace kelvox::sim {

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
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        if (n > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[group >> 18 & 63];
        out += kBase64[group >> 12 & 63];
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
            if (digits + filling < 2) return fail(i);
            ++filling;
        } else {
            int d = Base64Digit(c);
            if (d < 0) return fail(i);
            group = group << 6 | static_cast<std::uint32_t>(d);
            ++digits;
        }
        if (digits + filling == 4) {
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
    if (digits != 0) return fail(last + 1);
    return out;
}

}  // namespace kelvox::sim
