// Many simulators on one host: started at once with -port 0, each picks a
// free port, tells it in its -ready-file, and is reached by the control
// commands through that file; -bind keeps one on a single address.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "http/client.h"
#include "json/json.h"
#include "simulator/server/ready_file.h"

namespace kelvox::test {
namespace {

namespace fs = std::filesystem;

ProcessResult Kelvox(const std::vector<std::string>& args) {
    return RunProcess(KELVOX_BINARY, args);
}

// A simulator started with -port 0 and a ready file, in a directory of its own.
struct PortlessSimulator {
    explicit PortlessSimulator(const fs::path& dir, std::vector<std::string> extra = {})
        : ready(dir / "ready.json"),
          db(PrepareDatabase(dir / "db")),
          child(KELVOX_BINARY, Args(ready, db, std::move(extra))) {}

    static std::vector<std::string> Args(const fs::path& ready, const fs::path& db,
                                         std::vector<std::string> extra) {
        std::vector<std::string> args{"-port", "0",         "-ready-file", ready.string(),
                                      "-db",   db.string(), "start"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The ready file once written (nothing if the simulator ended first).
    std::optional<sim::ReadyInfo> Ready() {
        std::optional<sim::ReadyInfo> info;
        WaitUntil([&] {
            if (auto read = sim::ReadReadyFile(ready.string())) info = *read;
            return info.has_value() || child.Wait(std::chrono::milliseconds(0)).has_value();
        });
        return info;
    }

    fs::path ready;
    fs::path db;
    ChildProcess child;
};

TEST(ManySimulatorsTest, TenStartedAtOnceEachGetTheirOwnPortAndDirectory) {
    TempDir dir;
    std::vector<std::unique_ptr<PortlessSimulator>> sims;
    for (int i = 0; i < 10; ++i)
        sims.push_back(std::make_unique<PortlessSimulator>(dir.path() / std::to_string(i)));

    std::set<std::int64_t> ports;
    for (auto& sim : sims) {
        auto info = sim->Ready();
        ASSERT_TRUE(info) << sim->child.Err();
        EXPECT_EQ(info->Pid, sim->child.pid());
        EXPECT_EQ(fs::path(info->Db), fs::absolute(sim->db));
        EXPECT_GT(info->Port, 0);
        ports.insert(info->Port);
        // Written once the start configuration is logged and the port listens.
        EXPECT_NE(sim->child.Out().find("\"type\": \"Configuration\""), std::string::npos);
        EXPECT_TRUE(sim->child.WaitForPort(static_cast<int>(info->Port)));
    }
    EXPECT_EQ(ports.size(), sims.size());

    // The control commands find each simulator through its ready file.
    for (auto& sim : sims) {
        auto token = Kelvox({"-ready-file", sim->ready.string(), "stoken"});
        EXPECT_EQ(token.status, 0) << token.err;
        EXPECT_FALSE(token.out.empty());
        auto stopped = Kelvox({"stop", "-ready-file", sim->ready.string()});
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_EQ(sim->child.Wait(), 0);
        EXPECT_FALSE(fs::exists(sim->db / "users"));
    }
}

TEST(ManySimulatorsTest, AMissingOrBrokenReadyFileFailsTheCommand) {
    TempDir dir;
    const fs::path broken = dir.path() / "broken.json";
    {
        std::FILE* f = std::fopen(broken.c_str(), "w");
        std::fputs("{\"pid\": 5}", f);
        std::fclose(f);
    }
    for (const fs::path& file : {dir.path() / "missing.json", broken}) {
        auto result = Kelvox({"-ready-file", file.string(), "stop"});
        EXPECT_EQ(result.status, 1) << file;
        EXPECT_NE(result.err.find(file.string()), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << "nothing is sent";
    }
}

TEST(ManySimulatorsTest, BindKeepsTheSimulatorOnOneAddress) {
    TempDir dir;
    PortlessSimulator sim(dir.path(), {"-bind", "127.0.0.2"});
    auto info = sim.Ready();
    ASSERT_TRUE(info) << sim.child.Err();
    const std::string port = std::to_string(info->Port);
    auto there = http::Post("http://127.0.0.2:" + port + "/internal/get_stoken", "text/plain", "");
    ASSERT_TRUE(there) << there.error();
    EXPECT_EQ(there->status, 200);
    EXPECT_FALSE(http::Post("http://127.0.0.1:" + port + "/internal/get_stoken", "text/plain", ""));

    // An address that is not this host's ends the start as a busy port does.
    TempDir other;
    auto refused = Kelvox(
        {"-port", "0", "-db", (other.path() / "db").string(), "-bind", "192.0.2.1", "start"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("listen tcp 192.0.2.1:0: bind: "), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace kelvox::test
