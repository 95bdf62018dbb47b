// "/retireZOLUserSrv" and "/editZOLUserSrv" against the real binary: the
// shared checks in their order, retirement, the managed-account rules of
// editing, and parallel edits of one user.
#include <thread>

#include "e2e/users_fixture.h"
#include "simulator/common/base64.h"

namespace kelvox::test {
namespace {

// One request that must be refused, with the error it has to report.
struct Case {
    std::string members;  // besides the token
    int number;           // expected "errorNumber"
    std::string message;
};

// Sends each case with a valid token and expects a refusal. Such refusals come with HTTP 200, so
// the error number and message are what tell them from success, and "user" must be absent. Since
// state is not reset between cases, this suits only requests that change nothing.
void ExpectErrors(UserSimulator& s, std::string_view path, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto reply = s.Post(path, c.members);
        EXPECT_EQ(reply.status, 200) << path << " " << c.members;
        auto body = UserSimulator::Body(reply);
        EXPECT_EQ(Int(body, "errorNumber"), c.number) << path << " " << c.members;
        EXPECT_EQ(Text(body, "errorMessage"), c.message) << path << " " << c.members;
        EXPECT_FALSE(body.contains("user")) << reply.body;
    }
}

const std::string kRequired = "\"userId\" or \"clientUserIdStr\" is required argument.";

// Both paths must give the same answers up to and including the user lookup, so the same bodies
// are sent to each. No user is registered, which makes "Registered user not found" the last answer
// that can be reached.
TEST(RetireEditTest, SharedChecksRunInOrder) {
    UserSimulator s;
    for (const char* path : {"/retireZOLUserSrv", "/editZOLUserSrv"}) {
        // The closing brace is missing, so this is not valid JSON; the next body is valid but has
        // a member of the wrong type. Both end in the same reply.
        EXPECT_EQ(s.PostText(path, "{\"userId\": {}").body, "\"MALFORMED_REQUEST_BODY\"") << path;
        EXPECT_EQ(s.PostText(path, R"({"clientUserIdStr": 3})").body, "\"MALFORMED_REQUEST_BODY\"")
            << path;
        // An empty token is treated like a missing one and gives 9601. User 1 does not exist
        // either, so this also shows that the token is checked before the lookup.
        EXPECT_EQ(Int(UserSimulator::Body(s.PostText(path, R"({"sToken": "", "userId": 1})")),
                      "errorNumber"),
                  9601)
            << path;
        // Each case carries an e-mail so that editing has something to change and cannot fail for
        // that reason. A userId of the wrong kind (false, "7x") is an invalid argument, while 0 is
        // a proper number that matches no user: it gives 9609 and is not taken for a missing
        // argument.
        ExpectErrors(s, path,
                     {
                         {R"("email": "x@y.z")", 9600, kRequired},
                         {R"("userId": false, "email": "x@y.z")", 9602, "Invalid argument"},
                         {R"("userId": "7x", "email": "x@y.z")", 9602, "Invalid argument"},
                         {R"("userId": 99, "email": "x@y.z")", 9609, "Registered user not found"},
                         {R"("clientUserIdStr": "nobody", "email": "x@y.z")", 9609,
                          "Registered user not found"},
                         {R"("userId": 0, "email": "x@y.z")", 9609, "Registered user not found"},
                     });
    }
}

TEST(RetireUserTest, RetiresOnceAndKeepsTheHash) {
    UserSimulator s;
    auto user = s.Register("u1", R"("managedBraskIDStr": "brask")");
    const std::string id = std::to_string(Int(user, "userId"));
    auto reply = s.Post("/retireZOLUserSrv", "\"userId\": \"" + id + "\"");
    EXPECT_TRUE(InKeyOrder(reply.body, {"status", "user", "userId", "status", "orbIdHash"}))
        << reply.body;
    auto retired = UserSimulator::Body(reply).find("user")->as_object();
    EXPECT_EQ(Text(retired, "status"), "Retired");
    EXPECT_EQ(Text(retired, "orbIdHash"), sim::Base64Encode("brask"));
    EXPECT_FALSE(retired.contains("managedBraskIDStr"));
    EXPECT_FALSE(retired.contains("mod_id"));

    ExpectErrors(s, "/retireZOLUserSrv",
                 {{"\"userId\": " + id, 9618, "The user has already been retired."},
                  {R"("clientUserIdStr": "u1")", 9618, "The user has already been retired."}});
    auto stored = UserSimulator::Body(s.Post("/getZOLUserSrv", "\"userId\": " + id));
    EXPECT_EQ(Text(stored.find("user")->as_object(), "managedBraskIDStr"), "brask");

    // Registered again, the name is a new user's: lookups by the name find
    // that user, not its retired namesake.
    auto again = s.Register("u1");
    ASSERT_NE(Int(again, "userId"), Int(user, "userId"));
    auto found = UserSimulator::Body(s.Post("/getZOLUserSrv", R"("clientUserIdStr": "u1")"));
    EXPECT_EQ(Int(found.find("user")->as_object(), "userId"), Int(again, "userId"));
    auto retired_again =
        UserSimulator::Body(s.Post("/retireZOLUserSrv", R"("clientUserIdStr": "u1")"));
    EXPECT_EQ(Int(retired_again, "status"), 0);
}

// Empty strings count as members that were not sent, so the second case has nothing to change
// either. The last case also has no change but names an unknown user, and its 9609 proves that the
// lookup comes first.
TEST(EditUserTest, NothingToChangeComesAfterTheLookup) {
    UserSimulator s;
    s.Register("u1");
    ExpectErrors(s, "/editZOLUserSrv",
                 {{R"("clientUserIdStr": "u1")", 9602, "Nothing to change"},
                  {R"("clientUserIdStr": "u1", "email": "", "managedBraskIDStr": "")", 9602,
                   "Nothing to change"},
                  {R"("clientUserIdStr": "u2")", 9609, "Registered user not found"}});
}

TEST(EditUserTest, EmailOnlyChangesTheEmail) {
    UserSimulator s;
    auto before = s.Register("u1", R"("email": "old@x.org")");
    auto reply = UserSimulator::Body(
        s.Post("/editZOLUserSrv", R"("clientUserIdStr": "u1", "email": "new@x.org")"));
    ASSERT_EQ(Int(reply, "status"), 0);
    auto after = reply.find("user")->as_object();
    EXPECT_EQ(Text(after, "email"), "new@x.org");
    // The earlier user is patched with the one expected change and then compared whole, so an edit
    // that touched any other returned member would fail the test.
    before.set("email", json::Value("new@x.org"));
    EXPECT_EQ(after, before);
}

TEST(EditUserTest, ManagedAccountRules) {
    UserSimulator s;
    auto user = s.Register("u1");
    const std::string id = std::to_string(Int(user, "userId"));
    auto associated = UserSimulator::Body(
        s.Post("/editZOLUserSrv", "\"userId\": " + id + R"(, "managedBraskIDStr": "b1")"));
    ASSERT_EQ(Int(associated, "status"), 0);
    auto u = associated.find("user")->as_object();
    EXPECT_EQ(Text(u, "status"), "Associated");
    EXPECT_EQ(Text(u, "orbIdHash"), sim::Base64Encode("b1"));
    EXPECT_FALSE(u.contains("managedBraskIDStr"));

    const std::string braskAgain = "Brask ID already associated to registered user.";
    ExpectErrors(s, "/editZOLUserSrv",
                 {{"\"userId\": " + id + R"(, "managedBraskIDStr": "b1", "email": "z@z.z")", 9641,
                   braskAgain}});
    auto stored = UserSimulator::Body(s.Post("/getZOLUserSrv", "\"userId\": " + id));
    EXPECT_FALSE(stored.find("user")->as_object().contains("email")) << "nothing was stored";

    // An associated user with a stored managed account takes an e-mail change.
    auto email = UserSimulator::Body(
        s.Post("/editZOLUserSrv", "\"userId\": " + id + R"(, "email": "e@x.org")"));
    EXPECT_EQ(Int(email, "status"), 0);
    EXPECT_EQ(Text(email.find("user")->as_object(), "email"), "e@x.org");

    // A new managed account moves the association.
    auto moved = UserSimulator::Body(
        s.Post("/editZOLUserSrv", "\"userId\": " + id + R"(, "managedBraskIDStr": "b2")"));
    EXPECT_EQ(Text(moved.find("user")->as_object(), "orbIdHash"), sim::Base64Encode("b2"));
}

TEST(EditUserTest, RetiredUsersAreEditedAndLiveOnesPreferred) {
    UserSimulator s;
    auto old = s.Register("u1", R"("managedBraskIDStr": "b")");
    s.Post("/retireZOLUserSrv", R"("clientUserIdStr": "u1")");
    // The only user of the identifier is edited whatever its status.
    auto only = UserSimulator::Body(
        s.Post("/editZOLUserSrv", R"("clientUserIdStr": "u1", "email": "r@x.org")"));
    EXPECT_EQ(Int(only.find("user")->as_object(), "userId"), Int(old, "userId"));
    EXPECT_EQ(Text(only.find("user")->as_object(), "status"), "Retired");

    auto fresh = s.Register("u1");
    ASSERT_NE(Int(fresh, "userId"), Int(old, "userId"));
    auto live = UserSimulator::Body(
        s.Post("/editZOLUserSrv", R"("clientUserIdStr": "u1", "email": "l@x.org")"));
    EXPECT_EQ(Int(live.find("user")->as_object(), "userId"), Int(fresh, "userId"));

    auto revived = UserSimulator::Body(s.Post(
        "/editZOLUserSrv",
        "\"userId\": " + std::to_string(Int(old, "userId")) + R"(, "managedBraskIDStr": "c")"));
    EXPECT_EQ(Text(revived.find("user")->as_object(), "status"), "Associated");
}

TEST(RegisterUserTest, ParallelRegistrationsOfOneIdentifierMakeOneUser) {
    UserSimulator s;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock. The values are read only after all threads are joined.
    std::vector<std::int64_t> ids(12);
    // t is captured by value because the loop goes on changing it while the threads run.
    for (std::size_t t = 0; t < ids.size(); ++t)
        threads.emplace_back([&, t] { ids[t] = Int(s.Register("same"), "userId"); });
    for (auto& thread : threads) thread.join();
    for (std::int64_t id : ids) EXPECT_EQ(id, ids.front());
    // Equal numbers in the answers would not reveal an extra user left in the store, so the dump
    // is counted as well.
    auto dump = json::Parse(s.PostText("/internal/dump_users", "").body);
    ASSERT_TRUE(dump && dump->is_array());
    EXPECT_EQ(dump->as_array().size(), 1u);
}

TEST(EditUserTest, ParallelEditsOfOneUserLoseNoChange) {
    UserSimulator s;
    const std::string id = std::to_string(Int(s.Register("u1"), "userId"));
    // Half the requests change the e-mail, half the managed account; whatever
    // order they run in, the user ends with an e-mail and an association.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::string change = t % 2 ? "\"email\": \"e" + std::to_string(t) + "@x.org\""
                                       : "\"managedBraskIDStr\": \"m" + std::to_string(t) + "\"";
            EXPECT_EQ(Int(UserSimulator::Body(
                              s.Post("/editZOLUserSrv", "\"userId\": " + id + ", " + change)),
                          "status"),
                      0);
        });
    for (auto& thread : threads) thread.join();
    auto user = UserSimulator::Body(s.Post("/getZOLUserSrv", "\"userId\": " + id))
                    .find("user")
                    ->as_object();
    EXPECT_FALSE(Text(user, "email").empty());
    EXPECT_EQ(Text(user, "status"), "Associated");
    EXPECT_EQ(Text(user, "orbIdHash"), sim::Base64Encode(Text(user, "managedBraskIDStr")));
}

}  // namespace
}  // namespace kelvox::test
