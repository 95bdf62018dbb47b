/*
 * Starts programs with posix_spawn and collects their output and status in two ways. RunProcess
 * reads pipes until they close and then reaps the child, while ChildProcess sends output to files
 * that can be read again at any time and polls for the end. In ChildProcess a set status_ means
 * that the child has been reaped or never started, and from then on pid_ is neither signalled nor
 * waited for. SimulatorProcess builds on it: it prepares a database, picks a port and launches the
 * binary on construction, after which Ready has to succeed before requests are sent.
 */
#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvox::test {
namespace {

using Clock = std::chrono::steady_clock;

// argv or envp storage: the strings and a null-terminated pointer list.
class CStrings {
public:
    // The pointers are taken from the member after the move, so they refer to storage this object
    // owns. They hold only as long as the object does, and a copy would still point into the
    // source's strings.
    explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

CStrings Argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return CStrings(std::move(all));
}

// The inherited environment with the extra entries added (replacing
// entries of the same name).
CStrings Envp(const std::vector<std::string>& extra) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // The name keeps its "=", so an extra entry "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATHEXT=y" alone.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.starts_with(name);
        if (!replaced) all.push_back(entry);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return CStrings(std::move(all));
}

// Exit code 1 gives 1, and death by SIGKILL gives -9.
int DecodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads both pipes until both are closed.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN, because a closed pipe may report only
            // POLLHUP and the read returning 0 is what ends it.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished pipe stays in the array
                // without waking the loop again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of this child and of others started at the
    // same time by other threads, which would otherwise hold a write end open and delay the end of
    // the output. The copies made by dup2 stay open in the child.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    CStrings argv = Argv(program, args);
    CStrings envp = Envp(env);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.get(), envp.get());
    // The parent's write ends are closed right after the spawn, since Drain would never see the
    // end of the output while they are open.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "cannot start " + program + ": " + std::strerror(rc);
        return result;
    }
    // Draining comes before waitpid: a child with more output than a pipe holds would never exit
    // if nobody read it.
    Drain(out_pipe[0], err_pipe[0], result.out, result.err);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = DecodeStatus(raw);
    return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
    // Without a directory for the output files nothing is started, and the status set here makes
    // Wait return at once.
    if (dir_.path().empty()) {
        status_ = -1;
        return;
    }
    const std::string out = (dir_.path() / "stdout").string();
    const std::string err = (dir_.path() / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CStrings argv = Argv(program, args);
    CStrings envp = Envp(env);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // A failed spawn leaves no usable pid. Setting the status as well keeps Wait from calling
        // waitpid with -1, which would reap any child of the test process. The message goes to the
        // file that Err reads.
        pid_ = -1;
        status_ = -1;
        std::ofstream(err) << "cannot start " << program << ": " << std::strerror(rc);
    }
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) Stop(SIGKILL);
}

std::string ChildProcess::Out() const {
    return dir_.path().empty() ? "" : ReadFile(dir_.path() / "stdout");
}
std::string ChildProcess::Err() const {
    return dir_.path().empty() ? "" : ReadFile(dir_.path() / "stderr");
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto printed = [&] { return Out().find(text) != std::string::npos; };
    // The wait also ends with the child. The text is then looked up once more, since it may have
    // been printed between the last read and the exit.
    WaitUntil([&] { return printed() || Wait(std::chrono::milliseconds(0)).has_value(); }, timeout);
    return printed();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        // WNOHANG makes each pass a quick check, so a timeout of 0 polls once. The child can be
        // reaped only once, so the decoded status is kept for later calls.
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = DecodeStatus(raw);
        } else if (done < 0 && errno != EINTR) {
            status_ = -1;
        } else if (Clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return status_;
}

std::optional<int> ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent then.
    if (!status_ && pid_ > 0) ::kill(pid_, signal);
    return Wait(timeout);
}

namespace {

bool Connects(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

bool ChildProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!Connects(port)) {
        // The connection is tried first, so even a timeout of 0 makes one attempt. A child that
        // has ended stops the wait early.
        if (Wait(std::chrono::milliseconds(0)) || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int FreeLoopbackPort() {
    // Bound as the simulator binds (every interface, IPv6 with IPv4 mapped,
    // reusing addresses), so that the kernel picks a port the simulator can
    // bind too: a loopback-only bind may get a port that a closed client
    // connection still holds in TIME_WAIT, which the wildcard bind refuses.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
    }
    ::close(fd);
    return port;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        // The condition is checked a last time because it may have come true since the previous
        // check.
        if (Clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::filesystem::path PrepareDatabase(std::filesystem::path db) {
    std::error_code ignored;
    std::filesystem::create_directories(db, ignored);
    if (!std::filesystem::exists(db / "number_of_partitions"))
        std::ofstream(db / "number_of_partitions") << 1;
    return db;
}

// Members are initialized in the order of their declaration, and child_ comes last because its
// arguments need db_ and port_. It is therefore destroyed first, before own_ removes the directory
// the simulator works in.
SimulatorProcess::SimulatorProcess(std::vector<std::string> args, std::filesystem::path db)
    : db_(db.empty() ? PrepareDatabase(own_.path() / "db") : std::move(db)),
      port_(FreeLoopbackPort()),
      child_(KELVOX_BINARY, Args(port_, db_, std::move(args))) {}

SimulatorProcess::~SimulatorProcess() {
    if (!child_.Wait(std::chrono::milliseconds(0))) child_.Stop(SIGINT);
}

// Creating a store takes long on a busy machine: the limit only guards
// against a hang.
bool SimulatorProcess::Ready() {
    return child_.WaitForOutput("Server ready\n", std::chrono::minutes(3)) &&
           child_.WaitForPort(port_);
}

std::string SimulatorProcess::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> SimulatorProcess::Args(int port, const std::filesystem::path& db,
                                                std::vector<std::string> args) {
    // The port and database options go before "start" and the test's own arguments after it.
    std::vector<std::string> all{"-port", std::to_string(port), "-db", db.string(), "start"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace kelvox::test
