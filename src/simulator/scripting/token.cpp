#include "simulator/scripting/token.h"

#include <fmt/format.h>

#include <chrono>

#include "json/json.h"
#include "simulator/common/settings.h"
#include "simulator/common/utilities.h"

namespace kelvox::sim {

std::expected<SToken, std::string> encode_token(const TokenKeys& keys) {
    return SToken{Base64Encode(json::Encode(keys))};
}

TokenKeys NewToken() {
    SysTime expiry = AddDate(std::chrono::system_clock::now(), 1, 0, 0);
    return TokenKeys{std::string(DEFAULT_TOKEN), FormatTime(expiry), std::string(DEFAULT_ORG)};
}

std::expected<TokenKeys, std::string> SToken::getKeys() const {
    auto decoded = Base64Decode(TrimSpace(text));
    if (!decoded) {
        dlog("Error decoding token");
        return std::unexpected(decoded.error());
    }
    TokenKeys keys;
    if (auto read = json::DecodeInto(*decoded, keys); !read) return std::unexpected(read.error());
    return keys;
}

namespace {

// The expiry instant of a token, with the debug lines of a token that does
// not decode.
std::optional<SysTime> Expiry(const SToken& token) {
    auto keys = token.getKeys();
    if (!keys) {
        dlog("Failed to get token keys. Error: {}", keys.error());
        return std::nullopt;
    }
    auto expiry = ParseTimeString(keys->Exp_date);
    if (!expiry) {
        dlog("Failed to parse token. Error: {}", expiry.error());
        return std::nullopt;
    }
    return expiry->instant;
}

}  // namespace

bool SToken::isExpired() const {
    auto expiry = Expiry(*this);
    return !expiry || *expiry < std::chrono::system_clock::now();
}

bool SToken::willExpire() const {
    auto expiry = Expiry(*this);
    return !expiry || *expiry < AddDate(std::chrono::system_clock::now(), 0, 0, 15);
}

std::string SToken::getExpiryDate() const {
    auto keys = getKeys();
    if (!keys) {
        dlog("Failed to get token keys. Error: {}", keys.error());
        return {};
    }
    return keys->Exp_date;
}

std::string TokenExpiredMessage() {
    std::string_view portal = kAccountPortalURL;
    while (!portal.empty() && portal.back() == '/') portal.remove_suffix(1);
    std::string escaped;
    for (char c : portal) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return "The token has expired. You need to generate a new token online using your "
           "organization's account at " +
           escaped + ".";
}

std::optional<Error> verifyToken(const SToken* server_token,
                                      const std::optional<std::string>& request_token) {
    if (!request_token || !server_token || request_token->empty())
        return ErrorResponse(9601, "Login Required");
    SToken request{std::string(TrimSpace(*request_token))};
    if (request.text != server_token->text)
        return CatalogueError(9622);
    if (server_token->isExpired() || request.isExpired())
        return ErrorResponse(9621, TokenExpiredMessage());
    return std::nullopt;
}

}  // namespace kelvox::sim
