// The simulator's store from the outside: event-log entries of API exchanges
// (printed and served by "/internal/get_logs"), appending to -output, the
// database directory across interrupts, kills and a second start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Reply {
    int status = 0;
    std::string body;
};

// One HTTP/1.0 exchange on the loopback address; status 0 when no
// connection could be made.
Reply Http(int port, const std::string& method, const std::string& path,
           const std::string& body = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
    ::close(fd);
    Reply reply;
    if (raw.size() > 12) reply.status = std::atoi(raw.c_str() + 9);
    if (auto pos = raw.find("\r\n\r\n"); pos != std::string::npos) reply.body = raw.substr(pos + 4);
    return reply;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The JSON objects printed one after another, each starting with a line "{"
// and ending with a line "}" (debug lines in between are skipped).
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

class Simulator {
public:
    Simulator(const fs::path& dir, std::string db, std::vector<std::string> extra = {})
        : port_(FreePort()), out_(dir / ("out-" + std::to_string(port_))), db_(std::move(db)) {
        std::vector<std::string> args = {KELVOX_BINARY, "start", "-port", std::to_string(port_),
                                         "-db", db_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open((out_.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Simulator() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until the server answers or the process ended; true when it answers.
    bool Ready() {
        for (int i = 0; i < 200; ++i) {
            if (Http(port_, "GET", "/nosuchpath").status == 404) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = status;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Waits for the process to end; its exit status, or -1 when killed.
    int Wait() {
        if (!exited_) {
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void Signal(int sig) { ::kill(pid_, sig); }

    int port() const { return port_; }
    std::string Stdout() const { return ReadFile(out_); }
    std::string Stderr() const { return ReadFile(out_.string() + ".err"); }

private:
    int port_;
    fs::path out_;
    std::string db_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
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
    Simulator sim(dir_, db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
    EXPECT_EQ(Http(sim.port(), "POST", "/getZOLUserSrv", "not json").status, 400);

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
    Simulator sim(dir_, db_, {"-output", log.string()});
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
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
    Simulator sim(dir_, db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    EXPECT_TRUE(fs::exists(fs::path(db_) / "number_of_partitions"));
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(fs::exists(db_));
}

TEST_F(StoreE2E, KilledSimulatorsRecordsAreReopened) {
    {
        Simulator first(dir_, db_);
        ASSERT_TRUE(first.Ready()) << first.Stderr();
        EXPECT_EQ(Http(first.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait(), -1);
    }
    ASSERT_TRUE(fs::exists(db_));
    Simulator second(dir_, db_);
    ASSERT_TRUE(second.Ready()) << second.Stderr();
    auto stored = StoredEntries(second.port());
    std::vector<std::string> types;
    for (const auto& e : stored) types.push_back(TypeOf(e));
    EXPECT_EQ(std::count(types.begin(), types.end(), "Configuration"), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), "ZOLServiceConfigSrv"), 1);
}

TEST_F(StoreE2E, SecondStartOnTheSameDatabaseEndsWithStatus2) {
    Simulator first(dir_, db_);
    ASSERT_TRUE(first.Ready()) << first.Stderr();
    Simulator second(dir_, db_);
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
    Simulator sim(dir_, db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    auto token = kelvox::json::Parse(Http(sim.port(), "GET", "/internal/get_stoken").body);
    ASSERT_TRUE(token && token->is_object());
    std::string stoken = token->as_object().find("sToken")->as_string();
    auto registered = Http(sim.port(), "POST", "/registerZOLUserSrv",
                           R"({"sToken": ")" + stoken + R"(", "clientUserIdStr": "u1"})");
    EXPECT_EQ(registered.status, 200) << registered.body;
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
    Simulator sim(dir_, db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(Http(sim.port(), "GET", "/ZOLServiceConfigSrv").status, 200);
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
    Simulator sim(dir_, db_);
    ASSERT_TRUE(sim.Ready()) << sim.Stderr();
    EXPECT_TRUE(fs::exists(fs::path(db_) / "users"));
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(fs::exists(fs::path(db_) / "keep.txt"));
    EXPECT_FALSE(fs::exists(fs::path(db_) / "users"));
    EXPECT_FALSE(fs::exists(fs::path(db_) / "number_of_partitions"));
}

}  // namespace
