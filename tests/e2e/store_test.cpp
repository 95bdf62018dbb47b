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
using kelvox::test::ChildProcess;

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

// A simulator on a free port with the given database directory.
class Simulator {
public:
    Simulator(std::string db, std::vector<std::string> extra = {})
        : port_(kelvox::test::FreeLoopbackPort()), child_(KELVOX_BINARY, Args(db, extra)) {}

    // Waits until the server answers or the process ended; true when it answers.
    bool Ready() {
        for (int i = 0; i < 200; ++i) {
            if (Http(port_, "GET", "/nosuchpath").status == 404) return true;
            if (child_.Wait(0ms)) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Waits for the process to end; its exit status, or -signal when killed.
    int Wait() { return child_.Wait().value_or(-1000); }
    void Signal(int sig) { ::kill(child_.pid(), sig); }
    // An API exchange is logged after its reply has gone out, stored first
    // and printed then: waits until the entry of that type has been printed.
    bool Logged(const std::string& type) {
        return child_.WaitForOutput("\"type\": \"" + type + "\"");
    }

    int port() const { return port_; }
    std::string Stdout() const { return child_.Out(); }
    std::string Stderr() const { return child_.Err(); }

private:
    std::vector<std::string> Args(const std::string& db, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"start", "-port", std::to_string(port_), "-db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    int port_;
    ChildProcess child_;
};

class StoreE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvox-e2e-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = (dir_ / "db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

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

    fs::path dir_;
    std::string db_;
};

TEST_F(StoreE2E, EveryExchangeIsLoggedOnceAndServed) {
    Simulator sim(db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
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

    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    auto printed = PrintedEntries(sim.Stdout());
    std::vector<std::string> printed_types;
    for (const auto& e : printed) printed_types.push_back(TypeOf(e));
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
    fs::path log = dir_ / "events.log";
    { std::ofstream(log) << "earlier line\n"; }
    Simulator sim(db_, {"-output", log.string()});
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
    // The exchange is logged after its reply has gone out.
    for (int i = 0; i < 600 && ReadFile(log).find("ZOLServiceConfigSrv") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    std::string text = ReadFile(log);
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    auto printed = PrintedEntries(text);
    ASSERT_EQ(printed.size(), 2u) << text;
    EXPECT_EQ(TypeOf(printed[1]), "ZOLServiceConfigSrv");
    EXPECT_TRUE(PrintedEntries(sim.Stdout()).empty());
}

TEST_F(StoreE2E, InterruptRemovesTheDatabaseDirectory) {
    Simulator sim(db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    EXPECT_TRUE(fs::exists(fs::path(db_) / "number_of_partitions"));
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(fs::exists(db_));
}

TEST_F(StoreE2E, KilledSimulatorsRecordsAreReopened) {
    {
        Simulator first(db_);
        ASSERT_TRUE(first.Ready()) << first.Stderr();
        EXPECT_EQ(Http(first.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
        ASSERT_TRUE(first.Logged("ZOLServiceConfigSrv"));
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait(), -SIGKILL);
    }
    ASSERT_TRUE(fs::exists(db_));
    Simulator second(db_);
    ASSERT_TRUE(second.Ready()) << second.Stderr();
    auto stored = StoredEntries(second.port());
    std::vector<std::string> types;
    for (const auto& e : stored) types.push_back(TypeOf(e));
    EXPECT_EQ(std::count(types.begin(), types.end(), "Configuration"), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), "ZOLServiceConfigSrv"), 1);
}

TEST_F(StoreE2E, SecondStartOnTheSameDatabaseEndsWithStatus2) {
    Simulator first(db_);
    ASSERT_TRUE(first.Ready()) << first.Stderr();
    Simulator second(db_);
    EXPECT_FALSE(second.Ready());
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_NE(second.Stderr().find(db_), std::string::npos) << second.Stderr();
    // The first one still serves its log untouched.
    auto stored = StoredEntries(first.port());
    EXPECT_EQ(stored.size(), 1u);
}

}  // namespace

namespace {

TEST_F(StoreE2E, ResetEmptiesTheStoreAndLeavesTheTwoResetEntries) {
    Simulator sim(db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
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

TEST_F(StoreE2E, LogEntriesComeBackOldestFirst) {
    Simulator sim(db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
    ASSERT_TRUE(sim.Logged("ZOLServiceConfigSrv"));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(Http(sim.port(), "GET", "/internal/get_stoken").status, 200);
    std::vector<std::string> types;
    for (const auto& e : StoredEntries(sim.port())) types.push_back(TypeOf(e));
    EXPECT_EQ(types, (std::vector<std::string>{"Configuration", "ZOLServiceConfigSrv", "Token"}));
}

}  // namespace

namespace {

TEST_F(StoreE2E, ExitLeavesOtherFilesOfTheDirectoryAlone) {
    fs::create_directories(db_);
    std::ofstream(fs::path(db_) / "keep.txt") << "mine";
    Simulator sim(db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    EXPECT_TRUE(fs::exists(fs::path(db_) / "users"));
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(fs::exists(fs::path(db_) / "keep.txt"));
    EXPECT_FALSE(fs::exists(fs::path(db_) / "users"));
    EXPECT_FALSE(fs::exists(fs::path(db_) / "number_of_partitions"));
}

}  // namespace
