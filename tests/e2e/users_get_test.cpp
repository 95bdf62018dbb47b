// "/getZOLUserSrv" against the real binary: the checks in their order, the
// choice between user number and client identifier, and what the answer
// keeps of the stored user.
#include "e2e/users_fixture.h"

namespace kelvox::test {
namespace {

// One user is registered, and the cases after it only read, so no case depends on what an earlier
// one did.
TEST(GetUserTest, ChecksRunInOrder) {
    UserSimulator sim;
    auto known = sim.Register("u1");
    // Kept as text so that the cases can send the same number both quoted and bare; both forms
    // must find the user.
    const std::string id = std::to_string(Int(known, "userId"));
    struct Case {
        std::string members;  // besides the token
        int number;           // expected "errorNumber", 0 for success
        std::string message;
    };
    // Null and "" count as not given (9600), while a 0 does count as given and merely finds nobody
    // (9604). Text must be a plain integer, so "12.0" and " 12" are refused. A positive number
    // wins over the identifier, even beside "nobody"; with 0 or -3 the identifier "u1" decides.
    const std::vector<Case> cases = {
        {"", 9600, "\"userId\" or \"clientUserIdStr\" is required argument."},
        {R"("userId": null, "clientUserIdStr": "")", 9600,
         "\"userId\" or \"clientUserIdStr\" is required argument."},
        {R"("userId": true)", 9602, "Invalid argument"},
        {R"("userId": "12.0")", 9602, "Invalid argument"},
        {R"("userId": " 12")", 9602, "Invalid argument"},
        {R"("userId": 12345)", 9604, "Result not found"},
        {R"("clientUserIdStr": "nobody")", 9604, "Result not found"},
        {R"("userId": 0)", 9604, "Result not found"},
        {"\"userId\": \"" + id + "\"", 0, ""},
        {"\"userId\": " + id + ", \"clientUserIdStr\": \"nobody\"", 0, ""},
        {R"("userId": 0, "clientUserIdStr": "u1")", 0, ""},
        {R"("userId": -3, "clientUserIdStr": "u1", "orbIdHash": "ignored")", 0, ""},
    };
    // Refusals also travel with HTTP status 200, so the outcome is read from the body. Int and
    // Text give 0 and "" for absent members, which is what the success cases expect.
    for (const Case& c : cases) {
        auto reply = sim.Post("/getZOLUserSrv", c.members);
        EXPECT_EQ(reply.status, 200) << c.members;
        auto body = UserSimulator::Body(reply);
        EXPECT_EQ(Int(body, "errorNumber"), c.number) << c.members;
        EXPECT_EQ(Text(body, "errorMessage"), c.message) << c.members;
        if (c.number == 0) {
            ASSERT_TRUE(body.contains("user")) << reply.body;
            EXPECT_EQ(Int(body.find("user")->as_object(), "userId"), Int(known, "userId"));
        }
    }
    // PostText is used because Post would put the token in front: here the broken JSON must be
    // answered first, and a body without any token gives 9601.
    EXPECT_EQ(sim.PostText("/getZOLUserSrv", "{\"userId\": [}").body, "\"MALFORMED_REQUEST_BODY\"");
    EXPECT_EQ(Int(UserSimulator::Body(sim.PostText("/getZOLUserSrv", "{}")), "errorNumber"), 9601);
}

TEST(GetUserTest, AnswerKeepsManagedAccountButNoJournalFields) {
    UserSimulator sim;
    sim.Register("u1", R"("managedBraskIDStr": "brask", "email": "e@x.org")");
    auto reply = sim.Post("/getZOLUserSrv", R"("clientUserIdStr": "u1")");
    EXPECT_TRUE(
        InKeyOrder(reply.body, {"status", "user", "userId", "email", "status", "inviteUrl",
                                "inviteCode", "clientUserIdStr", "orbIdHash", "managedBraskIDStr"}))
        << reply.body;
    auto user = UserSimulator::Body(reply).find("user")->as_object();
    EXPECT_EQ(Text(user, "managedBraskIDStr"), "brask");
    for (const char* hidden : {"licenses", "mod_timestamp", "mod_id"})
        EXPECT_FALSE(user.contains(hidden)) << hidden;
}

// Retiring changes the status of the stored user but does not remove it, so a lookup by the same
// identifier must still succeed.
TEST(GetUserTest, RetiredUserIsFound) {
    UserSimulator sim;
    sim.Register("u1");
    sim.Post("/retireZOLUserSrv", R"("clientUserIdStr": "u1")");
    auto user = UserSimulator::Body(sim.Post("/getZOLUserSrv", R"("clientUserIdStr": "u1")"));
    EXPECT_EQ(Text(user.find("user")->as_object(), "status"), "Retired");
}

}  // namespace
}  // namespace kelvox::test
