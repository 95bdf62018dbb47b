#include "http/message.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace kelvox::http {
namespace {

// Field names compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b) {
    // Only A to Z are folded; setting the bit on other bytes would make "[" equal to "{".
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
    // The sizes are compared first because std::equal reads as many bytes of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](unsigned char x, unsigned char y) { return fold(x) == fold(y); });
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "+" as a blank and %XX escapes; a malformed escape stays as it is.
std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
                   HexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// The first match wins. An absent field and one with an empty value both give an empty string;
// contains tells them apart.
std::string Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (SameName(n, name)) return v;
    return {};
}

bool Headers::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return SameName(f.first, name); });
}

void Headers::set(std::string name, std::string value) {
    // Removes all fields of that name, so the new one stands alone and at the end of the list.
    // This must precede the move, which gives the name away.
    erase(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

// Names keep the order of their first appearance: "a=1&b=2&a=3&c" gives a with 1 and 3, b with 2,
// and c with one empty value.
std::vector<std::pair<std::string, std::vector<std::string>>> Request::QueryValues() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::unordered_map<std::string, std::size_t> position;  // name → index in out
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (part.empty()) continue;
        // Splitting before decoding lets an escaped "&" or "=" stay part of a name or value.
        auto eq = part.find('=');
        std::string name = Unescape(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
        // The map holds an index, since growth of the vector would invalidate a pointer.
        // out.size() is the place a new name is about to take.
        auto [at, added] = position.try_emplace(name, out.size());
        if (added) {
            out.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
        } else {
            out[at->second].second.push_back(std::move(value));
        }
    }
    return out;
}

std::string Describe(const Request& request) {
    std::string headers;
    for (const auto& [name, value] : request.headers.fields())
        headers += fmt::format("{}{:?}: {:?}", headers.empty() ? "" : ", ", name, value);
    // The {:?} format quotes and escapes, so a line break inside a value cannot split the output.
    // Version 11 prints as 1.1, and the length is that of the stored body, not of a header.
    return fmt::format(
        "Request{{Method: {:?}, URL: {:?}, Proto: \"HTTP/{}.{}\", Host: {:?}, "
        "RemoteAddr: {:?}, Header: {{{}}}, ContentLength: {}}}",
        request.method, request.target, request.version / 10, request.version % 10, request.host,
        request.remote_addr, headers, request.body.size());
}

Response TextError(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    // Tells browsers to keep to the declared type instead of guessing one from the body.
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    return r;
}

}  // namespace kelvox::http
