#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "json/json.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/common/errors.h"
#include "simulator/common/settings.h"
#include "simulator/server/event_entries.h"
#include "simulator/server/pipeline.h"
#include "simulator/server/server.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

// Accepts whole seconds followed by Z or by an offset such as -07:00.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");

// Keeps the order of the fields, so the comparisons check the order of the headers as well as
// their presence.
std::vector<std::string> Names(const http::Headers& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers.fields()) names.push_back(name);
    return names;
}

// Members are appended in the order the reply must print them, with status first, which is not
// alphabetical.
json::Value LoginRequired() {
    json::Object body;
    body.push_back("status", -1);
    body.push_back("errorMessage", "Login required");
    body.push_back("errorNumber", 9601);
    return body;
}

struct HeaderCase {
    std::string name;
    int status;
    // Absent and JSON null both mean a reply without a body; a JSON string is a body like any
    // other.
    std::optional<json::Value> body;
    std::string retry_after;
    // The exact header names in order, so an extra header fails the case as much as a missing one.
    std::vector<std::string> headers;
};

TEST(ApiReplyTest, HeaderRules) {
    const std::vector<HeaderCase> cases = {
        {"body", 200, LoginRequired(), "", {"Date", "Content-Type", "Content-Length"}},
        {"no body", 200, std::nullopt, "", {"Date"}},
        {"null body", 200, json::Value(), "", {"Date"}},
        {"503 without body", 503, std::nullopt, "30", {"Date", "Retry-After"}},
        {"503 with body",
         503,
         json::Value("Error reading data"),
         "",
         {"Date", "Content-Type", "Content-Length", "Retry-After"}},
        {"other status with Retry-After text", 200, std::nullopt, "30", {"Date"}},
        {"400 text",
         400,
         json::Value("MALFORMED_REQUEST_BODY"),
         "",
         {"Date", "Content-Type", "Content-Length"}},
    };
    for (const auto& c : cases) {
        http::Response reply =
            ApiReply(c.status, c.body, c.retry_after, std::chrono::system_clock::now());
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(Names(reply.headers), c.headers) << c.name;
        EXPECT_TRUE(std::regex_match(reply.headers.get("Date"), kRfc3339)) << c.name;
        if (reply.headers.contains("Content-Length")) {
            EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
            EXPECT_EQ(reply.headers.get("Content-Length"), std::to_string(reply.body.size()));
        }
        if (c.status == 503) {
            EXPECT_EQ(reply.headers.get("Retry-After"), c.retry_after);
        }
    }
}

TEST(ApiReplyTest, BodyHasOneSpaceIndentationAndNoNewline) {
    http::Response reply = ApiReply(200, LoginRequired(), "", std::chrono::system_clock::now());
    EXPECT_EQ(
        reply.body,
        "{\n \"status\": -1,\n \"errorMessage\": \"Login required\",\n \"errorNumber\": 9601\n}");
    EXPECT_EQ(
        ApiReply(400, json::Value("MALFORMED_REQUEST_BODY"), "", std::chrono::system_clock::now())
            .body,
        "\"MALFORMED_REQUEST_BODY\"");
}

// Keeps the last reply it was given. Built with false it reports a failed write, yet it still
// records the reply and counts as sent, so a test can look at what would have gone out.
class RecordingWriter : public http::ResponseWriter {
public:
    explicit RecordingWriter(bool works = true) : works_(works) {}
    bool Send(const http::Response& response) override {
        sent_ = true;
        response_ = response;
        return works_;
    }
    bool sent() const override { return sent_; }
    const http::Response& response() const { return response_; }

private:
    bool works_;
    bool sent_ = false;
    http::Response response_;
};

// The operation under test answers whatever the test put here.
ApiResult gNextResult;
// Set back to zero in SetUp, unlike the scripted result, which carries over from test to test.
int gCalls = 0;
// Ignores the request and the context, so what a test sees in the log as the request body comes
// from the scripted result and not from the text it sent.
ApiResult Scripted(ServerContext&, const http::Request&) {
    ++gCalls;
    return gNextResult;
}

// Lends the store to a server for the length of a test and gives it back in TearDown.
class PipelineTest : public test::StoreSuite {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StoreSuite::SetUp());
        log_ = scratch_.path() / "events.log";
        server_.output_path = log_.string();
        gCalls = 0;
        server_.db = TakeStore();
    }
    void TearDown() override { ReturnStore(std::move(server_.db)); }
    // Parses the whole file as one JSON document, so it suits a test that has logged a single
    // entry. Text that does not parse is reported as a failure and yields null.
    json::Value LoggedEntry() const {
        FlushLogOutput(server_.output_path);
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::Parse(text.str());
        EXPECT_TRUE(parsed.has_value()) << text.str();
        return parsed ? *parsed : json::Value();
    }
    static http::Request Request(std::string body) {
        http::Request request;
        request.method = "POST";
        // Path and target are the same because the request has no query.
        request.target = request.path = "/getZOLUserSrv";
        request.body = std::move(body);
        return request;
    }

    test::TempDir scratch_;
    std::filesystem::path log_;
    Server server_;
};

TEST_F(PipelineTest, RunsTheOperationWritesTheReplyThenLogs) {
    json::Object decoded;
    decoded.set("userId", 5);
    gNextResult = {200, json::Value(decoded), LoginRequired(), "ignored error"};
    RequestHandler handler{"getZOLUserSrv", Scripted, &kGetZOLUser.Responses()};
    RecordingWriter writer;
    ServeApiRequest(server_, handler, "/getZOLUserSrv", Request("{\"userId\": 5}"), writer);

    EXPECT_EQ(gCalls, 1);
    ASSERT_TRUE(writer.sent());
    EXPECT_EQ(writer.response().status, 200);
    EXPECT_EQ(writer.response().body, json::Write(LoginRequired(), json::Layout::OneSpace));

    json::Value entry = LoggedEntry();
    ASSERT_TRUE(entry.is_object());
    const auto& object = entry.as_object();
    EXPECT_EQ(*object.find("type"), json::Value("getZOLUserSrv"));
    const auto& info = object.find("info")->as_object();
    const auto& request = info.find("request")->as_object();
    EXPECT_EQ(*request.find("body"), json::Value(decoded));
    const auto& response = info.find("response")->as_object();
    EXPECT_EQ(*response.find("status"), json::Value(200));
    EXPECT_EQ(response.find("body")->as_object().find("errorNumber")->as_number(), 9601);
    const auto& headers = response.find("headers")->as_object();
    EXPECT_EQ(*headers.find("Date"), json::Value(writer.response().headers.get("Date")));
    EXPECT_EQ(*headers.find("Content-Type"), json::Value("application/json"));
    EXPECT_EQ(*headers.find("Content-Length"),
              json::Value(std::to_string(writer.response().body.size())));
}

TEST_F(PipelineTest, StatusPassesThroughAnd503CarriesRetryAfter) {
    gNextResult = {503, std::nullopt, json::Value("Error reading data"), {}};
    RequestHandler handler{"getZOLUserSrv", Scripted, nullptr};
    RecordingWriter writer;
    ServeApiRequest(server_, handler, "/getZOLUserSrv", Request(""), writer);
    EXPECT_EQ(writer.response().status, 503);
    EXPECT_EQ(writer.response().body, "\"Error reading data\"");
    // Presence is checked apart from the value, because the header is sent with an empty value
    // here.
    EXPECT_TRUE(writer.response().headers.contains("Retry-After"));
    EXPECT_EQ(writer.response().headers.get("Retry-After"), "");

    json::Value entry = LoggedEntry();
    const auto& info = entry.as_object().find("info")->as_object();
    // With no decoded body in the result, the member is left out of the entry and not written as
    // null.
    EXPECT_FALSE(info.find("request")->as_object().contains("body"));
}

TEST_F(PipelineTest, EmptyReplyAndFailedWriteAreStillLogged) {
    gNextResult = {204, std::nullopt, std::nullopt, {}};
    RequestHandler handler{"retireZOLUserSrv", Scripted, nullptr};
    // This writer reports failure, and the entry must be logged all the same.
    RecordingWriter writer(false);
    ServeApiRequest(server_, handler, "/retireZOLUserSrv", Request(""), writer);
    EXPECT_EQ(writer.response().body, "");
    EXPECT_EQ(Names(writer.response().headers), std::vector<std::string>{"Date"});
    json::Value entry = LoggedEntry();
    const auto& object = entry.as_object();
    // The request built by the helper still has the path /getZOLUserSrv, so the type must come
    // from the handler or from the path argument, not from the request.
    EXPECT_EQ(*object.find("type"), json::Value("retireZOLUserSrv"));
    const auto& response = object.find("info")->as_object().find("response")->as_object();
    EXPECT_EQ(*response.find("status"), json::Value(204));
    EXPECT_FALSE(response.contains("body"));
}

}  // namespace
}  // namespace kelvox::sim
