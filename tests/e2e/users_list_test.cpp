// "/getZOLUsersSrv" against the real binary: argument and token checks in
// their order, page counting over 601 users, batch and since-modified
// tokens, include-retired and the override index.
#include <ctime>
#include <set>

#include "e2e/users_fixture.h"
#include "simulator/api/paging_token.h"

namespace kelvox::test {
namespace {

using sim::kAnyProcessId;

// Expects HTTP 200 even when the listing is refused, so callers tell success from failure by the
// members of the returned body.
json::Object List(UserSimulator& s, std::string_view members = "") {
    auto reply = s.Post("/getZOLUsersSrv", members);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return UserSimulator::Body(reply);
}

// A listing without users leaves "users" out altogether, so an absent member counts as zero.
std::size_t UserCount(const json::Object& body) {
    const json::Value* users = body.find("users");
    return users ? users->as_array().size() : 0;
}

// The text is inserted without escaping, so it must hold no quotes or backslashes.
std::string Member(std::string_view key, const std::string& text) {
    return "\"" + std::string(key) + "\": \"" + text + "\"";
}

TEST(ListUsersTest, EmptyStore) {
    UserSimulator s;
    auto reply = s.Post("/getZOLUsersSrv");
    EXPECT_TRUE(
        InKeyOrder(reply.body, {"status", "sinceModifiedToken", "batchCount", "totalBatchCount"}))
        << reply.body;
    auto body = UserSimulator::Body(reply);
    EXPECT_EQ(Int(body, "status"), 0);
    EXPECT_FALSE(body.contains("users"));
    EXPECT_FALSE(body.contains("totalCount"));
    EXPECT_FALSE(body.contains("batchToken"));
    EXPECT_EQ(Int(body, "batchCount"), 0);
    EXPECT_EQ(Int(body, "totalBatchCount"), 0);
    auto smt = sim::decodeUserSMTToken(Text(body, "sinceModifiedToken"));
    ASSERT_TRUE(smt);
    EXPECT_EQ(smt->pid, s.pid());
    EXPECT_EQ(smt->ir, 1);
    EXPECT_NEAR(smt->timestamp, std::time(nullptr), 5);
}

TEST(ListUsersTest, ChecksRunInOrder) {
    UserSimulator s;
    const std::string foreign_batch =
        sim::encodeUserBatchToken({600, 0, 1476000000, 1000, 2, 1, 1, s.pid() + 1});
    const std::string foreign_smt = sim::encodeUserSMTToken({1476000000, 1, s.pid() + 1});
    struct Case {
        std::string members;
        int number;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"("includeRetired": true)", 9602, "Invalid argument"},
        {R"("includeRetired": "yes", "overrideIndex": 1)", 9602, "Invalid argument"},
        {R"("overrideIndex": "one")", 9602, "Invalid argument"},
        {R"("overrideIndex": [1], "batchToken": "!!!")", 9602, "Invalid argument"},
        {R"("batchToken": "not base64!")", 9608, "Empty response from Dovecrest service"},
        {Member("batchToken", foreign_batch), 9608, "Empty response from Dovecrest service"},
        {Member("sinceModifiedToken", foreign_smt), 9608, "Empty response from Dovecrest service"},
        {Member("sinceModifiedToken", "%%%"), 9608, "Empty response from Dovecrest service"},
        {R"("overrideIndex": 1, "sinceModifiedToken": "!")", 9608,
         "Empty response from Dovecrest service"},
        {R"("overrideIndex": 1)", 9603, "Internal Error"},
        {R"("overrideIndex": 0)", 9603, "Internal Error"},
    };
    for (const Case& c : cases) {
        auto reply = s.Post("/getZOLUsersSrv", c.members);
        auto body = UserSimulator::Body(reply);
        EXPECT_EQ(Int(body, "errorNumber"), c.number) << c.members;
        EXPECT_EQ(Text(body, "errorMessage"), c.message) << c.members;
        EXPECT_TRUE(InKeyOrder(
            reply.body, {"status", "errorMessage", "errorNumber", "batchCount", "totalBatchCount"}))
            << reply.body;
    }
    EXPECT_EQ(s.PostText("/getZOLUsersSrv", R"({"batchToken": 5})").body,
              "\"MALFORMED_REQUEST_BODY\"");
    EXPECT_EQ(Int(UserSimulator::Body(s.PostText("/getZOLUsersSrv", R"({"sToken": " "})")),
                  "errorNumber"),
              9622);
}

TEST(ListUsersTest, WildcardProcessIdIsAccepted) {
    UserSimulator s;
    s.Register("a");
    // Dated a minute back so that the user registered just now counts as changed since then.
    auto smt = sim::encodeUserSMTToken({std::time(nullptr) - 60, 1, kAnyProcessId});
    auto body = List(s, Member("sinceModifiedToken", smt));
    EXPECT_EQ(Int(body, "status"), 0);
    EXPECT_EQ(UserCount(body), 1u);
    // The wildcard is accepted on the way in but not handed on: the new token names the running
    // process.
    EXPECT_EQ(sim::decodeUserSMTToken(Text(body, "sinceModifiedToken"))->pid, s.pid());
}

TEST(ListUsersTest, IncludeRetiredChoice) {
    UserSimulator s;
    s.Register("a");
    s.Register("b");
    s.Post("/retireZOLUserSrv", R"("clientUserIdStr": "b")");
    // Leaving the choice out and sending 1 both list the retired user; 0 drops it, as a number or
    // as text.
    EXPECT_EQ(UserCount(List(s)), 2u);
    EXPECT_EQ(UserCount(List(s, R"("includeRetired": 1)")), 2u);
    EXPECT_EQ(UserCount(List(s, R"("includeRetired": "0")")), 1u);
    auto active = List(s, R"("includeRetired": 0)");
    ASSERT_EQ(UserCount(active), 1u);
    const auto& user = active.find("users")->as_array()[0].as_object();
    EXPECT_EQ(Text(user, "clientUserIdStr"), "a");
    EXPECT_EQ(sim::decodeUserSMTToken(Text(active, "sinceModifiedToken"))->ir, 0);
}

TEST(ListUsersTest, ContinuationPromisingMoreUsersStaysWithinTheList) {
    UserSimulator s;
    for (const char* id : {"a", "b", "c"}) s.Register(id);
    auto token =
        sim::encodeUserBatchToken({600, 0, std::time(nullptr), 5000, 9, 1, 1, kAnyProcessId});
    auto body = List(s, Member("batchToken", token));
    EXPECT_EQ(Int(body, "status"), 0);
    EXPECT_EQ(UserCount(body), 0u);
    EXPECT_FALSE(body.contains("batchToken")) << "the listing ends with the users found";
    EXPECT_TRUE(body.contains("sinceModifiedToken"));

    auto first =
        sim::encodeUserBatchToken({1, 0, std::time(nullptr), 5000, 9, 1, 1, kAnyProcessId});
    body = List(s, Member("batchToken", first));
    EXPECT_EQ(UserCount(body), 2u);
    EXPECT_FALSE(body.contains("batchToken"));
    EXPECT_FALSE(body.contains("totalCount"));
    EXPECT_EQ(Int(body, "totalBatchCount"), 0);
}

// 601 users: two pages, an override page, then a since-modified call that
// sees a retirement.
TEST(ListUsersTest, PagesOfSixHundred) {
    UserSimulator s;
    std::set<std::int64_t> registered;
    for (int i = 0; i < 601; ++i)
        registered.insert(Int(s.Register("user" + std::to_string(i)), "userId"));
    ASSERT_EQ(registered.size(), 601u);
    // The since-modified listing below takes users changed in the listing's
    // second or later: the listing starts in a second after every
    // registration, so that only the retirement counts as a change.
    const std::time_t registered_by = std::time(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > registered_by; }));

    auto first = List(s);
    EXPECT_EQ(UserCount(first), 600u);
    EXPECT_EQ(Int(first, "totalCount"), 601);
    EXPECT_EQ(Int(first, "batchCount"), 600);
    EXPECT_EQ(Int(first, "totalBatchCount"), 2);
    EXPECT_FALSE(first.contains("sinceModifiedToken"));
    auto batch = sim::decodeUserBatchToken(Text(first, "batchToken"));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->last_index, 600);
    EXPECT_EQ(batch->total_count, 601);
    EXPECT_EQ(batch->total_batch_count, 2);
    EXPECT_EQ(batch->is_initial, 1);
    EXPECT_EQ(batch->pid, s.pid());
    for (const auto& user : first.find("users")->as_array())
        for (const char* hidden : {"managedBraskIDStr", "mod_id", "mod_timestamp", "licenses"})
            EXPECT_FALSE(user.as_object().contains(hidden));

    auto second = List(s, Member("batchToken", Text(first, "batchToken")));
    EXPECT_EQ(UserCount(second), 1u);
    EXPECT_EQ(Int(second, "batchCount"), 1);
    EXPECT_EQ(Int(second, "totalBatchCount"), 0);
    EXPECT_FALSE(second.contains("totalCount"));
    EXPECT_FALSE(second.contains("batchToken"));
    auto smt = sim::decodeUserSMTToken(Text(second, "sinceModifiedToken"));
    ASSERT_TRUE(smt);
    EXPECT_EQ(smt->timestamp, batch->end_ts);

    std::set<std::int64_t> listed;
    for (const auto* page : {&first, &second})
        for (const auto& user : page->find("users")->as_array())
            listed.insert(Int(user.as_object(), "userId"));
    EXPECT_EQ(listed, registered);

    auto override_page =
        List(s, Member("batchToken", Text(first, "batchToken")) + R"(, "overrideIndex": 1)");
    ASSERT_EQ(UserCount(override_page), 1u);
    EXPECT_EQ(Int(override_page.find("users")->as_array()[0].as_object(), "userId"),
              Int(second.find("users")->as_array()[0].as_object(), "userId"));
    auto beyond =
        List(s, Member("batchToken", Text(first, "batchToken")) + R"(, "overrideIndex": 2)");
    EXPECT_EQ(UserCount(beyond), 0u);
    EXPECT_EQ(
        Int(List(s, Member("batchToken", Text(first, "batchToken")) + R"(, "overrideIndex": 3)"),
            "errorNumber"),
        9603);

    s.Post("/retireZOLUserSrv", R"("clientUserIdStr": "user7")");
    auto changed = List(s, Member("sinceModifiedToken", Text(second, "sinceModifiedToken")));
    EXPECT_EQ(Int(changed, "status"), 0);
    EXPECT_FALSE(changed.contains("batchToken"));
    bool seen = false;
    for (const auto& user : changed.find("users")->as_array()) {
        const auto& u = user.as_object();
        if (Text(u, "clientUserIdStr") == "user7") seen = Text(u, "status") == "Retired";
    }
    EXPECT_TRUE(seen) << "the since-modified listing shows the retirement";
    // Users registered before the listing's second are not changed since.
    EXPECT_EQ(UserCount(changed), 1u);
}

}  // namespace
}  // namespace kelvox::test
