// Helpers for end-to-end tests that run the kelvox binary: run a command to
// completion capturing its output and exit status, or start a long-running
// child, read what it has printed so far and stop it; start a simulator
// (the one launcher of the end-to-end tests); plus a free loopback port, a
// wait for a condition and a fresh temporary directory for a test.
//
// Used by the tests under tests/e2e. A ChildProcess or SimulatorProcess
// belongs to one test thread; the free functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace kelvox::test {

struct ProcessResult {
    int status = -1;  // exit status, or -signal when killed by a signal
    std::string out;  // everything written on standard output
    std::string err;  // everything written on standard error
};

// Runs program with args (extra environment entries "NAME=value" are added
// to the inherited environment) and waits for it to end. Standard input is
// empty.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});

// A child process whose standard output and error go to files, so that they
// can be read at any time while it runs. The destructor kills the child
// (SIGKILL) if it still runs and removes the files.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string Out() const;
    std::string Err() const;

    // Waits until standard output contains text or the child has ended;
    // true when the text was seen. timeout only guards against a hang.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the child to end; its status (as ProcessResult::status), or
    // nothing if it is still running after timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends the signal and waits for the child to end; its status.
    std::optional<int> Stop(int signal,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until a connection to 127.0.0.1:port succeeds (a simulator
    // listens once its start configuration is installed) or the child has
    // ended; true in the first case.
    bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    TempDir dir_;  // holds the files of standard output and error
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Waits until condition() holds; true when it did before timeout, which
// only guards against a hang. Polls every 10 ms.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Makes a database directory (if missing) holding a "number_of_partitions"
// file that says 1 (unless it has one already): the simulator then creates
// its store with one partition per collection, the cheapest to make. Returns
// the directory.
std::filesystem::path PrepareDatabase(std::filesystem::path db);

// A simulator under test: `kelvox -port P -db DB start args...` on a free
// loopback port P. Without a database directory of the test's choosing it
// gets a new one of its own, prepared by PrepareDatabase; a directory the
// test names is used as it stands. The destructor interrupts a simulator
// still running (which removes its store) and kills it if that does not
// end it.
class SimulatorProcess {
public:
    explicit SimulatorProcess(std::vector<std::string> args = {}, std::filesystem::path db = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Waits until it has printed "Server ready" and then until its port
    // accepts connections (it listens once the start-up configuration is
    // logged); false when it ended first.
    bool Ready();
    // Waits until standard output holds text; false when the simulator
    // ended without printing it. An exchange's event-log entry is printed
    // after its reply has gone out, so a test waits for the entry before it
    // reads the log or ends the simulator.
    bool Printed(const std::string& text) { return child_.WaitForOutput(text); }
    // Waits for the printed event-log entry of that type.
    bool Logged(const std::string& type) { return Printed("\"type\": \"" + type + "\""); }

    int port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    const std::filesystem::path& db() const { return db_; }
    std::string Url(std::string_view path) const;
    ChildProcess& child() { return child_; }

private:
    static std::vector<std::string> Args(int port, const std::filesystem::path& db,
                                         std::vector<std::string> args);

    TempDir own_;
    std::filesystem::path db_;
    int port_;
    ChildProcess child_;
};

}  // namespace kelvox::test
