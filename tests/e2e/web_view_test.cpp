// The web view's routes against the real binary: the page and its files
// (and -ui=false), the read endpoints under /ui/api/ (the log from a cursor
// with filters, its stream, users, licenses, assets, the configuration in
// force, schedules), and the log command's filters and cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/account_fixture.h"
#include "e2e/process.h"
#include "json/json.h"

namespace kelvox::test {
namespace {

constexpr const char* kHostile = "<img src=x onerror=alert(1)>";

// The reply of a read endpoint as a JSON object.
json::Object Read(AccountSimulator& sim, const std::string& target) {
    auto reply = sim.PostText(target, "");
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json") << target;
    return UserSimulator::Body(reply);
}

const json::Array& Member(const json::Object& object, std::string_view key) {
    static const json::Array none;
    const json::Value* value = object.find(key);
    return value && value->is_array() ? value->as_array() : none;
}

std::vector<std::int64_t> Ids(const json::Object& page) {
    std::vector<std::int64_t> ids;
    for (const json::Value& entry : Member(page, "entries"))
        ids.push_back(Int(entry.as_object(), "id"));
    return ids;
}

std::vector<std::string> Types(const json::Object& page) {
    std::vector<std::string> types;
    for (const json::Value& entry : Member(page, "entries"))
        types.push_back(Text(entry.as_object(), "type"));
    return types;
}

// Waits until the stored log, read through the view, has its entry numbered
// `id` (an entry is stored once its reply is out).
void WaitForEntry(AccountSimulator& sim, std::int64_t id) {
    ASSERT_TRUE(
        WaitUntil([&] { return Int(Read(sim, "/ui/api/events?limit=1"), "newest") >= id; }));
}

TEST(WebViewTest, ThePageIsServedAndNothingUnderUiIsLogged) {
    AccountSimulator sim;
    for (const char* path : {"/ui", "/ui/", "/ui/index.html"}) {
        auto page = sim.PostText(path, "");
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page.headers.get("Content-Security-Policy").find("script-src 'self'"),
                  std::string::npos);
        EXPECT_NE(page.body.find("/ui/app.js"), std::string::npos);
    }
    EXPECT_EQ(sim.PostText("/ui/app.js", "").headers.get("Content-Type"),
              "text/javascript; charset=utf-8");
    EXPECT_EQ(sim.PostText("/ui/app.css", "").headers.get("Content-Type"),
              "text/css; charset=utf-8");
    auto reference = sim.PostText("/ui/api/reference", "");
    EXPECT_EQ(reference.status, 200);
    EXPECT_EQ(reference.headers.get("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_NE(reference.body.find("/registerZOLUserSrv"), std::string::npos);
    auto unknown = sim.PostText("/ui/nothing.js", "");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "UNKNOWN REQUEST\n");
    sim.Register("someone");
    ASSERT_EQ(sim.WaitForEntries("registerZOLUserSrv", 1), 1);
    const auto log = Read(sim, "/ui/api/events?limit=1000");
    for (const json::Value& entry : Member(log, "entries"))
        EXPECT_FALSE(json::Write(entry).find("\"/ui") != std::string::npos) << json::Write(entry);
}

TEST(WebViewTest, WithoutTheViewUiIsAnUnknownPath) {
    AccountSimulator sim({}, {"-ui=false"});
    for (const char* path : {"/ui", "/ui/app.js", "/ui/api/events"}) {
        auto reply = sim.PostText(path, "");
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body, "UNKNOWN REQUEST\n") << path;
    }
}

// Entries 1 Configuration, 2 Token (the fixture's), then three exchanges.
// An exchange is logged after its reply: each is awaited before the next,
// so that they are numbered in the order sent.
class WebViewLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.Register("alpha");
        WaitForEntry(sim_, 3);
        sim_.Register(kHostile);
        WaitForEntry(sim_, 4);
        sim_.PostText("/getZOLUserSrv", R"({"sToken": "wrong"})");
        WaitForEntry(sim_, 5);
    }
    AccountSimulator sim_;
};

TEST_F(WebViewLogTest, PagesGoBackFromTheNewestAndOnFromACursor) {
    auto newest = Read(sim_, "/ui/api/events?limit=2");
    EXPECT_EQ(Ids(newest), (std::vector<std::int64_t>{5, 4}));
    EXPECT_EQ(Int(newest, "cursor"), 4);
    EXPECT_TRUE(newest.find("more")->as_bool());
    auto older = Read(sim_, "/ui/api/events?limit=10&before=4");
    EXPECT_EQ(Ids(older), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_FALSE(older.find("more")->as_bool());
    auto after = Read(sim_, "/ui/api/events?limit=2&after=1");
    EXPECT_EQ(Ids(after), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(Int(after, "cursor"), 3);
    EXPECT_EQ(Ids(Read(sim_, "/ui/api/events?after=3")), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(Ids(Read(sim_, "/ui/api/events?after=5")), std::vector<std::int64_t>{});
}

TEST_F(WebViewLogTest, FiltersSelectByTypeRouteStatusAndText) {
    struct Case {
        std::string query;
        std::vector<std::int64_t> ids;  // newest first
    };
    const Case cases[] = {
        {"type=registerZOLUserSrv", {4, 3}},
        {"type=Token", {2}},
        {"route=/getZOLUserSrv", {5}},
        {"route=registerZOLUserSrv", {4, 3}},
        {"status=200", {5, 4, 3}},
        {"status=503", {}},
        {"text=alpha", {3}},
        {"text=%3Cimg%20src%3Dx", {4}},
        {"type=registerZOLUserSrv&text=alpha", {3}},
        {"text=Invalid%20authentication", {5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ids(Read(sim_, "/ui/api/events?" + c.query)), c.ids) << c.query;
        std::vector<std::int64_t> ascending(c.ids.rbegin(), c.ids.rend());
        EXPECT_EQ(Ids(Read(sim_, "/ui/api/events?after=0&" + c.query)), ascending) << c.query;
    }
}

TEST_F(WebViewLogTest, TheStreamResumesAfterTheLastEventId) {
    auto first = sim_.PostText("/ui/api/stream?after=3", "");
    EXPECT_EQ(first.headers.get("Content-Type"), "text/event-stream");
    EXPECT_TRUE(first.body.starts_with("retry: 500\n\n")) << first.body;
    EXPECT_NE(first.body.find("id: 4\ndata: {\"id\":4,"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find("id: 5\ndata: {\"id\":5,"), std::string::npos) << first.body;
    EXPECT_EQ(first.body.find("id: 3\n"), std::string::npos) << first.body;

    http::ClientRequest again;
    again.method = "GET";
    again.url = sim_.Url("/ui/api/stream?after=0");
    again.headers.set("Last-Event-ID", "4");
    auto resumed = http::Fetch(again);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->body.find("id: 4\n"), std::string::npos) << resumed->body;
    EXPECT_NE(resumed->body.find("id: 5\n"), std::string::npos) << resumed->body;

    // Filtered out entries move the cursor all the same, with nothing sent.
    auto filtered = sim_.PostText("/ui/api/stream?after=3&type=Token", "");
    EXPECT_EQ(filtered.body, "retry: 500\n\nid: 5\n\n");
    auto idle = sim_.PostText("/ui/api/stream?after=5", "");
    EXPECT_EQ(idle.body, "retry: 500\n\n");
    // A cursor from another log (a simulator started again) asks for a reload.
    auto foreign = sim_.PostText("/ui/api/stream?after=900", "");
    EXPECT_EQ(foreign.body, "retry: 500\n\nevent: reset\ndata: \n\n");
}

// One reply looks at the 200 newest numbers after its cursor at most and
// says how many it passed over.
TEST_F(WebViewLogTest, TheStreamPassesOverWhatItCannotFollow) {
    for (int i = 0; i < 205; ++i) sim_.PostText("/getZOLUserSrv", R"({"sToken": "wrong"})");
    WaitForEntry(sim_, 210);
    auto reply = sim_.PostText("/ui/api/stream?after=5", "");
    EXPECT_TRUE(reply.body.starts_with("retry: 500\n\nevent: skipped\ndata: 5\n\nid: 11\n"))
        << reply.body.substr(0, 200);
    EXPECT_NE(reply.body.find("id: 210\ndata: {\"id\":210,"), std::string::npos);
    EXPECT_EQ(reply.body.find("id: 10\n"), std::string::npos);
}

TEST_F(WebViewLogTest, TheLogCommandSelectsFromACursor) {
    auto run = [&](std::vector<std::string> options) {
        std::vector<std::string> args{"-port", std::to_string(sim_.port())};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("log");
        auto result = RunProcess(KELVOX_BINARY, args);
        EXPECT_EQ(result.status, 0) << result.err;
        auto value = json::Parse(result.out);
        EXPECT_TRUE(value && value->is_object()) << result.out;
        return value && value->is_object() ? value->as_object() : json::Object();
    };
    auto registrations = run({"-type", "registerZOLUserSrv"});
    EXPECT_EQ(Ids(registrations), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(Int(registrations, "cursor"), 5);
    EXPECT_EQ(Types(run({"-after", "3"})),
              (std::vector<std::string>{"registerZOLUserSrv", "getZOLUserSrv"}));
    EXPECT_EQ(Ids(run({"-text", kHostile})), std::vector<std::int64_t>{4});
    EXPECT_EQ(Ids(run({"-route", "/getZOLUserSrv", "-status", "200"})),
              std::vector<std::int64_t>{5});
    EXPECT_EQ(Ids(run({"-after", "5"})), std::vector<std::int64_t>{});
}

TEST(WebViewStateTest, UsersLicensesAndAssetsAsClientsMadeThem) {
    AccountSimulator sim;
    sim.Register("kept-1");
    sim.Register("kept-2");
    sim.Register("gone");
    EXPECT_EQ(
        Int(UserSimulator::Body(sim.Post("/retireZOLUserSrv", R"("clientUserIdStr": "gone")")),
            "status"),
        0);
    ASSERT_EQ(sim.Admin("/internal/add_licenses", AddBody(kAppId, 3)).status, 200);
    ASSERT_EQ(sim.Admin("/internal/add_licenses", AddBody(kEbookId, 2)).status, 200);
    auto license = sim.LicensesOf(kAppId).front();
    auto associated = sim.Post("/associateZOLLicenseSrv",
                               "\"licenseId\": " + std::to_string(Int(license, "licenseId")) +
                                   ", \"clientUserIdStr\": \"kept-1\"");
    EXPECT_EQ(Int(UserSimulator::Body(associated), "status"), 0);

    auto users = Read(sim, "/ui/api/users");
    EXPECT_EQ(Int(users, "total"), 2);
    EXPECT_EQ(Int(users, "retired"), 1);
    auto retired = Read(sim, "/ui/api/users?retired=1");
    ASSERT_EQ(Member(retired, "users").size(), 1u);
    EXPECT_EQ(Text(Member(retired, "users")[0].as_object(), "clientUserIdStr"), "gone");
    EXPECT_EQ(Member(Read(sim, "/ui/api/users?search=kept-2"), "users").size(), 1u);
    EXPECT_EQ(Member(Read(sim, "/ui/api/users?limit=1&offset=1"), "users").size(), 1u);

    struct Case {
        std::string query;
        std::int64_t total;
    };
    const Case cases[] = {
        {"", 5},
        {"?adamId=" + std::to_string(kAppId), 3},
        {"?holding=assigned", 1},
        {"?holding=free", 4},
        {"?adamId=" + std::to_string(kEbookId) + "&holding=free", 2},
    };
    for (const Case& c : cases) {
        auto page = Read(sim, "/ui/api/licenses" + c.query);
        EXPECT_EQ(Int(page, "total"), c.total) << c.query;
        EXPECT_EQ(static_cast<std::int64_t>(Member(page, "licenses").size()), c.total) << c.query;
    }
    EXPECT_EQ(Member(Read(sim, "/ui/api/licenses?limit=2&offset=4"), "licenses").size(), 1u);

    const auto assets = Read(sim, "/ui/api/assets");
    ASSERT_EQ(Member(assets, "assets").size(), 2u);
    for (const json::Value& asset : Member(assets, "assets")) {
        const auto& row = asset.as_object();
        const bool app = Text(row, "adamIdStr") == std::to_string(kAppId);
        EXPECT_EQ(Int(row, "assignedCount"), app ? 1 : 0);
        EXPECT_EQ(Int(row, "availableCount"), app ? 2 : 2);
        EXPECT_EQ(Int(row, "totalCount"), app ? 3 : 2);
    }
}

TEST(WebViewStateTest, TheConfigurationInForceAndSchedules) {
    AccountSimulator sim;
    sim.Configure(R"({"getZOLUserSrv_responses": [
            {"response": "service_unavailable", "count": 2, "retry_after": "600"}],
        "license_insertions": [{"initial_delay_in_seconds": 3600, "interval_in_seconds": 60,
            "max_event_count": 4, "licenses_per_event": 1, "license": {"adamId": 1180462513}}]})");
    EXPECT_EQ(sim.Post("/getZOLUserSrv").status, 503);
    auto config = Read(sim, "/ui/api/config");
    const json::Value* token = config.find("token");
    ASSERT_TRUE(token && token->is_object());
    EXPECT_EQ(Text(token->as_object(), "sToken"), sim.token());
    EXPECT_FALSE(Text(token->as_object(), "expDate").empty());
    ASSERT_EQ(Member(config, "windows").size(), 1u);
    EXPECT_EQ(Text(Member(config, "windows")[0].as_object(), "route"), "/getZOLUserSrv");
    ASSERT_EQ(Member(config, "scripted").size(), 1u);
    const auto& rules = Member(Member(config, "scripted")[0].as_object(), "rules");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(Int(rules[0].as_object(), "count"), 1);

    const auto state = Read(sim, "/ui/api/schedules");
    const auto& schedules = Member(state, "schedules");
    ASSERT_EQ(schedules.size(), 1u);
    const auto& schedule = schedules[0].as_object();
    EXPECT_EQ(Text(schedule, "kind"), "license_insertions");
    EXPECT_EQ(Int(schedule, "eventsDone"), 0);
    EXPECT_EQ(Int(schedule, "maxEvents"), 4);
    EXPECT_TRUE(schedule.find("running")->as_bool());
    EXPECT_FALSE(Text(schedule, "nextEvent").empty());

    sim.Advance("+3660s");
    ASSERT_GE(sim.WaitForEntries("Insert licenses with adamId", 1), 1);
    ASSERT_TRUE(WaitUntil([&] {
        auto now = Member(Read(sim, "/ui/api/schedules"), "schedules");  // a copy
        return !now.empty() && Int(now[0].as_object(), "eventsDone") >= 1;
    }));
}

}  // namespace
}  // namespace kelvox::test
