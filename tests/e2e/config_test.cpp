// Configuration files, the /configure and /internal/get_stoken routes and
// scripted replies, against the real binary.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "e2e/users_fixture.h"
#include "http/client.h"
#include "json/json.h"
#include "simulator/common/integers.h"
#include "simulator/common/request_values.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/token.h"

namespace kelvox::test {
namespace {

using namespace std::chrono_literals;

// The shared simulator, posting bodies as they stand ("{}" by default) and
// reading the token in force afresh on every call.
class Simulator : public UserSimulator {
public:
    using UserSimulator::UserSimulator;
    http::Response Post(std::string_view path, std::string body = "{}") {
        return PostText(path, std::move(body));
    }
    std::string Token() { return FetchToken(); }
};

// The stream is a temporary, so the text is flushed and the file closed before the path is
// returned and a simulator can open it.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
    auto path = dir.path() / name;
    std::ofstream(path) << text;
    return path.string();
}

// The "errorNumber" of a reply body; 0 when it has none.
int ErrorNumber(const http::Response& reply) {
    // A reply that is not a JSON object, such as an empty body, also counts as 0, so an EXPECT_NE
    // against one error number rules out that scripted reply and does not prove success.
    auto value = json::Parse(reply.body);
    if (!value || !value->is_object()) return 0;
    const json::Value* number = value->as_object().find("errorNumber");
    // The value is dereferenced unchecked: an "errorNumber" that is present must be an integer.
    return number ? static_cast<int>(*sim::GetIntValue(*number)) : 0;
}

// Callers keep the returned text in a variable, because the token's expiry is compared with it as
// a string and a second call could give a later time.
std::string FutureExpiry() {
    return sim::FormatTime(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
}

TEST(ConfigurationFilesTest, LaterFilesReplaceSectionsOfEarlierOnes) {
    TempDir dir;
    std::string expiry = FutureExpiry();
    auto a = WriteFile(dir, "a.json",
                       R"({"stoken": {"token": "secret-a", "expDate": ")" + expiry +
                           R"(", "orgName": "Org A"},
        "registerZOLUserSrv_responses": [{"response": "result_not_found", "count": 5}],
        "getZOLUserSrv_responses": [{"response": "invalid_argument", "count": 1}]})");
    auto b = WriteFile(
        dir, "b.json",
        R"({"registerZOLUserSrv_responses": [{"response": "internal_error", "count": 1}]})");
    Simulator sim({a, b});

    auto keys = sim::SToken{sim.Token()}.getKeys();
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (sim::TokenKeys{"secret-a", expiry, "Org A"}));
    EXPECT_EQ(ErrorNumber(sim.Post("/registerZOLUserSrv")), 9603);
    EXPECT_NE(ErrorNumber(sim.Post("/registerZOLUserSrv")), 9604) << "a.json's list is replaced";
    EXPECT_EQ(ErrorNumber(sim.Post("/getZOLUserSrv")), 9602) << "a.json's other list stays";

    // The first event-log entry shows the start configuration.
    std::string out = sim.child().Out();
    auto first = out.find("\"type\": \"Configuration\"");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, out.find("\"type\": \"Token\""));
    EXPECT_NE(out.find("\"response\": \"internal_error\""), std::string::npos);
    EXPECT_NE(out.find("\"orgName\": \"Org A\""), std::string::npos);
}

TEST(ConfigurationFilesTest, UnreadableOrBadFileEndsStartWithStatusOne) {
    TempDir dir;
    auto good = WriteFile(dir, "good.json", "{}");
    auto bad = WriteFile(dir, "bad.json", R"({"getZOLUserSrv_responses": [{"count": "2"}]})");
    auto missing = (dir.path() / "missing.json").string();
    const auto db = PrepareDatabase(dir.path() / "db");
    for (const auto& files :
         {std::vector<std::string>{good, missing}, std::vector<std::string>{bad, good}}) {
        int port = FreeLoopbackPort();
        auto r = RunProcess(KELVOX_BINARY, {"start", "-port", std::to_string(port), "-db",
                                            db.string(), files[0], files[1]});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(
            r.err.find(files == std::vector<std::string>{good, missing} ? "missing.json" : "count"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("\"type\": \"Configuration\""), std::string::npos) << r.out;
    }
}

TEST(ScriptedReplyTest, RulesAnswerInOrderOnOneRoute) {
    TempDir dir;
    auto file = WriteFile(dir, "rules.json", R"({"registerZOLUserSrv_responses": [
        {"response": "login_required", "count": 2},
        {"response": "expected_response", "count": 1},
        {"response": "clientuseridstr_required", "count": 3}]})");
    Simulator sim({file});
    std::string body = R"({"sToken": ")" + sim.Token() + R"(", "clientUserIdStr": "u1"})";
    std::vector<int> numbers;
    for (int i = 0; i < 7; ++i)
        numbers.push_back(ErrorNumber(sim.Post("/registerZOLUserSrv", body)));
    EXPECT_EQ(numbers[0], 9601);
    EXPECT_EQ(numbers[1], 9601);
    EXPECT_NE(numbers[2], 9601) << "the operation itself answers";
    EXPECT_NE(numbers[2], 9600);
    EXPECT_EQ(numbers[3], 9600);
    EXPECT_EQ(numbers[4], 9600);
    EXPECT_EQ(numbers[5], 9600);
    EXPECT_NE(numbers[6], 9600);
}

TEST(ScriptedReplyTest, ReplyNeedsNoTokenAndHasTheDocumentedForm) {
    TempDir dir;
    auto file =
        WriteFile(dir, "rules.json",
                  R"({"getZOLUserSrv_responses": [{"response": "login_required", "count": 1}]})");
    Simulator sim({file});
    auto reply = sim.Post("/getZOLUserSrv", "not even JSON");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              "{\n \"status\": -1,\n \"errorMessage\": \"Login required\",\n"
              " \"errorNumber\": 9601\n}");
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
}

TEST(ScriptedReplyTest, ShortServiceUnavailableWindowAnswers503UntilItCloses) {
    TempDir dir;
    auto file = WriteFile(dir, "rules.json", R"({"getZOLUsersSrv_responses": [
        {"response": "service_unavailable", "count": 1, "retry_after": "2"},
        {"response": "invalid_argument", "count": 1}]})");
    Simulator sim({file});
    // This request uses up the rule's count of 1 and opens the two-second window; the 503 replies
    // in the loop below come from the window.
    auto first = sim.Post("/getZOLUsersSrv");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.headers.get("Retry-After"), "2");
    EXPECT_EQ(first.body, "");

    auto opened = std::chrono::steady_clock::now();
    int in_window = 0;
    http::Response reply;
    // Polls about every 100 ms until a reply other than 503 arrives, and keeps that reply for the
    // checks after the loop.
    while (true) {
        reply = sim.Post("/getZOLUsersSrv");
        if (reply.status != 503) break;
        ++in_window;
        std::string retry_after = reply.headers.get("Retry-After");
        // Retry-After may be a number of seconds or a time text. A number must lie between 0 and
        // the configured 2, since the window is already running.
        if (auto seconds = sim::ParseInt64(retry_after)) {
            EXPECT_GE(*seconds, 0);
            EXPECT_LE(*seconds, 2);
        } else {
            EXPECT_TRUE(sim::ParseTimeString(retry_after)) << retry_after;
        }
        // Ends the test if the window stays open, where the loop would otherwise run forever.
        ASSERT_LT(std::chrono::steady_clock::now() - opened, 20s) << "the window never closed";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(in_window, 0);
    // The reply that ended the loop has already consumed the invalid_argument rule, so it is
    // checked here instead of posting again.
    EXPECT_EQ(ErrorNumber(reply), 9602) << "the list moves on after the window";
    EXPECT_NE(sim.Post("/getZOLUsersSrv").status, 503);
}

TEST(ConfigureRouteTest, ReplacesTheConfigurationAndKeepsTheToken) {
    TempDir dir;
    auto file = WriteFile(dir, "rules.json", R"({
        "registerZOLUserSrv_responses": [{"response": "internal_error", "count": 5}]})");
    Simulator sim({file});
    std::string token = sim.Token();

    auto reply =
        sim.Post("/configure",
                 R"({"getZOLUserSrv_responses": [{"response": "result_not_found", "count": 1}]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(sim.Token(), token);
    EXPECT_NE(ErrorNumber(sim.Post("/registerZOLUserSrv")), 9603) << "the old rules are gone";
    EXPECT_EQ(ErrorNumber(sim.Post("/getZOLUserSrv")), 9604);
    std::string out = sim.child().Out();
    EXPECT_NE(out.find("\"type\": \"Set Configuration\""), std::string::npos);

    std::string expiry = FutureExpiry();
    reply = sim.Post("/configure", R"({"StToken": 1, "STOKEN": {"token": "new", "expDate": ")" +
                                       expiry + R"("}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(*sim::SToken{sim.Token()}.getKeys(), (sim::TokenKeys{"new", expiry, ""}));
}

TEST(ConfigureRouteTest, RefusesBadDocumentsAndChangesNothing) {
    TempDir dir;
    auto file =
        WriteFile(dir, "rules.json",
                  R"({"getZOLUserSrv_responses": [{"response": "invalid_argument", "count": 2}]})");
    Simulator sim({file});
    for (const char* body : {"", "{", "[]", R"({"getZOLUserSrv_responses": [{"count": 1.5}]})"}) {
        auto reply = sim.Post("/configure", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_FALSE(reply.body.empty()) << body;
        EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(ErrorNumber(sim.Post("/getZOLUserSrv")), 9602);
}

TEST(ConfigureRouteTest, OpenWindowSurvivesANewConfiguration) {
    TempDir dir;
    // 300 seconds keeps the window open for the length of the test.
    auto file = WriteFile(dir, "rules.json", R"({"getZOLAssetsSrv_responses": [
        {"response": "service_unavailable", "count": 1, "retry_after": "300"}]})");
    Simulator sim({file});
    EXPECT_EQ(sim.Post("/getZOLAssetsSrv").status, 503);
    // The new configuration has no rules, so the 503 that follows can only come from the window
    // opened before it.
    EXPECT_EQ(sim.Post("/configure", "{}").status, 200);
    auto reply = sim.Post("/getZOLAssetsSrv");
    EXPECT_EQ(reply.status, 503);
    // Only the header's presence is checked, because the time left depends on how long the
    // requests took.
    EXPECT_FALSE(reply.headers.get("Retry-After").empty());
}

}  // namespace
}  // namespace kelvox::test
