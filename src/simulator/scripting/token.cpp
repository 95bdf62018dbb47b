#include "simulator/scripting/token.h"

#include <fmt/format.h>

#include <chrono>

#include "json/json.h"
#include "simulator/common/base64.h"
#include "simulator/common/messages.h"
#include "simulator/common/request_values.h"
#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"

namespace kelvox::sim {

namespace {

// Decodes Base64 (blanks at either end removed) and then the JSON object.
std::expected<TokenKeys, std::string> DecodeKeys(std::string_view text) {
    auto decoded = Base64Decode(TrimSpace(text));
    if (!decoded) {
        dlog("Error decoding token");
        return std::unexpected(decoded.error());
    }
    TokenKeys keys;
    if (auto read = json::DecodeInto(*decoded, keys); !read) return std::unexpected(read.error());
    return keys;
}

// The keys and instants of a token text, with the debug lines of a token
// that does not decode.
DecodedToken Decode(std::string_view text) {
    DecodedToken out{DecodeKeys(text), std::nullopt, std::nullopt};
    if (!out.keys) {
        dlog("Failed to get token keys. Error: {}", out.keys.error());
        return out;
    }
    auto expiry = ParseTimeString(out.keys->Exp_date);
    if (!expiry) {
        dlog("Failed to parse token. Error: {}", expiry.error());
        return out;
    }
    out.expiry = expiry->instant;
    out.warn_from = AddDate(expiry->instant, 0, 0, -15);
    return out;
}

}  // namespace

std::expected<SToken, std::string> encode_token(const TokenKeys& keys) {
    std::string text = Base64Encode(json::Encode(keys));
    auto decoded = std::make_shared<const DecodedToken>(Decode(text));
    return SToken{std::move(text), std::move(decoded)};
}

TokenKeys NewToken(SysTime now) {
    SysTime expiry = AddDate(now, 1, 0, 0);
    return TokenKeys{std::string(DEFAULT_TOKEN), FormatTime(expiry), std::string(DEFAULT_ORG)};
}

// A token that does not decode is decoded again at each check, so that each
// check gives its debug lines.
const DecodedToken& SToken::decode(DecodedToken& scratch) const {
    if (decoded && decoded->expiry) return *decoded;
    scratch = Decode(text);
    return scratch;
}

std::expected<TokenKeys, std::string> SToken::getKeys() const {
    if (decoded && decoded->keys) return decoded->keys;
    return DecodeKeys(text);
}

bool SToken::isExpired(SysTime now) const {
    DecodedToken scratch;
    const auto& d = decode(scratch);
    return !d.expiry || *d.expiry < now;
}

// Now plus 15 calendar days lies past the expiry exactly when now lies past
// the expiry less 15 calendar days.
bool SToken::willExpire(SysTime now) const {
    DecodedToken scratch;
    const auto& d = decode(scratch);
    return !d.warn_from || *d.warn_from < now;
}

std::string SToken::getExpiryDate() const {
    DecodedToken scratch;
    const auto& d = decode(scratch);
    return d.keys ? d.keys->Exp_date : std::string();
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
                                 const std::optional<std::string>& request_token, SysTime now) {
    if (!request_token || !server_token || request_token->empty())
        return ErrorResponse(kLoginRequired, "Login Required");
    if (TrimSpace(*request_token) != server_token->text)
        return CatalogueError(kInvalidAuthenticationToken);
    // The request's token is now the server's text, so its expiry is too.
    if (server_token->isExpired(now)) return ErrorResponse(kTokenExpired, TokenExpiredMessage());
    return std::nullopt;
}

}  // namespace kelvox::sim
