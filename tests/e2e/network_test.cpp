// Network behaviours of the configuration ("<route>_network" lists) against
// the real binary and a raw socket client: delays, resets, cut replies,
// slow bodies and withheld replies; their counts, windows and /reset.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "e2e/users_fixture.h"
#include "http/raw_socket.h"

namespace kelvox::test {
namespace {

using namespace std::chrono_literals;
using kelvox::testing::RawConnection;
using Steady = std::chrono::steady_clock;

std::string WriteFile(const TempDir& dir, const std::string& text) {
    auto path = dir.path() / "network.json";
    std::ofstream(path) << text;
    return path.string();
}

std::string ApiRequest(std::string_view route) {
    return "POST " + std::string(route) +
           " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: 2\r\n\r\n{}";
}

// The reply's declared body length, or -1 when it has none.
long DeclaredLength(const std::string& reply) {
    auto at = reply.find("Content-Length: ");
    return at == std::string::npos ? -1 : std::stol(reply.substr(at + 16));
}

long BodyReceived(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? -1 : static_cast<long>(reply.size() - end - 4);
}

int Entries(const std::string& log, std::string_view description) {
    return RawConnection::Occurrences(log, "\"description\": \"" + std::string(description) + "\"");
}

TEST(NetworkBehaviourTest, EachBehaviourAsConfigured) {
    TempDir dir;
    auto file = WriteFile(dir, R"({"getZOLUserSrv_network": [
        {"behaviour": "delay", "ms": 400, "count": 1},
        {"behaviour": "delay", "min_ms": 200, "max_ms": 300, "count": 1},
        {"behaviour": "reset", "count": 1},
        {"behaviour": "cut", "count": 1},
        {"behaviour": "cut", "body_bytes": 5, "count": 1},
        {"behaviour": " Slow_Body ", "bytes_per_second": 200, "count": 1},
        {"behaviour": "no_reply", "count": 1},
        {"behaviour": "unknown", "count": 5}]})");
    UserSimulator sim({file});
    enum class Seen { Whole, Reset, Cut, Nothing };
    struct Case {
        std::string name;
        Seen seen;
        std::chrono::milliseconds at_least;
        long body_bytes;  // for a cut reply
    };
    const std::vector<Case> cases = {
        {"delay", Seen::Whole, 400ms, 0},       {"delay range", Seen::Whole, 200ms, 0},
        {"reset", Seen::Reset, 0ms, 0},         {"cut after the header", Seen::Cut, 0ms, 0},
        {"cut in the body", Seen::Cut, 0ms, 5}, {"slow body", Seen::Whole, 300ms, 0},
        {"no reply", Seen::Nothing, 0ms, 0},    {"no rule left", Seen::Whole, 0ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(sim.port());
        ASSERT_TRUE(connection.Send(ApiRequest("/getZOLUserSrv")));
        auto began = Steady::now();
        if (c.seen == Seen::Nothing) {
            EXPECT_FALSE(connection.WaitReadable(500));
            continue;  // the client gives up
        }
        auto ending = connection.ReadToEnd();
        EXPECT_GE(Steady::now() - began, c.at_least);
        EXPECT_EQ(ending.reset, c.seen == Seen::Reset);
        if (c.seen == Seen::Reset) {
            EXPECT_EQ(ending.bytes, "");
            continue;
        }
        ASSERT_TRUE(ending.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << ending.bytes;
        long declared = DeclaredLength(ending.bytes);
        ASSERT_GT(declared, 5) << ending.bytes;
        EXPECT_EQ(BodyReceived(ending.bytes), c.seen == Seen::Cut ? c.body_bytes : declared);
    }
    // Each use is an entry naming the behaviour and the route, and each
    // request was served all the same: it has its exchange entry.
    std::string log;
    EXPECT_TRUE(WaitUntil([&] {
        log = sim.child().Out();
        return RawConnection::Occurrences(log, "\"url\": \"/getZOLUserSrv\"") == 8;
    })) << log;
    EXPECT_EQ(Entries(log, "delay on /getZOLUserSrv"), 2);
    EXPECT_EQ(Entries(log, "reset on /getZOLUserSrv"), 1);
    EXPECT_EQ(Entries(log, "cut on /getZOLUserSrv"), 2);
    EXPECT_EQ(Entries(log, "slow_body on /getZOLUserSrv"), 1);
    EXPECT_EQ(RawConnection::Occurrences(log, "\"type\": \"Network Behaviour\""), 7);
}

bool IsReset(int port, std::string_view route) {
    RawConnection connection(port);
    if (!connection.Send(ApiRequest(route))) return false;
    return connection.ReadToEnd().reset;
}

TEST(NetworkBehaviourTest, CountsWindowsAndResetAsScriptedReplies) {
    TempDir dir;
    auto file =
        WriteFile(dir, R"({"registerZOLUserSrv_network": [{"behaviour": "reset", "count": 2}]})");
    UserSimulator sim({file});
    const std::string route = "/registerZOLUserSrv";
    EXPECT_TRUE(IsReset(sim.port(), route));

    // A rule with a window: every request until its end gets the behaviour.
    auto configured = sim.PostText("/configure", R"({"registerZOLUserSrv_network": [
        {"behaviour": "reset", "count": 1, "window": "3600"}]})");
    ASSERT_EQ(configured.status, 200) << configured.body;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsReset(sim.port(), route)) << i;
    auto moved = sim.PostText("/internal/clock", "+2h");
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_FALSE(IsReset(sim.port(), route)) << "the window has closed, its rule is used up";

    // /reset brings back the start rules with the use they had left.
    ASSERT_EQ(sim.PostText("/reset", "").status, 200);
    EXPECT_TRUE(IsReset(sim.port(), route));
    EXPECT_FALSE(IsReset(sim.port(), route));
    std::string log;
    EXPECT_TRUE(WaitUntil([&] {
        log = sim.child().Out();
        return RawConnection::Occurrences(log, "\"url\": \"/registerZOLUserSrv\"") == 7;
    })) << log;
    EXPECT_EQ(Entries(log, "reset on /registerZOLUserSrv"), 5);
}

}  // namespace
}  // namespace kelvox::test
