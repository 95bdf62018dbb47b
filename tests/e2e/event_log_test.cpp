// The printed and stored event log of the running simulator: administrative
// entries out before their reply, a rotated -output file, readers that go
// away or stall, entries bounded in size, the ending signals, the order of
// the stored log and -log-limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/account_fixture.h"
#include "e2e/process.h"
#include "http/client.h"
#include "json/json.h"

extern char** environ;

namespace kelvox::test {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string TypeLine(const std::string& type) {
    return "\"type\": \"" + type + "\"";
}

http::Response Send(const SimulatorProcess& sim, std::string_view path, std::string body = "") {
    auto reply = http::Post(sim.Url(path), "application/json", std::move(body));
    EXPECT_TRUE(reply.has_value()) << path << ": " << (reply ? "" : reply.error());
    return reply ? *reply : http::Response{};
}

// Every administrative route's entries are in the -output file as soon as
// its reply has arrived, round after round.
TEST(EventLogTest, AdministrativeEntriesArePrintedBeforeTheReply) {
    TempDir scratch;
    const auto log = scratch.path() / "log.json";
    SimulatorProcess sim({"-output", log.string()});
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    struct Case {
        std::string path;
        std::string body;
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"/internal/get_stoken", "", {"Token"}},
        {"/configure", "{}", {"Configuration", "Set Configuration"}},
        {"/reset", "", {"Configuration", "Reset Database"}},
        // An app of the built-in catalogue.
        {"/internal/add_licenses",
         R"({"AdamId": )" + std::to_string(kAppId) + R"(, "Count": 2})",
         {"Add ZOL Items"}},
        {"/internal/associate_users", "all", {"Associate Users"}},
    };
    for (int round = 0; round < 50; ++round) {
        for (const Case& c : cases) {
            std::vector<std::size_t> before;
            const std::string text = ReadFile(log);
            for (const auto& type : c.types) before.push_back(Count(text, TypeLine(type)));
            ASSERT_EQ(Send(sim, c.path, c.body).status, 200) << c.path;
            const std::string after = ReadFile(log);
            for (std::size_t i = 0; i < c.types.size(); ++i)
                ASSERT_EQ(Count(after, TypeLine(c.types[i])), before[i] + 1)
                    << c.path << " round " << round << ": " << c.types[i];
        }
    }
    ASSERT_EQ(Send(sim, "/stop").status, 200);
    EXPECT_NE(ReadFile(log).find(TypeLine("Stop Server")), std::string::npos);
    EXPECT_EQ(sim.child().Wait(), 0);
}

// The -output file moved, truncated or removed between entries: the path
// is opened again, appended to, and each entry is whole in one file.
TEST(EventLogTest, RotatedOutputFileIsOpenedAgain) {
    TempDir scratch;
    const auto log = scratch.path() / "log.json";
    const auto moved = scratch.path() / "log.json.1";
    SimulatorProcess sim({"-output", log.string()});
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    const std::string token = TypeLine("Token");

    std::filesystem::rename(log, moved);
    Send(sim, "/internal/get_stoken");
    EXPECT_EQ(Count(ReadFile(moved), token), 0u);
    EXPECT_TRUE(ReadFile(log).starts_with("{\n" + std::string("  ") + token)) << ReadFile(log);

    std::filesystem::resize_file(log, 0);
    Send(sim, "/internal/get_stoken");
    EXPECT_TRUE(ReadFile(log).starts_with("{\n  " + token)) << "no hole before the entry";
    EXPECT_EQ(Count(ReadFile(log), token), 1u);

    std::filesystem::remove(log);
    Send(sim, "/internal/get_stoken");
    EXPECT_EQ(Count(ReadFile(log), token), 1u);
    auto parsed = json::Parse(ReadFile(log));
    EXPECT_TRUE(parsed.has_value()) << ReadFile(log);
}

// A simulator whose standard output is a pipe the test holds.
class PipedSimulator {
public:
    explicit PipedSimulator(std::vector<std::string> extra = {}) {
        db_ = PrepareDatabase(scratch_.path() / "db");
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        reader_ = out[0];
        std::vector<std::string> args{KELVOX_BINARY, "-port",      std::to_string(port_),
                                      "-db",         db_.string(), "start"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string err = (scratch_.path() / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
    }
    ~PipedSimulator() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        CloseReader();
    }

    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    bool Ready() {
        return WaitUntil([&] { return http::Get(Url("/ZOLServiceConfigSrv")).has_value(); },
                         std::chrono::seconds(60));
    }
    void CloseReader() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }
    std::string Err() const { return ReadFile(scratch_.path() / "err"); }
    const std::filesystem::path& db() const { return db_; }
    // The exit status once the process has ended (waiting for it).
    std::optional<int> Wait() {
        if (!status_ && WaitUntil([&] { return ::waitpid(pid_, &raw_, WNOHANG) == pid_; },
                                  std::chrono::seconds(30)))
            status_ = WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -WTERMSIG(raw_);
        return status_;
    }

private:
    TempDir scratch_;
    std::filesystem::path db_;
    int port_ = FreeLoopbackPort();
    pid_t pid_ = -1;
    int reader_ = -1;
    int raw_ = 0;
    std::optional<int> status_;
};

// Many exchanges, each printing an entry of about a kilobyte: more than a
// pipe holds.
void Exchanges(const PipedSimulator& sim, int count) {
    for (int i = 0; i < count; ++i) {
        auto reply = http::Get(sim.Url("/ZOLServiceConfigSrv"));
        ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error();
        ASSERT_EQ(reply->status, 200);
    }
}

TEST(EventLogTest, ClosedReaderEndsThePrintingOnly) {
    PipedSimulator sim;
    ASSERT_TRUE(sim.Ready()) << sim.Err();
    sim.CloseReader();
    ASSERT_NO_FATAL_FAILURE(Exchanges(sim, 300));
    EXPECT_TRUE(WaitUntil([&] {
        return sim.Err().find("stopped: write: Broken pipe") != std::string::npos;
    })) << sim.Err();
    EXPECT_EQ(Count(sim.Err(), "printing on standard output stopped"), 1u) << sim.Err();
    auto logs = http::Get(sim.Url("/internal/get_logs"));
    ASSERT_TRUE(logs.has_value());
    // Those exchanges and the one that found the simulator ready.
    EXPECT_EQ(Count(logs->body, "\"type\":\"ZOLServiceConfigSrv\""), 301u);
    ASSERT_TRUE(http::Get(sim.Url("/stop")).has_value());
    EXPECT_EQ(sim.Wait(), 0) << sim.Err();
    EXPECT_FALSE(std::filesystem::exists(sim.db()));
}

TEST(EventLogTest, StalledReaderHoldsNothingUp) {
    PipedSimulator sim;
    ASSERT_TRUE(sim.Ready()) << sim.Err();
    ASSERT_NO_FATAL_FAILURE(Exchanges(sim, 500));
    const auto asked = std::chrono::steady_clock::now();
    auto token = http::Get(sim.Url("/internal/get_stoken"));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->status, 200);
    auto stop = http::Get(sim.Url("/stop"));
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->status, 200);
    // The token's and the stop's entries wait a second each for the reader.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_EQ(sim.Wait(), 0) << sim.Err();
}

TEST(EventLogTest, OutputFifoWithoutReaderDoesNotHoldTheStartUp) {
    TempDir scratch;
    const auto fifo = scratch.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SimulatorProcess sim({"-output", fifo.string()});
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    EXPECT_EQ(Send(sim, "/internal/get_stoken").status, 200);
    EXPECT_EQ(Send(sim, "/stop").status, 200);
    EXPECT_EQ(sim.child().Wait(), 0);
}

// Nested arrays print two spaces a level for every element: a small body
// would make an entry of gigabytes. The logged request is a note instead.
TEST(EventLogTest, DeeplyNestedBodyMakesABoundedEntry) {
    TempDir scratch;
    const auto log = scratch.path() / "log.json";
    SimulatorProcess sim({"-output", log.string()});
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    std::string nested = std::string(500, '[') + std::string(500, ']');
    std::string body = "{\"userId\": [" + nested;
    for (int i = 0; i < 79; ++i) body += "," + nested;
    body += "]}";
    auto reply = Send(sim, "/getZOLUserSrv", body);
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(log).find(TypeLine("getZOLUserSrv")) != std::string::npos; }));
    const std::string text = ReadFile(log);
    EXPECT_LT(text.size(), std::size_t{1} << 20);
    EXPECT_NE(text.find("\"body\": \"not logged: an object of "), std::string::npos)
        << text.substr(0, 2000);
    EXPECT_EQ(Send(sim, "/ZOLServiceConfigSrv").status, 200) << "still serving";
}

TEST(EventLogTest, EndingSignalsStopLikeTheInterrupt) {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        TempDir scratch;
        const auto log = scratch.path() / "log.json";
        SimulatorProcess sim({"-output", log.string()});
        ASSERT_TRUE(sim.Ready()) << sim.child().Err();
        Send(sim, "/ZOLServiceConfigSrv");
        EXPECT_EQ(sim.child().Stop(signal), 0) << signal << sim.child().Err();
        EXPECT_FALSE(std::filesystem::exists(sim.db())) << signal;
        EXPECT_EQ(Count(ReadFile(log), TypeLine("ZOLServiceConfigSrv")), 1u)
            << signal << ": every entry logged before the end is printed";
    }
}

// Entries of the same second come back in the order they were logged;
// -log-limit keeps the newest.
TEST(EventLogTest, StoredLogKeepsTheOrderOfLogging) {
    struct Case {
        std::vector<std::string> options;
        std::size_t kept;  // entries get_logs returns
    };
    for (const Case& c : {Case{{}, 41}, Case{{"-log-limit", "7"}, 7}}) {
        SimulatorProcess sim(c.options);
        ASSERT_TRUE(sim.Ready()) << sim.child().Err();
        // Both routes log before their reply: the order is the client's.
        for (int i = 0; i < 20; ++i) {
            Send(sim, "/internal/get_stoken");
            Send(sim, "/internal/associate_users", "all");
        }
        auto logs = http::Get(sim.Url("/internal/get_logs"));
        ASSERT_TRUE(logs.has_value());
        auto parsed = json::Parse(logs->body);
        ASSERT_TRUE(parsed.has_value()) << logs->body;
        const auto& entries = parsed->as_object().find("entries")->as_array();
        ASSERT_EQ(entries.size(), c.kept);
        // Configuration first (when kept), then Token and Associate Users in
        // turn.
        std::vector<std::string> types;
        for (const auto& entry : entries)
            types.push_back(entry.as_object().find("type")->as_string());
        for (std::size_t i = 0; i < types.size(); ++i) {
            const std::size_t from_end = types.size() - i;  // the last: Associate Users
            const char* want = from_end == 41      ? "Configuration"
                               : from_end % 2 == 1 ? "Associate Users"
                                                   : "Token";
            EXPECT_EQ(types[i], want) << i;
        }
    }
}

}  // namespace
}  // namespace kelvox::test
