// Start-up time and memory footprint of the simulator, and the memory the
// same licenses take in the engine and in SQLite.
//
//   start    the kelvox binary is started ("start -port P -db DIR
//            -debug=false -output /dev/null") and asked for an unknown path
//            until it answers; the time from starting the process to the
//            reply, median of --starts starts, on an empty directory (a new
//            one each time; stopped with SIGINT, which removes the store) and
//            on a directory holding --docs licenses in the store's "licenses"
//            collection with its indexes (stopped with SIGKILL, which keeps
//            the directory as it is), and on the same directory as a process
//            killed in the middle of a change to the licenses leaves it
//   kelvox   the simulator's resident memory (VmRSS): at its first reply,
//            idle 5 s later (two background syncs have run since: an idle
//            database lets go of its pages after a sync interval with no
//            use), right after it dumped every license
//            (/internal/dump_licenses) and idle 5 s after that
//   engine / sqlite
//            the resident memory of a fresh process of its own holding the
//            same licenses: after opening and one lookup; loaded, right after
//            20,000 lookups by licenseId and a scan, each document read and
//            parsed; idle 5 s after that
//
// Usage: bench_start [--kelvox PATH] [--starts N] [--docs N] [--dir PATH]
// The directories are made under PATH (default $TMPDIR or /tmp) and removed
// afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "json/json.h"
#include "license_docs.h"

namespace {

namespace engine = kelvox::engine;
namespace fs = std::filesystem;
using kelvox::json::Value;
using Clock = std::chrono::steady_clock;

// The record store's indexes of its "licenses" collection.
const std::vector<std::string> kLicenseIndexes = {"adamId", "licenseId", "userId", "pricingParam",
                                                  "serialNumber"};
constexpr int kLookups = 20'000;
constexpr auto kIdle = std::chrono::seconds(5);

struct Options {
    std::string kelvox = KELVOX_BINARY;
    int starts = 20;
    std::int64_t docs = 100'000;
    std::string dir;
};

[[noreturn]] void Fail(const std::string& what) {
    fmt::print(stderr, "bench_start: {}\n", what);
    std::exit(1);
}

// Resident memory of a process in KiB.
std::int64_t RssKiB(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// ---- Talking to the simulator -------------------------------------------------

int FreePort() {
    // Bound as kelvox binds (every interface, IPv4 mapped, reusing
    // addresses), so the port is one kelvox can bind too.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fail("no free port");
    ::close(fd);
    return ntohs(addr.sin6_port);
}

// One GET; the whole reply, or nothing when no connection could be made.
std::string Get(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", path);
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

struct Simulator {
    pid_t pid;
    int port;
    double startMs;  // from starting the process to its first reply
};

Simulator Start(const Options& opt, const std::string& dir) {
    const int port = FreePort();
    std::fflush(stdout);  // the child must not print what the parent buffered
    const auto begin = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        const std::string portText = std::to_string(port);
        ::execl(opt.kelvox.c_str(), "kelvox", "start", "-port", portText.c_str(), "-db",
                dir.c_str(), "-debug=false", "-output", "/dev/null", nullptr);
        std::_Exit(127);
    }
    while (Get(port, "/nosuchpath").rfind("HTTP/1.1 404", 0) != 0) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) Fail("kelvox ended before answering");
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return {pid, port, std::chrono::duration<double, std::milli>(Clock::now() - begin).count()};
}

void Stop(const Simulator& sim, int signal) {
    ::kill(sim.pid, signal);
    ::waitpid(sim.pid, nullptr, 0);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Median, fastest and slowest start on the directory; `prepare` runs before
// each start.
void MeasureStarts(
    const Options& opt, const std::string& what, const std::string& dir, int signal,
    const std::function<void()>& prepare = [] {}) {
    std::vector<double> ms;
    for (int i = 0; i < opt.starts; ++i) {
        prepare();
        Simulator sim = Start(opt, dir);
        ms.push_back(sim.startMs);
        Stop(sim, signal);
    }
    fmt::print("start, {:<28} median {:7.1f} ms   fastest {:7.1f}   slowest {:7.1f}\n", what,
               Median(ms), *std::min_element(ms.begin(), ms.end()),
               *std::max_element(ms.begin(), ms.end()));
    std::fflush(stdout);
}

void MeasureSimulatorMemory(const Options& opt, const std::string& what, const std::string& dir,
                            int signal, bool dump) {
    Simulator sim = Start(opt, dir);
    const std::int64_t first = RssKiB(sim.pid);
    std::this_thread::sleep_for(kIdle);
    fmt::print("kelvox, {:<27} RSS at first reply {:7} KiB   idle {:7} KiB\n", what, first,
               RssKiB(sim.pid));
    if (dump) {
        const std::string licenses = Get(sim.port, "/internal/dump_licenses");
        const std::int64_t loaded = RssKiB(sim.pid);
        std::this_thread::sleep_for(kIdle);
        fmt::print("kelvox, {:<27} RSS after dumping {} bytes {:7} KiB   idle {:7} KiB\n", what,
                   licenses.size(), loaded, RssKiB(sim.pid));
    }
    std::fflush(stdout);
    Stop(sim, signal);
}

// ---- The licenses in the engine and in SQLite ----------------------------------

void BuildEngineDir(const std::string& dir, const std::vector<Value>& docs) {
    auto db = engine::DB::OpenDB(dir);
    if (!db) Fail(db.error());
    if (auto st = (*db)->Create("licenses"); !st) Fail(st.error());
    auto col = (*db)->Use("licenses");
    for (const auto& member : kLicenseIndexes)
        if (auto st = col->Index({member}); !st) Fail(st.error());
    for (const Value& doc : docs)
        if (auto id = col->Insert(doc); !id) Fail(id.error());
    if (auto st = (*db)->Close(); !st) Fail(st.error());
}

void Exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail(sql + ": " + sqlite3_errmsg(db));
}

void BuildSqliteFile(const std::string& path, const std::vector<Value>& docs) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=OFF");
    Exec(db, "CREATE TABLE licenses (id INTEGER PRIMARY KEY, doc TEXT NOT NULL)");
    for (const auto& m : kLicenseIndexes)
        Exec(db,
             fmt::format("CREATE INDEX licenses_{0} ON licenses (json_extract(doc, '$.{0}'))", m));
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO licenses (doc) VALUES (?1)", -1, &insert, nullptr);
    for (const Value& doc : docs) {
        const std::string text = kelvox::json::Write(doc);
        sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    sqlite3_close(db);
}

std::vector<double> LookupKeys(std::int64_t docs) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::int64_t> licenseId(1, docs);
    std::vector<double> keys;
    for (int i = 0; i < kLookups; ++i) keys.push_back(static_cast<double>(licenseId(rng)));
    return keys;
}

void Parse(std::string_view text) {
    if (!kelvox::json::Parse(text)) Fail("a stored document does not parse");
}

// The three figures of a child process, printed for the parent.
void ReportChild(std::int64_t opened, std::int64_t loaded) {
    std::this_thread::sleep_for(kIdle);
    fmt::print("{} {} {}\n", opened, loaded, RssKiB(::getpid()));
}

void EngineChild(const std::string& dir, std::int64_t docs) {
    auto db = engine::DB::OpenDB(dir);
    if (!db) Fail(db.error());
    auto col = (*db)->Use("licenses");
    auto lookup = [&](double licenseId) {
        kelvox::json::Object q;
        q.set("eq", licenseId);
        q.set("in", kelvox::json::Array{Value("licenseId")});
        engine::IdSet ids;
        if (auto st = engine::EvalQuery(Value(std::move(q)), *col, ids); !st) Fail(st.error());
        for (std::int64_t id : ids)
            if (!col->Read(id)) Fail("a document cannot be read");
    };
    lookup(1);
    const std::int64_t opened = RssKiB(::getpid());
    for (double key : LookupKeys(docs)) lookup(key);
    col->ForEachDoc([](std::int64_t, std::string_view bytes) {
        Parse(bytes);
        return true;
    });
    ReportChild(opened, RssKiB(::getpid()));
}

void SqliteChild(const std::string& path, std::int64_t docs) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    sqlite3_stmt* lookup = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, doc FROM licenses WHERE json_extract(doc, '$.licenseId') = ?1",
                       -1, &lookup, nullptr);
    auto readRows = [](sqlite3_stmt* s) {
        while (sqlite3_step(s) == SQLITE_ROW)
            Parse(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, 1))));
        sqlite3_reset(s);
    };
    sqlite3_bind_double(lookup, 1, 1);
    readRows(lookup);
    const std::int64_t opened = RssKiB(::getpid());
    for (double key : LookupKeys(docs)) {
        sqlite3_bind_double(lookup, 1, key);
        readRows(lookup);
    }
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, doc FROM licenses", -1, &scan, nullptr);
    readRows(scan);
    ReportChild(opened, RssKiB(::getpid()));
}

// Runs this program again as a child measuring one side; prints its figures.
void MeasureSide(const std::string& self, const std::string& side, const std::string& path,
                 std::int64_t docs) {
    const std::string command =
        fmt::format("{} --side {} --path {} --docs {}", self, side, path, docs);
    FILE* child = ::popen(command.c_str(), "r");
    std::int64_t opened = 0, loaded = 0, idle = 0;
    if (!child || std::fscanf(child, "%ld %ld %ld", &opened, &loaded, &idle) != 3)
        Fail(side + " child failed");
    ::pclose(child);
    fmt::print("{:<6}  RSS opened {:7} KiB   loaded {:7} KiB   idle {:7} KiB\n", side, opened,
               loaded, idle);
    std::fflush(stdout);
}

Options ParseOptions(int argc, char** argv, std::string& side, std::string& path) {
    Options o;
    if (const char* tmp = std::getenv("TMPDIR")) o.dir = tmp;
    if (o.dir.empty()) o.dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], val = argv[i + 1];
        if (arg == "--kelvox")
            o.kelvox = val;
        else if (arg == "--starts")
            o.starts = std::stoi(val);
        else if (arg == "--docs")
            o.docs = std::stoll(val);
        else if (arg == "--dir")
            o.dir = val;
        else if (arg == "--side")
            side = val;
        else if (arg == "--path")
            path = val;
        else
            Fail("usage: bench_start [--kelvox PATH] [--starts N] [--docs N] [--dir PATH]");
    }
    if (argc % 2 == 0 || o.starts < 1 || o.docs < 1)
        Fail("usage: bench_start [--kelvox PATH] [--starts N] [--docs N] [--dir PATH]");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::string side, path;
    const Options opt = ParseOptions(argc, argv, side, path);
    if (side == "engine") EngineChild(path, opt.docs);
    if (side == "sqlite") SqliteChild(path, opt.docs);
    if (!side.empty()) return 0;

    std::string work = opt.dir + "/kelvox-start-XXXXXX";
    if (!::mkdtemp(work.data())) Fail("cannot create a directory under " + opt.dir);
    fmt::print("{} starts each; {} licenses; {} CPUs\n", opt.starts, opt.docs,
               ::sysconf(_SC_NPROCESSORS_ONLN));
    MeasureStarts(opt, "empty directory", work + "/empty", SIGINT);
    MeasureSimulatorMemory(opt, "empty directory", work + "/empty", SIGINT, false);

    const std::vector<Value> docs = kelvox::bench::MakeLicenses(opt.docs);
    BuildEngineDir(work + "/licenses", docs);
    BuildSqliteFile(work + "/licenses.sqlite", docs);
    MeasureSide(argv[0], "engine", work + "/licenses", opt.docs);
    MeasureSide(argv[0], "sqlite", work + "/licenses.sqlite", opt.docs);
    MeasureStarts(opt, fmt::format("{} licenses", opt.docs), work + "/licenses", SIGKILL);
    MeasureSimulatorMemory(opt, fmt::format("{} licenses", opt.docs), work + "/licenses", SIGKILL,
                           true);
    // As a process killed in the middle of a change to the licenses leaves
    // the store: the licenses' indexes are refilled and the account repaired.
    MeasureStarts(opt, fmt::format("{} licenses, cut", opt.docs), work + "/licenses", SIGKILL, [&] {
        const std::int64_t underWay[2] = {1, 1};
        std::ofstream(work + "/licenses/licenses/in_flight", std::ios::binary | std::ios::in)
            .write(reinterpret_cast<const char*>(underWay), sizeof underWay);
    });
    fs::remove_all(work);
    return 0;
}
