// Helpers for end-to-end tests that run the kelvox binary: run a command to
// completion capturing its output and exit status, or start a long-running
// child (a simulator), read what it has printed so far and stop it; plus a
// free loopback port and a fresh temporary directory for a test.
//
// Used by the tests under tests/e2e. A ChildProcess belongs to one test
// thread; the free functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
    std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until a connection to 127.0.0.1:port succeeds (a simulator
    // listens once its start configuration is installed) or the child has
    // ended; true in the first case.
    bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// A new empty directory under the system's temporary directory, removed
// with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kelvox::test
