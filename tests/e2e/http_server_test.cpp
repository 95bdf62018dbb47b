// The simulator's HTTP serving from the outside: the port opens only once
// the start configuration is logged, idle connections beyond what the
// open-file limit allows, two stops at once, and requests too large or too
// deep to read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "http/client.h"
#include "http/raw_socket.h"

namespace kelvox::test {
namespace {

using namespace std::chrono_literals;
using kelvox::testing::RawConnection;
using kelvox::testing::RawExchange;

class HttpServingTest : public ::testing::Test {
protected:
    // Starts the simulator with its event log in a file; through `runner`
    // (a program and its arguments that run the simulator) when given.
    void Launch(std::vector<std::string> runner = {}) {
        port_ = FreeLoopbackPort();
        std::vector<std::string> args = {
            "start",   "-port",   std::to_string(port_), "-db", (dir_.path() / "db").string(),
            "-output", log_path()};
        std::string program = KELVOX_BINARY;
        if (!runner.empty()) {
            args.insert(args.begin(), KELVOX_BINARY);
            args.insert(args.begin(), runner.begin() + 1, runner.end());
            program = runner.front();
        }
        simulator_ = std::make_unique<ChildProcess>(program, args);
    }
    bool WaitForPort() { return simulator_->WaitForPort(port_); }
    unsigned short Port() const { return static_cast<unsigned short>(port_); }
    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::string log_path() const { return (dir_.path() / "events.log").string(); }
    std::string EventLog() const {
        std::ifstream in(log_path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Entries are written after their reply: waits for one.
    bool Logged(const std::string& text) const {
        for (int i = 0; i < 2400; ++i) {
            if (EventLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    http::Response Exchange(const std::string& method, std::string_view path,
                            std::string body = "") {
        auto reply = http::Fetch({.method = method,
                                  .url = Url(path),
                                  .headers = {},
                                  .body = std::move(body),
                                  .timeout = 60s});
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
        return reply ? *reply : http::Response{.status = 0, .headers = {}, .body = {}};
    }
    void ExpectStillServing() {
        EXPECT_EQ(Exchange("GET", "/ZOLServiceConfigSrv").status, 200);
        EXPECT_FALSE(simulator_->Wait(0ms).has_value()) << simulator_->Err();
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> simulator_;
};

TEST_F(HttpServingTest, ConfigurationIsLoggedBeforeThePortOpens) {
    Launch();
    ASSERT_TRUE(WaitForPort()) << simulator_->Err();
    EXPECT_NE(EventLog().find("\"type\": \"Configuration\""), std::string::npos) << EventLog();
}

TEST_F(HttpServingTest, IdleConnectionsBeyondTheOpenFileLimit) {
    // The store's files grow with the processors (a partition each): the
    // limit leaves it room and the connections pass what is left.
    const long processors = std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
    const long limit = 192 + 32 * processors;
    Launch({"/usr/bin/prlimit", fmt::format("--nofile={}", limit)});
    ASSERT_TRUE(WaitForPort()) << simulator_->Err();
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (long i = 0; i < limit + 150; ++i) {
        idle.push_back(std::make_unique<RawConnection>(Port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // The connections that waited longest make room for the ones that ask.
    for (int i = 0; i < 3; ++i) ExpectStillServing();
    EXPECT_EQ(simulator_->Err().find("terminate"), std::string::npos) << simulator_->Err();
    EXPECT_EQ(Exchange("POST", "/stop").status, 200);
    EXPECT_EQ(simulator_->Wait(), 0) << simulator_->Err();
}

TEST_F(HttpServingTest, SecondStopIsAnsweredAndDoesNothing) {
    Launch();
    ASSERT_TRUE(WaitForPort()) << simulator_->Err();
    // A stop whose body is still to come is a request under way when the
    // first stop arrives.
    RawConnection second(Port());
    ASSERT_TRUE(
        second.Send("POST /stop HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                    "Content-Length: 1\r\n\r\n"));
    ASSERT_EQ(second.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(Exchange("POST", "/stop").status, 200);
    ASSERT_TRUE(second.Send("x"));
    std::string reply = second.ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(simulator_->Wait(), 0) << simulator_->Err();
    EXPECT_EQ(RawConnection::Occurrences(EventLog(), "\"type\": \"Stop Server\""), 1);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db"));
}

// A query of many distinct short names: "n0=0&n1=1&…", about `bytes` long.
std::string ShortNames(std::size_t bytes) {
    std::string query;
    for (int i = 0; query.size() < bytes; ++i)
        query += (i ? "&n" : "n") + std::to_string(i) + "=" + std::to_string(i % 10);
    return query;
}

// A JSON array of `count` zeros.
std::string Zeros(std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
}

TEST_F(HttpServingTest, LargeAndDeepRequestsAreAnsweredQuickly) {
    Launch();
    ASSERT_TRUE(WaitForPort()) << simulator_->Err();
    struct Case {
        std::string name;
        std::string head;  // request line
        std::string body;
        std::string reply;  // status line and a text of the body
        std::string text;
    };
    const std::vector<Case> cases = {
        {"query of many short names, logged", "GET /getZOLUserSrv?" + ShortNames(300 << 10), "",
         "HTTP/1.1 400 ", "MALFORMED_REQUEST_BODY"},
        {"query over the header limit", "GET /getZOLUserSrv?" + ShortNames(2 << 20), "",
         "HTTP/1.1 431 ", "Request Header Fields Too Large"},
        {"deeply nested body", "POST /registerZOLUserSrv", std::string(200000, '['),
         "HTTP/1.1 400 ", "MALFORMED_REQUEST_BODY"},
        {"body of tiny values", "POST /registerZOLUserSrv", Zeros(3 << 20), "HTTP/1.1 400 ",
         "MALFORMED_REQUEST_BODY"},
        {"API body over its limit", "POST /getZOLUserSrv", std::string(9 << 20, ' '),
         "HTTP/1.1 413 ", "Request Entity Too Large"},
        {"configuration over its limit", "POST /configure", std::string(7 << 20, ' '),
         "HTTP/1.1 413 ", "Request Entity Too Large"},
    };
    for (const auto& c : cases) {
        auto began = std::chrono::steady_clock::now();
        RawConnection connection(Port());
        ASSERT_TRUE(connection.Send(c.head + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                    std::to_string(c.body.size()) + "\r\n\r\n" + c.body))
            << c.name;
        std::string reply = connection.ReadUntil(c.text);
        EXPECT_TRUE(reply.starts_with(c.reply)) << c.name << ": " << reply.substr(0, 200);
        EXPECT_NE(reply.find(c.text), std::string::npos) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << c.name;
    }
    EXPECT_TRUE(Logged("\"url\": \"/getZOLUserSrv?n0=0\\u0026n1=1\\u0026"));
    ExpectStillServing();
}

}  // namespace
}  // namespace kelvox::test
