// "/registerZOLUserSrv" and "/internal/dump_users" against the real binary:
// the checks in their order, the registration states, invite codes and
// URLs, the expiry warning and the user dump.
#include <fstream>
#include <regex>

#include "e2e/users_fixture.h"
#include "simulator/common/base64.h"
#include "simulator/common/time_text.h"

namespace kelvox::test {
namespace {

// One request and the exact answer expected for it. The body is kept as raw text rather than built
// from members, so a case can also hold broken JSON or leave the token out.
struct Case {
    std::string name;
    std::string body;  // raw request body; "$TOKEN" is replaced by the token
    int status;
    std::string reply;  // exact reply body
};

// Replaces the first "$TOKEN" only; the 6 is the length of that marker. A body without it passes
// through unchanged, which the cases with a missing or wrong token rely on.
std::string WithToken(std::string body, const std::string& token) {
    if (auto at = body.find("$TOKEN"); at != std::string::npos) body.replace(at, 6, token);
    return body;
}

void RunCases(UserSimulator& sim, std::string_view path, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // PostText sends the body as it stands, whereas Post takes only the members that go beside
        // the token. The failures below are non-fatal and carry the case name, so one wrong answer
        // does not hide the cases after it.
        auto reply = sim.PostText(path, WithToken(c.body, sim.token()));
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.reply) << c.name;
    }
}

TEST(RegisterUserTest, ChecksRunInOrder) {
    UserSimulator sim;
    RunCases(
        sim, "/registerZOLUserSrv",
        {
            {"not JSON", "{nope", 400, "\"MALFORMED_REQUEST_BODY\""},
            {"not an object", "[1, 2]", 400, "\"MALFORMED_REQUEST_BODY\""},
            {"wrong member type", R"({"clientUserIdStr": 5})", 400, "\"MALFORMED_REQUEST_BODY\""},
            {"no token", R"({"clientUserIdStr": "u1"})", 200,
             "{\n \"status\": -1,\n \"errorMessage\": \"Login Required\",\n \"errorNumber\": "
             "9601\n}"},
            {"wrong token", R"({"sToken": "abc", "clientUserIdStr": "u1"})", 200,
             "{\n \"status\": -1,\n \"errorMessage\": \"Invalid authentication token\",\n "
             "\"errorNumber\": 9622\n}"},
            {"no clientUserIdStr", R"({"sToken": "$TOKEN", "email": "a@b.c"})", 200,
             "{\n \"status\": -1,\n \"errorMessage\": \"\\\"clientUserIdStr\\\" is required "
             "argument.\",\n \"errorNumber\": 9600\n}"},
            {"empty clientUserIdStr", R"({"sToken": "$TOKEN", "clientUserIdStr": ""})", 200,
             "{\n \"status\": -1,\n \"errorMessage\": \"\\\"clientUserIdStr\\\" is required "
             "argument.\",\n \"errorNumber\": 9600\n}"},
        });
}

TEST(RegisterUserTest, NewUserGetsNumberInviteCodeAndUrl) {
    UserSimulator sim;
    auto reply = sim.Post("/registerZOLUserSrv", R"("clientUserIdStr": "u1", "email": "u1@x.org")");
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(InKeyOrder(reply.body, {"status", "user", "userId", "email", "status", "inviteUrl",
                                        "inviteCode", "clientUserIdStr"}))
        << reply.body;
    auto user = UserSimulator::Body(reply).find("user")->as_object();
    EXPECT_GT(Int(user, "userId"), 0);
    EXPECT_EQ(Text(user, "status"), "Registered");
    EXPECT_EQ(Text(user, "email"), "u1@x.org");
    std::string code = Text(user, "inviteCode");
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{18}"))) << code;
    EXPECT_EQ(Text(user, "inviteUrl"),
              "http://127.0.0.1:" + std::to_string(sim.port()) + "/" + code);
    for (const char* hidden :
         {"managedBraskIDStr", "licenses", "mod_timestamp", "mod_id", "orbIdHash"})
        EXPECT_FALSE(user.contains(hidden)) << hidden;
}

TEST(RegisterUserTest, InviteUrlUsesTheRequestsHostHeader) {
    UserSimulator sim;
    std::string reply =
        RawPost(sim.port(), "sim.example:4321", "/registerZOLUserSrv",
                "{\"sToken\": \"" + sim.token() + "\", \"clientUserIdStr\": \"h1\"}");
    std::smatch code;
    ASSERT_TRUE(std::regex_search(reply, code, std::regex("\"inviteCode\": \"([0-9A-F]{18})\"")))
        << reply;
    EXPECT_NE(reply.find("\"inviteUrl\": \"http://sim.example:4321/" + code[1].str() + "\""),
              std::string::npos)
        << reply;
}

// The second call sends a different e-mail to show that registering an existing user does not act
// as an edit: the old address is returned along with the same number, code and URL.
TEST(RegisterUserTest, RegisteringAgainReturnsTheSameUserUnchanged) {
    UserSimulator sim;
    auto first = sim.Register("u1", R"("email": "old@x.org")");
    auto second = sim.Register("u1", R"("email": "new@x.org")");
    EXPECT_EQ(Int(second, "userId"), Int(first, "userId"));
    EXPECT_EQ(Text(second, "inviteCode"), Text(first, "inviteCode"));
    EXPECT_EQ(Text(second, "inviteUrl"), Text(first, "inviteUrl"));
    EXPECT_EQ(Text(second, "email"), "old@x.org");
}

// Covers both ways to become "Associated": the account comes with the first registration, or a
// second registration adds it to a user that is still "Registered". The answer carries the Base64
// form of the account as "orbIdHash" and never the account itself.
TEST(RegisterUserTest, ManagedAccountAssociatesAtOnceOrLater) {
    UserSimulator sim;
    auto at_once = sim.Register("u1", R"("managedBraskIDStr": "brask-1")");
    EXPECT_EQ(Text(at_once, "status"), "Associated");
    EXPECT_EQ(Text(at_once, "orbIdHash"), sim::Base64Encode("brask-1"));
    EXPECT_FALSE(at_once.contains("managedBraskIDStr"));

    auto registered = sim.Register("u2");
    EXPECT_EQ(Text(registered, "status"), "Registered");
    auto later = sim.Register("u2", R"("managedBraskIDStr": "brask-2")");
    EXPECT_EQ(Int(later, "userId"), Int(registered, "userId"));
    EXPECT_EQ(Text(later, "status"), "Associated");
    EXPECT_EQ(Text(later, "orbIdHash"), sim::Base64Encode("brask-2"));

    // An associated user keeps its managed account.
    auto again = sim.Register("u2", R"("managedBraskIDStr": "brask-3")");
    EXPECT_EQ(Text(again, "orbIdHash"), sim::Base64Encode("brask-2"));
    // The registration answer leaves out the account, so the stored value is read through
    // "/getZOLUserSrv" to prove that "brask-3" was not saved.
    auto stored = UserSimulator::Body(sim.Post("/getZOLUserSrv", R"("clientUserIdStr": "u2")"));
    EXPECT_EQ(Text(stored.find("user")->as_object(), "managedBraskIDStr"), "brask-2");
}

TEST(RegisterUserTest, RetiredUserIsRevivedOnlyWithoutHash) {
    UserSimulator sim;
    auto plain = sim.Register("plain");
    ASSERT_EQ(
        Int(UserSimulator::Body(sim.Post("/retireZOLUserSrv", R"("clientUserIdStr": "plain")")),
            "status"),
        0);
    auto revived = sim.Register("plain");
    EXPECT_EQ(Int(revived, "userId"), Int(plain, "userId"));
    EXPECT_EQ(Text(revived, "status"), "Registered");

    auto associated = sim.Register("assoc", R"("managedBraskIDStr": "b")");
    sim.Post("/retireZOLUserSrv", R"("clientUserIdStr": "assoc")");
    auto fresh = sim.Register("assoc");
    EXPECT_NE(Int(fresh, "userId"), Int(associated, "userId"));
    EXPECT_EQ(Text(fresh, "status"), "Registered");
    auto old = UserSimulator::Body(
        sim.Post("/getZOLUserSrv", "\"userId\": " + std::to_string(Int(associated, "userId"))));
    EXPECT_EQ(Text(old.find("user")->as_object(), "status"), "Retired");
}

TEST(RegisterUserTest, TokenExpiringSoonIsAnnouncedOnEveryAnswer) {
    TempDir dir;
    std::string expiry =
        sim::FormatTime(std::chrono::system_clock::now() + std::chrono::hours(24 * 10));
    auto file = (dir.path() / "soon.json").string();
    std::ofstream(file) << R"({"stoken": {"token": "t", "expDate": ")" << expiry
                        << R"(", "orgName": "O"}})";
    UserSimulator sim({file});
    auto ok = UserSimulator::Body(sim.Post("/registerZOLUserSrv", R"("clientUserIdStr": "u")"));
    EXPECT_EQ(Text(ok, "tokenExpDate"), expiry);
    auto refused = sim.Post("/registerZOLUserSrv");
    EXPECT_TRUE(InKeyOrder(refused.body, {"status", "errorMessage", "errorNumber", "tokenExpDate"}))
        << refused.body;
    for (const char* path :
         {"/getZOLUserSrv", "/getZOLUsersSrv", "/retireZOLUserSrv", "/editZOLUserSrv"})
        EXPECT_EQ(
            Text(UserSimulator::Body(sim.Post(path, R"("clientUserIdStr": "u")")), "tokenExpDate"),
            expiry)
            << path;
}

// With no users the dump is the word null, not an empty list, so a reader has to accept both
// forms.
TEST(DumpUsersTest, NullWhenEmptyThenEveryUserCompact) {
    UserSimulator sim;
    auto empty = sim.PostText("/internal/dump_users", "");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "null");

    sim.Register("a", R"("managedBraskIDStr": "m")");
    sim.Register("b");
    sim.Post("/retireZOLUserSrv", R"("clientUserIdStr": "b")");
    auto dump = sim.PostText("/internal/dump_users", "");
    EXPECT_EQ(dump.status, 200);
    // The dump is a single line, unlike the indented answers of the other requests.
    EXPECT_EQ(dump.body.find('\n'), std::string::npos) << dump.body;
    auto list = json::Parse(dump.body);
    ASSERT_TRUE(list && list->is_array()) << dump.body;
    ASSERT_EQ(list->as_array().size(), 2u);
    int retired = 0;
    for (const auto& user : list->as_array()) {
        // The comparison adds 1 or 0, so the sum counts the retired users: "a" is associated and
        // "b" retired, which gives 1.
        retired += Text(user.as_object(), "status") == "Retired";
        // The dump shows internal members such as "mod_id" that registration answers hide.
        EXPECT_TRUE(user.as_object().contains("mod_id")) << dump.body;
    }
    EXPECT_EQ(retired, 1);
    EXPECT_NE(dump.body.find("\"managedBraskIDStr\":\"m\""), std::string::npos) << dump.body;
}

}  // namespace
}  // namespace kelvox::test
