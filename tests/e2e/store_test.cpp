// The simulator's store from the outside: event-log entries of API exchanges
// (printed and served by "/internal/get_logs"), appending to -output, the
// database directory across interrupts, kills and a second start.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"
#include "http/client.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvox::test::SimulatorProcess;
using kelvox::test::TempDir;

struct Reply {
    int status = 0;
    std::string body;
};

// One exchange on the loopback address; status 0 when no connection could
// be made.
Reply Http(int port, const std::string& method, const std::string& path,
           const std::string& body = "") {
    auto reply = kelvox::http::Fetch({.method = method,
                                      .url = "http://127.0.0.1:" + std::to_string(port) + path,
                                      .headers = {},
                                      .body = body,
                                      .timeout = 30s});
    if (!reply) return {};
    return {reply->status, reply->body};
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<kelvox::json::Value> PrintedEntries(const std::string& text) {
    std::vector<kelvox::json::Value> out;
    std::istringstream in(text);
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        // The unknown-request line has no newline of its own, so an entry's
        // opening brace may follow it on the same line.
        if (!inside && line.ends_with("{")) inside = true, block.clear(), line = "{";
        if (inside) block += line + "\n";
        if (inside && line == "}") {
            inside = false;
            if (auto v = kelvox::json::Parse(block)) out.push_back(std::move(*v));
        }
    }
    return out;
}

std::string TypeOf(const kelvox::json::Value& entry) {
    const auto* type = entry.as_object().find("type");
    return type && type->is_string() ? type->as_string() : "";
}

// Sends the signal and waits for the simulator to end: its exit status, or
// -signal when the signal killed it.
int End(SimulatorProcess& sim, int signal) {
    return sim.child().Stop(signal).value_or(-1000);
}

// Waits for the next second of the clock, so that what happens afterwards is
// dated later than anything before (dates have whole seconds).
void AwaitNextSecond() {
    std::this_thread::sleep_until(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1s);
}

// Simulators of a test share db_, prepared with one partition.
class StoreE2E : public ::testing::Test {
protected:
    void SetUp() override { kelvox::test::PrepareDatabase(db_); }

    std::vector<kelvox::json::Value> StoredEntries(int port) {
        auto reply = Http(port, "GET", "/internal/get_logs");
        EXPECT_EQ(reply.status, 200);
        auto parsed = kelvox::json::Parse(reply.body);
        EXPECT_TRUE(parsed) << reply.body;
        if (!parsed) return {};
        const auto* entries = parsed->as_object().find("entries");
        EXPECT_TRUE(entries);
        if (!entries || entries->is_null()) return {};
        return entries->as_array();
    }

    TempDir dir_;
    fs::path db_ = dir_.path() / "db";
};

TEST_F(StoreE2E, EveryExchangeIsLoggedOnceAndServed) {
    SimulatorProcess sim({}, db_);
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
    EXPECT_EQ(Http(sim.port(), "POST", "/getZOLUserSrv", "not json").status, 400);
    ASSERT_TRUE(sim.Logged("getZOLUserSrv"));
    ASSERT_TRUE(sim.Logged("ZOLServiceConfigSrv"));

    auto stored = StoredEntries(sim.port());
    std::vector<std::string> types;
    for (const auto& e : stored) types.push_back(TypeOf(e));
    // Entries of the same second come back in no particular order.
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(std::count(types.begin(), types.end(), "Configuration"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "ZOLServiceConfigSrv"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "getZOLUserSrv"), 1);

    EXPECT_EQ(End(sim, SIGINT), 0);
    auto printed = PrintedEntries(sim.child().Out());
    std::vector<std::string> printed_types;
    for (const auto& e : printed) printed_types.push_back(TypeOf(e));
    // The start-up configuration comes first. An exchange is printed after
    // its reply has gone out, so the entries of two exchanges one after the
    // other may be printed in either order; each is printed once.
    ASSERT_EQ(printed_types.size(), 3u);
    EXPECT_EQ(printed_types[0], "Configuration");
    std::sort(printed_types.begin() + 1, printed_types.end());
    EXPECT_EQ(printed_types,
              (std::vector<std::string>{"Configuration", "ZOLServiceConfigSrv", "getZOLUserSrv"}));
    // Numbers come back from the store as they were stored.
    for (const auto& e : stored) {
        if (TypeOf(e) != "getZOLUserSrv") continue;
        const auto* status =
            e.as_object().find("info")->as_object().find("response")->as_object().find("status");
        ASSERT_TRUE(status);
        EXPECT_EQ(kelvox::json::Write(*status), "400");
    }
}

TEST_F(StoreE2E, OutputFileIsAppendedTo) {
    fs::path log = dir_.path() / "events.log";
    { std::ofstream(log) << "earlier line\n"; }
    SimulatorProcess sim({"-output", log.string()}, db_);
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
    // The exchange is logged after its reply has gone out.
    EXPECT_TRUE(kelvox::test::WaitUntil(
        [&] { return ReadFile(log).find("ZOLServiceConfigSrv") != std::string::npos; }));
    EXPECT_EQ(End(sim, SIGINT), 0);
    std::string text = ReadFile(log);
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    auto printed = PrintedEntries(text);
    ASSERT_EQ(printed.size(), 2u) << text;
    EXPECT_EQ(TypeOf(printed[1]), "ZOLServiceConfigSrv");
    EXPECT_TRUE(PrintedEntries(sim.child().Out()).empty());
}

// A directory that does not exist yet gets the store's layout file too.
TEST_F(StoreE2E, InterruptRemovesTheDatabaseDirectory) {
    fs::path fresh = dir_.path() / "fresh";
    SimulatorProcess sim({}, fresh);
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    EXPECT_TRUE(fs::exists(fresh / "number_of_partitions"));
    EXPECT_TRUE(fs::exists(fresh / "users"));
    EXPECT_EQ(End(sim, SIGINT), 0);
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(StoreE2E, KilledSimulatorsRecordsAreReopened) {
    {
        SimulatorProcess first({}, db_);
        ASSERT_TRUE(first.Ready()) << first.child().Err();
        EXPECT_EQ(Http(first.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
        ASSERT_TRUE(first.Logged("ZOLServiceConfigSrv"));
        EXPECT_EQ(End(first, SIGKILL), -SIGKILL);
    }
    ASSERT_TRUE(fs::exists(db_));
    SimulatorProcess second({}, db_);
    ASSERT_TRUE(second.Ready()) << second.child().Err();
    auto stored = StoredEntries(second.port());
    std::vector<std::string> types;
    for (const auto& e : stored) types.push_back(TypeOf(e));
    EXPECT_EQ(std::count(types.begin(), types.end(), "Configuration"), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), "ZOLServiceConfigSrv"), 1);
}

TEST_F(StoreE2E, SecondStartOnTheSameDatabaseEndsWithStatus2) {
    SimulatorProcess first({}, db_);
    ASSERT_TRUE(first.Ready()) << first.child().Err();
    SimulatorProcess second({}, db_);
    EXPECT_FALSE(second.Ready());
    EXPECT_EQ(second.child().Wait(), 2);
    EXPECT_NE(second.child().Err().find(db_.string()), std::string::npos) << second.child().Err();
    // The first one still serves its log untouched.
    auto stored = StoredEntries(first.port());
    EXPECT_EQ(stored.size(), 1u);
}

TEST_F(StoreE2E, ResetEmptiesTheStoreAndLeavesTheTwoResetEntries) {
    SimulatorProcess sim({}, db_);
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    auto token = kelvox::json::Parse(Http(sim.port(), "GET", "/internal/get_stoken").body);
    ASSERT_TRUE(token && token->is_object());
    std::string stoken = token->as_object().find("sToken")->as_string();
    auto registered = Http(sim.port(), "POST", "/registerZOLUserSrv",
                           R"({"sToken": ")" + stoken + R"(", "clientUserIdStr": "u1"})");
    EXPECT_EQ(registered.status, 200) << registered.body;
    ASSERT_TRUE(sim.Logged("registerZOLUserSrv"));
    EXPECT_NE(Http(sim.port(), "GET", "/internal/dump_users").body, "null");

    auto reset = Http(sim.port(), "GET", "/reset");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, "");
    EXPECT_EQ(Http(sim.port(), "GET", "/internal/dump_users").body, "null");
    std::vector<std::string> types;
    for (const auto& e : StoredEntries(sim.port())) types.push_back(TypeOf(e));
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"Configuration", "Reset Database"}));
    // The token survives: the start configuration is the one in force again.
    auto again = kelvox::json::Parse(Http(sim.port(), "GET", "/internal/get_stoken").body);
    ASSERT_TRUE(again && again->is_object());
    EXPECT_EQ(again->as_object().find("sToken")->as_string(), stoken);
}

// Entries of different seconds come back in the order of their dates.
TEST_F(StoreE2E, LogEntriesComeBackOldestFirst) {
    SimulatorProcess sim({}, db_);
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    ASSERT_TRUE(sim.Logged("Configuration"));
    AwaitNextSecond();
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
    ASSERT_TRUE(sim.Logged("ZOLServiceConfigSrv"));
    AwaitNextSecond();
    EXPECT_EQ(Http(sim.port(), "GET", "/internal/get_stoken").status, 200);
    std::vector<std::string> types;
    for (const auto& e : StoredEntries(sim.port())) types.push_back(TypeOf(e));
    EXPECT_EQ(types, (std::vector<std::string>{"Configuration", "ZOLServiceConfigSrv", "Token"}));
}

TEST_F(StoreE2E, ExitLeavesOtherFilesOfTheDirectoryAlone) {
    SimulatorProcess sim({}, db_);
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    // A directory holding other files is refused at start; files put there
    // while the simulator runs stay.
    std::ofstream(db_ / "keep.txt") << "mine";
    EXPECT_TRUE(fs::exists(db_ / "users"));
    EXPECT_EQ(End(sim, SIGINT), 0);
    EXPECT_TRUE(fs::exists(db_ / "keep.txt"));
    EXPECT_FALSE(fs::exists(db_ / "users"));
    EXPECT_FALSE(fs::exists(db_ / "number_of_partitions"));
}

}  // namespace
