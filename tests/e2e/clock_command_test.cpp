// Simulated time from the command line: "kelvox clock <offset>" moves a
// running simulator's clock and "-clock <offset>" starts it moved; token
// expiry warnings and Retry-After windows follow at once.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/users_fixture.h"
#include "simulator/common/time_text.h"

namespace kelvox::test {
namespace {

using std::chrono::hours;

ProcessResult Kelvox(const std::vector<std::string>& args) {
    return RunProcess(KELVOX_BINARY, args);
}

// A configuration whose token expires in `days` days and whose user lookup
// is refused once with a Retry-After window of an hour.
std::string WriteConfiguration(const TempDir& dir, int days) {
    const std::string expiry = sim::FormatTime(std::chrono::system_clock::now() + hours(24 * days));
    const std::string file = (dir.path() / "clock.json").string();
    std::ofstream(file)
        << R"({"stoken": {"token": "t", "expDate": ")" << expiry
        << R"(", "orgName": "O"}, "getZOLUserSrv_responses": [)"
        << R"({"response": "service_unavailable", "count": 1, "retry_after": "3600"}]})";
    return file;
}

TEST(ClockCommandTest, FifteenDaysBringTheExpiryWarningAndEndTheWindow) {
    TempDir dir;
    UserSimulator sim({WriteConfiguration(dir, 20)});
    const std::string port = std::to_string(sim.port());
    auto lookup = [&] { return sim.Post("/getZOLUserSrv", R"("clientUserIdStr": "u")"); };

    auto registered =
        UserSimulator::Body(sim.Post("/registerZOLUserSrv", R"("clientUserIdStr": "u")"));
    EXPECT_EQ(Text(registered, "tokenExpDate"), "") << "20 days ahead: no warning yet";
    EXPECT_EQ(lookup().status, 503);
    EXPECT_EQ(lookup().status, 503) << "inside the window";

    auto moved = Kelvox({"-port", port, "clock", "+15d"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out.rfind("Clock now ", 0), 0u) << moved.out;

    auto after = lookup();
    EXPECT_EQ(after.status, 200) << "the window ended with the move";
    EXPECT_NE(Text(UserSimulator::Body(after), "tokenExpDate"), "") << after.body;
    EXPECT_TRUE(sim.child().WaitForOutput("\"type\": \"Clock\""));
}

TEST(ClockCommandTest, TheClockStartsMovedWithTheOption) {
    TempDir dir;
    UserSimulator sim({WriteConfiguration(dir, 20)}, {"-clock", "+6d"});
    ASSERT_TRUE(sim.child().WaitForOutput("\"advance\": \"+6d\""));
    const std::string out = sim.child().Out();
    EXPECT_LT(out.find("\"type\": \"Configuration\""), out.find("\"type\": \"Clock\""));
    auto reply = UserSimulator::Body(sim.Post("/registerZOLUserSrv", R"("clientUserIdStr": "u")"));
    EXPECT_NE(Text(reply, "tokenExpDate"), "") << "20 days less 6 is within 15";
}

TEST(ClockCommandTest, RefusedOffsetsSendNothing) {
    const std::string unused = std::to_string(FreeLoopbackPort());
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"clock"}, "Specify the offset to move the clock forward by, for example +15d\n"},
        {{"clock", "+1d", "+2d"},
         "Specify the offset to move the clock forward by, for example +15d\n"},
        {{"clock", "1x"},
         "The clock moves forward by an offset such as +15d, +2h, +30m, +90s or +500ms, not "
         "\"1x\"\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-port", unused};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = Kelvox(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "") << "no connection was tried";
    }
    TempDir dir;
    auto start =
        Kelvox({"-port", unused, "-db", (dir.path() / "db").string(), "-clock", "soon", "start"});
    EXPECT_EQ(start.status, 2);
    EXPECT_NE(start.err.find("-clock: The clock moves forward"), std::string::npos) << start.err;
}

}  // namespace
}  // namespace kelvox::test
