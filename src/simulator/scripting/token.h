// The service token: the text every ZOL request presents as "sToken". It is
// the standard Base64 of the compact JSON object {"token", "expDate",
// "orgName"} (empty keys left out; <, > and & escaped as \u003c, \u003e,
// \u0026). The simulator accepts exactly the token of the configuration in
// force.
//
// Used by the configuration (making the token), the server (storing its
// keys), the administrative token route and every API operation (verifying
// the request's token). Values only; all functions are thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "clock/clock.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/common/errors.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// Organisation secret of the default configuration.
inline constexpr std::string_view DEFAULT_TOKEN =
    "Zq3Xw8Lm2Rt7Pv5Nk9Hd4Bs6Jy1Fc0Tg8Mx3Qe5Ua7Wi2Oz9Kr4Ep6Ln1Ys8Dh3Vb0Gt5Cj7Ax2Sf9Mu4Nw6Oq1Hy7==";
// Organisation name of the default configuration.
inline constexpr std::string_view DEFAULT_ORG = "Example Inc.";

struct SToken;

// The token text of a set of keys: Base64 of their compact JSON form.
std::expected<SToken, std::string> encode_token(const TokenKeys& keys);

// The default keys: DEFAULT_TOKEN, expiry one calendar year from `now`
// (local time), DEFAULT_ORG.
TokenKeys NewToken(SysTime now);

// What a token's text decodes to: its keys, and the instants its checks
// compare with (absent when the keys or the expiry do not decode).
struct DecodedToken {
    std::expected<TokenKeys, std::string> keys;
    std::optional<SysTime> expiry;
    // Fifteen calendar days (local time) before the expiry.
    std::optional<SysTime> warn_from;
};

struct SToken {
    std::string text;
    // Filled by encode_token, so that the configuration's token is decoded
    // once rather than at every request; a token read from outside decodes
    // its text at each call.
    std::shared_ptr<const DecodedToken> decoded;

    // Decodes Base64 (blanks at either end removed) and then the JSON object.
    std::expected<TokenKeys, std::string> getKeys() const;
    // True when the keys or the expiry do not decode, or the expiry lies
    // strictly before `now`.
    bool isExpired(SysTime now) const;
    // True when the expiry lies strictly before `now` plus 15 calendar days.
    bool willExpire(SysTime now) const;
    // The "expDate" text as the token holds it; empty when it does not decode.
    std::string getExpiryDate() const;

    bool operator==(const SToken& other) const { return text == other.text; }

private:
    // The cached decoding, or (none cached, or the cached one failed) the
    // text decoded now into `scratch`.
    const DecodedToken& decode(DecodedToken& scratch) const;
};

// Checks a request's token against the server's token (absent when the
// configuration has none): 9601 "Login Required" when either is missing or
// the request's is empty; 9622 when they differ (the request's token with
// blanks at either end removed, compared exactly); 9621 when either is
// expired at `now` (status -1 in each). Nothing when the request is
// authenticated.
std::optional<Error> verifyToken(const SToken* server_token,
                                 const std::optional<std::string>& request_token, SysTime now);

// The 9621 message: the account portal address with every "/" escaped.
std::string TokenExpiredMessage();

}  // namespace kelvox::sim
