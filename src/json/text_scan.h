// Pieces the JSON reader and writer share: the nesting limit, number text
// conversion and checks, and the scans of texts for the characters that
// need an escape (16 bytes at a time where SSE2 is there).
//
// Included only by the units of json/. Pure functions, thread-safe.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json.h"

namespace kelvox::json::detail {

// Arrays and objects nest at most this deep.
inline constexpr int kMaxDepth = 512;

// The float of a whole number text, correctly rounded; none when the text
// is not one number or its value is out of range.
inline std::optional<double> FloatOf(std::string_view text) {
    double d = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return d;
}

inline constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
inline std::size_t Utf8Length(std::string_view s, std::size_t i) {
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
inline constexpr auto kSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] =
            c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
    return table;
}();

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at `p` needs more than a copy.
inline unsigned SpecialBytes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // As signed bytes, controls and the bytes from 0x80 on are below 0x20.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), is('"')),
                     _mm_or_si128(_mm_or_si128(is('\\'), is('<')), _mm_or_si128(is('>'), is('&'))));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// Bit k set when byte k of the 16 at `p` is not ASCII.
inline unsigned NonAsciiBytes(const char* p) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Copies the at most 16 bytes of `s` to the start of `block` and fills the
// rest with plain ones. Overlapping fixed-size copies instead of a call to
// memcpy: most texts written are short.
inline void LoadBlock(char (&block)[16], std::string_view s) {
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
inline std::size_t FirstMarked(std::string_view s, std::size_t i) {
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
inline bool WriteShortPlain(std::string& out, std::string_view text) {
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
inline std::size_t EndOfPlainRun(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    return FirstMarked<SpecialBytes>(s, i);
#else
    while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
    return i;
#endif
}

// Index of the first byte at or after `i` that is not ASCII (s.size() when
// there is none).
inline std::size_t EndOfAscii(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    return FirstMarked<NonAsciiBytes>(s, i);
#else
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
#endif
}

inline bool ValidUtf8(std::string_view s) {
    for (std::size_t i = EndOfAscii(s, 0); i < s.size(); i = EndOfAscii(s, i)) {
        std::size_t n = Utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Whether `text` is exactly one number of the JSON grammar:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool IsJsonNumber(std::string_view text) {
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

// A number as Write gives it: null when it has no JSON form.
inline void AppendFinite(std::string& out, double d) {
    if (std::isfinite(d))
        AppendNumber(out, d);
    else
        out.append("null");
}

}  // namespace kelvox::json::detail
