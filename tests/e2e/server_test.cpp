// The running simulator over real HTTP: unknown paths, routing, HTTP/1.0,
// the service configuration reply byte for byte, and the ways it ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "http/client.h"
#include "http/raw_socket.h"
#include "json/json.h"
#include "simulator/api/service_config.h"

namespace kelvox::test {
namespace {

using kelvox::testing::HeaderBlock;
using kelvox::testing::RawExchange;

// Accepts "Z" or a numeric offset and no fractions of a second. It is used with regex_match, so
// the whole header value has to fit.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");

// Header names of a raw reply, in order, and the value of one of them.
std::vector<std::string> HeaderNames(const std::string& reply) {
    std::vector<std::string> names;
    std::string block = HeaderBlock(reply);
    // Starts behind the status line and steps from one line break to the next. The loop relies on
    // the block ending with the CRLF of its last header: that puts the final position at the
    // block's size and ends the walk.
    for (auto at = block.find("\r\n") + 2; at < block.size(); at = block.find("\r\n", at) + 2)
        names.push_back(block.substr(at, block.find(':', at) - at));
    return names;
}

std::string HeaderValue(const std::string& reply, const std::string& name) {
    std::string block = HeaderBlock(reply);
    // The leading CRLF ties the name to the start of a line, so "Type" does not match inside
    // "Content-Type". The search is case-sensitive, and a missing header gives an empty string.
    auto at = block.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    // Skips the CRLF, the name and the ": ", which is four characters besides the name.
    at += name.size() + 4;
    return block.substr(at, block.find("\r\n", at) - at);
}

std::string Body(const std::string& reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

// GoogleTest builds a new fixture for each test, so each has a simulator process of its own and
// may stop it without disturbing the others.
class SimulatorTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a server that never came up.
    void SetUp() override { ASSERT_TRUE(sim_.Ready()) << simulator_.Err(); }
    std::filesystem::path database() const { return sim_.db(); }
    std::string Url(std::string_view path) const { return sim_.Url(path); }
    std::string Raw(const std::string& request) const {
        return RawExchange(static_cast<unsigned short>(port_), request);
    }
    // Entries are printed after the reply has gone out: wait for one.
    bool Logged(const std::string& text) { return sim_.Printed(text); }

    // Must stay the first member: the reference and the port below are initialised from it, in
    // order of declaration.
    SimulatorProcess sim_;
    ChildProcess& simulator_ = sim_.child();
    int port_ = sim_.port();
};

TEST_F(SimulatorTest, UnknownPathsGet404WithoutLogEntry) {
    // Paths match exactly: a trailing slash or a different letter case makes a known route
    // unknown.
    for (const char* path : {"/nosuchpath", "/getZOLUserSrv/", "/getzoluserSrv"}) {
        std::string reply = Raw(std::string("GET ") + path +
                                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
        // The vectors compare order as well as names. This reply has Date after the content
        // headers, while the service configuration reply starts with it.
        EXPECT_EQ(HeaderNames(reply),
                  (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Date",
                                            "Content-Length", "Connection"}));
        EXPECT_EQ(HeaderValue(reply, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(HeaderValue(reply, "X-Content-Type-Options"), "nosniff");
        // Fifteen characters and the line break.
        EXPECT_EQ(HeaderValue(reply, "Content-Length"), "16");
        EXPECT_EQ(Body(reply), "UNKNOWN REQUEST\n");
        // The line is printed on standard output without holding the reply.
        EXPECT_TRUE(Logged(path));
        EXPECT_NE(simulator_.Out().find(std::string("UNKNOWN REQUEST: ")), std::string::npos);
    }
    // A logged exchange afterwards shows that nothing was logged for them.
    ASSERT_TRUE(http::Get(Url("/ZOLServiceConfigSrv")).has_value());
    // Wait for the later entry first; a search for the absent ones means nothing while output may
    // still be on its way.
    ASSERT_TRUE(Logged("\"type\": \"ZOLServiceConfigSrv\""));
    EXPECT_EQ(simulator_.Out().find("\"url\": \"/nosuchpath\""), std::string::npos);
    EXPECT_EQ(simulator_.Out().find("\"url\": \"/getZOLUserSrv/\""), std::string::npos);
}

TEST_F(SimulatorTest, AnyMethodReachesTheRoute) {
    std::vector<int> statuses;
    for (const char* method : {"GET", "POST", "DELETE"}) {
        http::ClientRequest request;
        request.method = method;
        request.url = Url("/getZOLUserSrv");
        request.body = "{}";
        auto reply = http::Fetch(request);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        statuses.push_back(reply->status);
        // Waiting here in every round means that all three entries are printed before they are
        // counted below.
        EXPECT_TRUE(Logged(std::string("\"method\": \"") + method + "\""));
    }
    EXPECT_NE(statuses[0], 404);
    // Compares all three with the first, so the method must make no difference whatever the status
    // is.
    EXPECT_EQ(statuses, std::vector<int>(3, statuses[0]));
    std::string out = simulator_.Out();
    int entries = testing::RawConnection::Occurrences(out, "\"type\": \"getZOLUserSrv\"");
    EXPECT_EQ(entries, 3);

    // The administrative routes too: a GET stops the simulator.
    auto stop = http::Get(Url("/stop"));
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->status, 200);
    // Returns once the process has ended, which shows that the GET really stopped it.
    EXPECT_EQ(simulator_.Wait(), 0);
}

TEST_F(SimulatorTest, ServiceConfigurationReplyByteForByte) {
    std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string reply =
        Raw("GET /ZOLServiceConfigSrv HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(HeaderNames(reply),
              (std::vector<std::string>{"Date", "Content-Type", "Content-Length", "Connection"}));
    std::string date = HeaderValue(reply, "Date");
    EXPECT_TRUE(std::regex_match(date, kRfc3339)) << date;
    EXPECT_EQ(HeaderValue(reply, "Content-Type"), "application/json");
    std::string body = Body(reply);
    EXPECT_EQ(HeaderValue(reply, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(body, json::Write(sim::ServiceConfigReply(host, true), json::Layout::OneSpace));
    EXPECT_TRUE(body.starts_with("{\n \"associateLicenseSrvUrl\": \"http://" + host +
                                 "/associateZOLLicenseSrv\",\n \"clientConfigSrvUrl\": \"http://" +
                                 host + "/ZOLClientConfigSrv\",\n"))
        << body;
    EXPECT_NE(body.find("\n \"maxBatchAssociateLicenseCount\": 10,\n"), std::string::npos);
    EXPECT_NE(body.find("\n \"status\": 0,\n \"zolWebsiteUrl\": \"https://"), std::string::npos);
    EXPECT_TRUE(body.ends_with("\"\n}")) << body;

    // Logged with the reply's own Date.
    EXPECT_TRUE(Logged("\"Date\": \"" + date + "\""));
}

TEST_F(SimulatorTest, Http10RequestWithoutHost) {
    // HTTP/1.0 allows a request without a Host header and closes the connection after the reply by
    // default, so no Connection header is needed.
    std::string reply = Raw("GET /ZOLServiceConfigSrv HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
    auto parsed = json::Parse(Body(reply));
    ASSERT_TRUE(parsed.has_value()) << Body(reply);
    EXPECT_EQ(*parsed->as_object().find("registerUserSrvUrl"),
              json::Value("http:///registerZOLUserSrv"));
}

TEST_F(SimulatorTest, StopRepliesThenExitsWithStatus0) {
    // Makes sure that the directory exists, or the check for its removal at the end would hold
    // even if nothing were cleaned up.
    std::filesystem::create_directories(database());
    auto reply = http::Post(Url("/stop"), "text/plain", "");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "");
    // The exit has to come before the checks below, which look at the final output and at the
    // removed directory.
    EXPECT_EQ(simulator_.Wait(), 0) << simulator_.Err();
    EXPECT_NE(simulator_.Out().find("{\n  \"type\": \"Stop Server\",\n  \"date\": \""),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(database()));
}

TEST_F(SimulatorTest, InterruptExitsWithStatus0) {
    std::filesystem::create_directories(database());
    // The signal ends the process as cleanly as /stop does, with status 0 and the database
    // removed, but without a request there is no "Stop Server" entry.
    EXPECT_EQ(simulator_.Stop(SIGINT), 0) << simulator_.Err();
    EXPECT_FALSE(std::filesystem::exists(database()));
    EXPECT_EQ(simulator_.Out().find("Stop Server"), std::string::npos);
}

TEST_F(SimulatorTest, BusyPortEndsStartWithStatus2) {
    TempDir other;
    ProcessResult second = RunProcess(KELVOX_BINARY, {"start", "-port", std::to_string(port_),
                                                      "-db", (other.path() / "db").string()});
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find(":" + std::to_string(port_) + ": bind: Address already in use"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out, "Initializing server ...\n");
    // The running simulator is unaffected.
    auto reply = http::Get(Url("/ZOLServiceConfigSrv"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace kelvox::test
