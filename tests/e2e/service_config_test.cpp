// The service configuration route of a running simulator, checked on the
// wire: status line, headers and the reply bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "http/raw_socket.h"
#include "json/json.h"
#include "simulator/api/service_config.h"
#include "simulator/common/settings.h"

namespace kelvox::test {
namespace {

// A reply cut into its three parts by Exchange. All are empty when the reply was malformed.
struct RawReply {
    std::string statusLine;
    std::string headers;  // header lines, each ending in CRLF
    std::string body;

    // Value of a header, or nothing; names compare exactly as written here.
    std::optional<std::string> Header(const std::string& name) const {
        // The name goes into the pattern unescaped, so it must hold no regex characters. With
        // icase it matches in any letter case, and the first group ties it to the start of a line:
        // "Type" does not find "Content-Type".
        std::regex line("(^|\r\n)" + name + ": ?([^\r]*)\r\n", std::regex::icase);
        std::smatch m;
        // Keeps a missing header apart from one with an empty value, which would give an empty
        // string.
        if (!std::regex_search(headers, m, line)) return std::nullopt;
        return m[2].str();
    }
};

// Sends the request text as it stands and reads the reply until the server
// closes the connection (every request here asks it to).
RawReply Exchange(int port, const std::string& request) {
    std::string raw = kelvox::testing::RawExchange(static_cast<unsigned short>(port), request);
    RawReply reply;
    auto lineEnd = raw.find("\r\n");
    auto headEnd = raw.find("\r\n\r\n");
    // ADD_FAILURE does not end the test. The caller goes on with an empty reply, and its own
    // checks fail as well.
    if (lineEnd == std::string::npos || headEnd == std::string::npos) {
        ADD_FAILURE() << "malformed reply: " << raw;
        return reply;
    }
    reply.statusLine = raw.substr(0, lineEnd);
    // The extra 2 keeps the CRLF of the last header, which the pattern in Header needs. In
    // "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nx" lineEnd is 15 and headEnd 21, so this takes 6 characters
    // from 17, "A: 1\r\n", and the body starts at 25.
    reply.headers = raw.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
    reply.body = raw.substr(headEnd + 4);
    return reply;
}

class ServiceConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kelvox_.Ready()) << kelvox_.child().Err(); }
    // Each test thus also checks that the simulator, after serving its requests, still exits with
    // status 0 on an interrupt.
    void TearDown() override { EXPECT_EQ(kelvox_.child().Stop(SIGINT), 0); }

    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // The reply text for a Host header, as the one-space layout writes it.
    static std::string Expected(const std::string& host) {
        // Built by the same functions for whatever host is asked for. The tests add literal
        // fragments so that they do not rest on this text alone.
        return json::Write(sim::ServiceConfigReply(host, true), json::Layout::OneSpace);
    }

    // Declared before the port, which is initialised from it.
    SimulatorProcess kelvox_;
    int port_ = kelvox_.port();
};

TEST_F(ServiceConfigTest, ReplyBytesAndHeaders) {
    RawReply reply = Exchange(port_, "GET /ZOLServiceConfigSrv HTTP/1.1\r\nHost: " + Host() +
                                         "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, Expected(Host()));
    EXPECT_TRUE(reply.body.starts_with("{\n \"associateLicenseSrvUrl\": \"http://" + Host() +
                                       "/associateZOLLicenseSrv\",\n"))
        << reply.body;
    EXPECT_NE(reply.body.find("\n \"errorCodes\": [\n  {\n   \"errorMessage\": "),
              std::string::npos);
    EXPECT_NE(reply.body.find("\n \"registerUserSrvUrl\": \"http://" + Host() +
                              "/registerZOLUserSrv\",\n"),
              std::string::npos);
    EXPECT_TRUE(reply.body.ends_with("\n \"status\": 0,\n \"zolWebsiteUrl\": \"" +
                                     std::string(sim::kAccountPortalURL) + "\"\n}"))
        << reply.body;

    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.Header("Retry-After"), std::nullopt);
    std::optional<std::string> date = reply.Header("Date");
    ASSERT_TRUE(date.has_value()) << reply.headers;
    EXPECT_TRUE(
        std::regex_match(*date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << *date;
}

TEST_F(ServiceConfigTest, AddressesFollowTheHostHeaderAndIgnoreMethodBodyAndQuery) {
    // The host named here is not the one the test connects to, so its address can reach the reply
    // only through the header. The first request also has a query and a body that is not JSON;
    // Content-Length 8 is the exact length of "not json".
    const std::string requests[] = {
        "POST /ZOLServiceConfigSrv?x=1 HTTP/1.1\r\nHost: example.test:9000\r\n"
        "Content-Length: 8\r\nConnection: close\r\n\r\nnot json",
        "DELETE /ZOLServiceConfigSrv HTTP/1.1\r\nHost: example.test:9000\r\n"
        "Connection: close\r\n\r\n",
    };
    for (const std::string& request : requests) {
        RawReply reply = Exchange(port_, request);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        // Both requests must give the same bytes, whatever their method, query and body.
        EXPECT_EQ(reply.body, Expected("example.test:9000"));
        EXPECT_NE(reply.body.find("\"http://example.test:9000/registerZOLUserSrv\""),
                  std::string::npos);
    }
}

TEST_F(ServiceConfigTest, RequestWithoutHostGetsAddressesWithAnEmptyHost) {
    // HTTP/1.0 is used because HTTP/1.1 requires a Host header. It also closes the connection by
    // default, which ends the read in Exchange.
    RawReply reply = Exchange(port_, "GET /ZOLServiceConfigSrv HTTP/1.0\r\n\r\n");
    // Either minor version is accepted in the answer; only the status is fixed.
    EXPECT_TRUE(reply.statusLine.starts_with("HTTP/1.")) << reply.statusLine;
    EXPECT_TRUE(reply.statusLine.ends_with(" 200 OK")) << reply.statusLine;
    EXPECT_EQ(reply.body, Expected(""));
    // An empty host leaves three slashes in a row, as nothing stands between the scheme and the
    // path.
    EXPECT_NE(reply.body.find("\"registerUserSrvUrl\": \"http:///registerZOLUserSrv\""),
              std::string::npos);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
}

}  // namespace
}  // namespace kelvox::test
