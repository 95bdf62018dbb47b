#include <gtest/gtest.h>

#include "json/json.h"
#include "simulator/common/base64.h"
#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/token.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono;

SysTime Now() {
    return system_clock::now();
}

// A token of the given keys whose expiry lies `ahead` from now.
SToken TokenExpiringIn(system_clock::duration ahead, std::string secret = "secret") {
    // The secret is part of the encoded text, so tokens with different secrets differ even when
    // their expiry is the same.
    TokenKeys keys{std::move(secret), FormatTime(system_clock::now() + ahead), "Org"};
    return *encode_token(keys);
}

TEST(TokenTest, EncodesCompactJsonWithEscapesInBase64) {
    TokenKeys keys{"a<b>&c", "2030-01-02T03:04:05Z", ""};
    auto token = encode_token(keys);
    ASSERT_TRUE(token);
    EXPECT_EQ(*Base64Decode(token->text),
              R"({"token":"a\u003cb\u003e\u0026c","expDate":"2030-01-02T03:04:05Z"})");
    auto back = token->getKeys();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, keys);
}

TEST(TokenTest, DefaultKeysExpireOneYearAhead) {
    TokenKeys keys = NewToken(Now());
    EXPECT_EQ(keys.Token, DEFAULT_TOKEN);
    EXPECT_EQ(keys.Token.size(), 92u);
    EXPECT_EQ(keys.Org_name, "Example Inc.");
    auto expiry = ParseTimeString(keys.Exp_date);
    ASSERT_TRUE(expiry);
    auto ahead = expiry->instant - system_clock::now();
    // A calendar year has 365 or 366 days and the clock moves on between the two readings, so the
    // bounds leave a day on either side.
    EXPECT_GT(ahead, days(364));
    EXPECT_LT(ahead, days(367));
    EXPECT_FALSE(encode_token(keys)->willExpire(Now()));
}

// "TOKEN" and "expdate" still fill their keys, the unknown member is ignored, and the absent
// organization stays empty.
TEST(TokenTest, KeysDecodeWithoutRegardToCase) {
    SToken token{Base64Encode(R"({"TOKEN":"t","expdate":"2030-01-02T03:04:05Z","other":1})")};
    auto keys = token.getKeys();
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (TokenKeys{"t", "2030-01-02T03:04:05Z", ""}));
    EXPECT_EQ(token.getExpiryDate(), "2030-01-02T03:04:05Z");
}

// The rows fail at successive stages: base64, JSON, the object, the type of a member, the missing
// expiry and its format. Each must end as expired, so that a token nobody can read is never taken
// as valid.
TEST(TokenTest, UndecodableTokensCountAsExpired) {
    const SToken cases[] = {
        {"not base64!"},
        {Base64Encode("not json")},
        {Base64Encode("[1]")},
        {Base64Encode(R"({"token":5})")},
        {Base64Encode(R"({"token":"t"})")},                       // no expiry
        {Base64Encode(R"({"token":"t","expDate":"tomorrow"})")},  // not RFC 3339
    };
    for (const auto& token : cases) EXPECT_TRUE(token.isExpired(Now())) << token.text;
    EXPECT_EQ(SToken{"not base64!"}.getExpiryDate(), "");
}

TEST(TokenTest, UndecodableExpiryGivesItsDebugLineAtEveryCheck) {
    // Encoding does not check the expiry text; "tomorrow" only fails once the token is checked.
    SToken token = *encode_token(TokenKeys{"t", "tomorrow", ""});
    for (int check = 0; check < 2; ++check) {
        ::testing::internal::CaptureStdout();
        // Output is captured anew in each round, so the second round fails if the debug line is
        // printed only the first time.
        EXPECT_TRUE(token.isExpired(Now()));
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Failed to parse token"), std::string::npos) << out;
    }
}

// The warning window ends somewhere between 10 and 20 days ahead; the exact limit is not fixed
// here.
TEST(TokenTest, ExpiryAndWarningWindow) {
    EXPECT_TRUE(TokenExpiringIn(-minutes(1)).isExpired(Now()));
    EXPECT_FALSE(TokenExpiringIn(minutes(1)).isExpired(Now()));
    EXPECT_TRUE(TokenExpiringIn(days(10)).willExpire(Now()));
    EXPECT_FALSE(TokenExpiringIn(days(20)).willExpire(Now()));
}

TEST(TokenTest, ExpiredMessageEscapesEverySlashOfThePortal) {
    std::string message = TokenExpiredMessage();
    std::string portal(kAccountPortalURL);
    portal.pop_back();  // without its trailing slash
    std::string escaped;
    for (char c : portal) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_EQ(message,
              "The token has expired. You need to generate a new token online using your "
              "organization's account at " +
                  escaped + ".");
}

// A missing or empty request token, or no server token, gives 9601. Surrounding whitespace is
// trimmed before the comparison, which is case-sensitive and gives 9622 on a mismatch. A token
// that matches can still be refused with 9621 once it has expired.
TEST(VerifyTokenTest, RefusalsInOrder) {
    SToken server = TokenExpiringIn(days(365));
    SToken expired_server = TokenExpiringIn(-minutes(1));
    std::string upper = server.text;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        const SToken* server;
        std::optional<std::string> request;
        int want;  // error number; 0: authenticated
    };
    const Case cases[] = {
        {"missing", &server, std::nullopt, 9601},
        {"empty", &server, "", 9601},
        {"no server token", nullptr, server.text, 9601},
        {"padded", &server, " \t" + server.text + "\r\n", 0},
        {"exact", &server, server.text, 0},
        {"wrong case", &server, upper, 9622},
        {"other", &server, TokenExpiringIn(days(365), "other").text, 9622},
        {"expired", &expired_server, expired_server.text, 9621},
    };
    for (const auto& c : cases) {
        auto error = verifyToken(c.server, c.request, Now());
        if (c.want == 0) {
            EXPECT_FALSE(error) << c.name;
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->ErrorCode, c.want) << c.name;
        EXPECT_EQ(error->Status, -1) << c.name;
    }
    EXPECT_EQ(verifyToken(&server, "", Now())->ErrorMessage, "Login Required");
    EXPECT_EQ(verifyToken(&server, upper, Now())->ErrorMessage, "Invalid authentication token");
    EXPECT_EQ(verifyToken(&expired_server, expired_server.text, Now())->ErrorMessage,
              TokenExpiredMessage());
}

// willExpire is only a warning: the token with ten days left passes verification just as the one
// with twenty does.
TEST(VerifyTokenTest, SoonExpiringTokensPassAndWarn) {
    SToken ten = TokenExpiringIn(days(10));
    SToken twenty = TokenExpiringIn(days(20));
    EXPECT_FALSE(verifyToken(&ten, ten.text, Now()));
    EXPECT_TRUE(ten.willExpire(Now()));
    EXPECT_EQ(ten.getExpiryDate(), ten.getKeys()->Exp_date);
    EXPECT_FALSE(verifyToken(&twenty, twenty.text, Now()));
    EXPECT_FALSE(twenty.willExpire(Now()));
}

// The request equals the server's text, so it gets past the comparison, and the absent expiry then
// counts as expired: 9621, not the 9601 of a missing token.
TEST(VerifyTokenTest, TokenWithoutExpiryIsRefusedAsExpired) {
    TokenKeys only_org{"", "", "Org"};
    SToken server = *encode_token(only_org);
    auto error = verifyToken(&server, server.text, Now());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode, 9621);
}

}  // namespace
}  // namespace kelvox::sim
