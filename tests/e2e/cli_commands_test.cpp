// The control commands of the real binary: against a running simulator,
// against a port where nothing listens, and against a stand-in HTTP server
// that records every request it gets and answers what the test tells it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/account_fixture.h"
#include "e2e/process.h"
#include "e2e/users_fixture.h"
#include "json/json.h"
#include "simulator/common/base64.h"
#include "simulator/common/request_values.h"

namespace kelvox::test {
namespace {

namespace fs = std::filesystem;

ProcessResult Kelvox(const std::vector<std::string>& args) {
    return RunProcess(KELVOX_BINARY, args);
}

// A file that cannot be opened reads as an empty string, so a missing result shows up as a failed
// comparison in the calling test.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is in the file before a child process is started to read it.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What a command prints on standard output when it cannot connect; the underlying cause is checked
// separately on standard error.
std::string ConnectError(int port) {
    return "Error connecting to server http://127.0.0.1:" + std::to_string(port) +
           "\nMake sure the ZOL simulator is running.\n";
}

// A request as the stand-in server received it.
struct Received {
    std::string method;
    // Kept with its query string, e.g. "/lookup?id=5", although the canned reply is chosen by the
    // path alone.
    std::string target;
    // Empty when the request has no such header, which is what the tests expect of a GET.
    std::string content_type;
    std::string body;
};

struct Canned {
    int status = 200;
    std::string body;
};

// A plain HTTP server on a loopback port: one request per connection,
// answered with the canned reply of its path (404 "404 page not found"
// for any other path), every request recorded.
class StandInServer {
public:
    explicit StandInServer(std::map<std::string, Canned> replies = {})
        : replies_(std::move(replies)) {
        // The port in the address stays zero, so the system picks a free one at bind; getsockname
        // then reads the choice back into the same structure for port_.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last because Serve uses the listener at once, and a connection must find the
        // socket already listening.
        thread_ = std::thread([this] { Serve(); });
    }
    ~StandInServer() {
        // The flag ends the loop in Serve, and the join comes before the close so that the thread
        // cannot poll or accept on a descriptor that is already closed.
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so a test can inspect it while the server thread goes on
    // appending.
    std::vector<Received> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void Serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            // A bare accept would block until the next client and the destructor's join would
            // hang. Waking after 20 ms without a connection lets the loop look at stopping_ again.
            if (::poll(&ready, 1, 20) <= 0) continue;
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // Connections are handled one after the other on this thread, so requests_ keeps the
            // order in which they were accepted.
            Answer(connection);
            ::close(connection);
        }
    }

    void Answer(int connection) {
        std::string text = ReadRequest(connection);
        Received request = Parse(text);
        Canned reply{404, "404 page not found\n"};
        // Without a question mark, find gives npos and substr keeps the whole target. The path is
        // a string of its own, so it is unaffected when the request is moved away below.
        std::string path = request.target.substr(0, request.target.find('?'));
        if (auto found = replies_.find(path); found != replies_.end()) reply = found->second;
        {
            // Recording comes before sending: once a client has its reply and exits, the test is
            // sure to find the request in requests(). The scope releases the lock before the
            // socket is written.
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                          " Whatever\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        // send may take less than it was given, so the sent bytes are cut off the front until
        // nothing is left. MSG_NOSIGNAL makes a connection closed by the client return an error
        // here instead of raising SIGPIPE, which would end the test process.
        for (std::string_view rest = out; !rest.empty();) {
            ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The head and as much body as Content-Length announces.
    static std::string ReadRequest(int connection) {
        std::string text;
        char buffer[4096];
        // npos means that the length is still unknown because the head has not arrived completely.
        std::size_t wanted = std::string::npos;
        // A request can arrive in several pieces, so reading goes on until the announced size is
        // there. Waiting for the end of the stream instead could deadlock, as the client may keep
        // its side open while it waits for the reply.
        while (wanted == std::string::npos || text.size() < wanted) {
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            // The blank line ends the head. If it is found at position 100 and Content-Length is
            // 20, the request is complete at 100 + 4 + 20 = 124 bytes.
            auto head_end = text.find("\r\n\r\n");
            if (head_end != std::string::npos && wanted == std::string::npos)
                wanted = head_end + 4 + ContentLength(text.substr(0, head_end));
        }
        return text;
    }

    // The name must be passed in lower case, since it is searched in a lowered copy of the head.
    // The value is cut from the original text and so keeps its case; both strings have the same
    // positions because lowering works byte by byte.
    static std::string Header(const std::string& head, std::string name) {
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the match to the start of a header line, so the same word
        // inside a value or in the request line is not taken for the header.
        auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        // Skips the two bytes of the line break and the colon besides the name itself.
        at += name.size() + 3;
        // The last header has no line break behind it because the head was cut before the blank
        // line. The search then gives npos, and the length computed from it reaches past the end,
        // which substr limits to the rest of the text.
        auto end = head.find("\r\n", at);
        return std::string(sim::TrimSpace(head.substr(at, end - at)));
    }

    static std::size_t ContentLength(const std::string& head) {
        std::string value = Header(head, "content-length");
        // A request without the header counts as having no body, so reading a GET stops right
        // after its head.
        return value.empty() ? 0 : std::stoul(value);
    }

    static Received Parse(const std::string& text) {
        Received request;
        // If the connection ended before the blank line, npos makes the whole text the head and
        // the body stays empty.
        auto head_end = text.find("\r\n\r\n");
        std::string head = text.substr(0, head_end);
        // Extraction splits the request line at white space: "GET /stop HTTP/1.1" gives the method
        // and the target, and the protocol version is left unread.
        std::istringstream line(head.substr(0, head.find("\r\n")));
        line >> request.method >> request.target;
        request.content_type = Header(head, "content-type");
        if (head_end != std::string::npos) request.body = text.substr(head_end + 4);
        return request;
    }

    // Filled before the thread starts and not changed afterwards, so it is read without the lock.
    std::map<std::string, Canned> replies_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the destroying thread and read by the server thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards requests_, which both threads touch; mutable so that the const accessor can lock it.
    mutable std::mutex mutex_;
    std::vector<Received> requests_;
};

// Puts the address options in front of the command word, so options in args come later on the
// command line and take precedence over them when repeated.
std::vector<std::string> At(int port, std::vector<std::string> args) {
    std::vector<std::string> all{"-host", "127.0.0.1", "-port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// ---- Against a port where nothing listens ----------------------------------

TEST(ControlCommandsTest, NoServerPrintsTheConnectionMessageAndFails) {
    const int port = FreeLoopbackPort();
    const std::string refused = ConnectError(port);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"stop"},
         "Error stopping the server http://127.0.0.1:" + std::to_string(port) +
             "\nMake sure the ZOL simulator is running.\n"},
        {{"stoken"}, refused},
        {{"log"}, refused},
        {{"reset"}, "Reseting server, please wait...\n" + refused},
        {{"associateusers", "-all"}, refused},
        {{"associateusers", "A"}, refused},
        {{"dumplicenses"}, refused},
        {{"dumpusers"}, refused},
        {{"addzollicense", "-adamId", "5"}, refused},  // the simulator's catalog is asked
    };
    for (const auto& [args, out] : cases) {
        ProcessResult r = Kelvox(At(port, args));
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, out) << args[0];
        EXPECT_TRUE(r.err.ends_with("onnection refused\n")) << r.err;
        EXPECT_NE(r.err.find(":" + std::to_string(port)), std::string::npos) << r.err;
    }
}

TEST(ControlCommandsTest, HostAndPortMayStandBeforeOrAfterTheCommandWord) {
    const int port = FreeLoopbackPort();
    const std::string p = std::to_string(port);
    // In the last two cases an address is given twice and the later value has to win, with -p and
    // -port naming the same setting. Port 1 and the unresolvable host are the losing values; were
    // one of them used, the printed address would differ from the expected one.
    const std::vector<std::string> cases[] = {
        {"-host", "127.0.0.1", "-port", p, "dumpusers"},
        {"dumpusers", "-host", "127.0.0.1", "-port", p},
        {"-host", "127.0.0.1", "-p", "1", "-port", p, "dumpusers"},
        {"-host", "nowhere.invalid", "-port", "1", "dumpusers", "-host=127.0.0.1", "-p", p},
    };
    for (const auto& args : cases) {
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, ConnectError(port)) << ::testing::PrintToString(args);
    }
}

TEST(ControlCommandsTest, UnresolvableHostIsAConnectionFailure) {
    // Names under "invalid" are reserved and do not resolve, so the failure happens at name
    // lookup, before any port is tried.
    ProcessResult r = Kelvox({"-host", "nowhere.invalid", "-port", "8080", "stoken"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error connecting to server http://nowhere.invalid:8080\n"
              "Make sure the ZOL simulator is running.\n");
    EXPECT_NE(r.err.find("nowhere.invalid"), std::string::npos) << r.err;
}

// ---- Against a server that refuses ---------------------------------------------

// A reply other than 200 fails the command: its status and text on standard
// error, exit status 1, and nothing of a success printed.
TEST(ControlCommandsTest, RefusedRepliesFailWithTheirStatusAndText) {
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    WriteFile(config, "{}");
    StandInServer server({{"/configure", {413, "Request body too large\n"}},
                          {"/reset", {500, "Reset failed"}},
                          {"/lookup", {200, R"({"resultCount":1,"results":[{"kind":"EBOOK"}]})"}},
                          {"/internal/add_licenses", {500, "Too many licenses"}}});
    const std::string missing = "404 404 page not found\n";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        std::string method, target, content_type;
    };
    const Case cases[] = {
        {{"stop"}, "", missing, "POST", "/stop", "text/plain"},
        {{"reset"},
         "Reseting server, please wait...\n",
         "500 Reset failed\n",
         "POST",
         "/reset",
         "text/plain"},
        {{"configure", config.string()},
         "",
         "413 Request body too large\n",
         "POST",
         "/configure",
         "text/plain"},
        {{"addzollicense", "-adamId", "5"},
         "",
         "500 Too many licenses\n",
         "POST",
         "/internal/add_licenses",
         "text/plain"},
        {{"associateusers", "-all"},
         "",
         missing,
         "POST",
         "/internal/associate_users",
         "text/plain"},
        {{"stoken"}, "", missing, "GET", "/internal/get_stoken", ""},
        {{"log"}, "", missing, "GET", "/internal/get_logs", ""},
        {{"dumplicenses"}, "", missing, "GET", "/internal/dump_licenses", ""},
        {{"dumpusers"}, "", missing, "GET", "/internal/dump_users", ""},
    };
    for (const auto& c : cases) {
        ProcessResult r = Kelvox(At(server.port(), c.args));
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, c.method) << c.args[0];
        EXPECT_EQ(requests.back().target, c.target) << c.args[0];
        EXPECT_EQ(requests.back().content_type, c.content_type) << c.args[0];
    }
}

// ---- Request side, recorded by a stand-in server -----------------------------

// A stand-in that is also the lookup service, with one answer for every
// adamId, and accepts added licenses.
class LookupServer {
public:
    // The adding route is answered with success too, so a command that wrongly went on to send
    // licenses would be recorded here and not stopped by a 404.
    explicit LookupServer(const std::string& answer)
        : server_({{"/lookup", {200, answer}}, {"/internal/add_licenses", {200, ""}}}) {}
    StandInServer& server() { return server_; }

private:
    StandInServer server_;
};

TEST(ControlCommandsTest, AddZOLLicenseChecksBeforeSendingAnything) {
    struct Case {
        std::string lookup_answer;
        std::vector<std::string> args;
        std::string error;
        bool looked_up;
    };
    const std::string software = R"({"resultCount":1,"results":[{"kind":"mac-Software"}]})";
    const Case cases[] = {
        {software, {"addzollicense"}, "Please specify an adamid using -adamId flag", false},
        {software,
         {"addzollicense", "-adamId", "-7"},
         "Please specify an adamid using -adamId flag",
         false},
        {software,
         {"addzollicense", "-adamId", "5", "-count", "0"},
         "Please specify the right count",
         false},
        {R"({"resultCount":1,"results":[{"kind":"song"}]})",
         {"addzollicense", "-adamId", "5"},
         "Please specify a valid Kavlen adamId for an app or an ovrel.",
         true},
        {R"({"resultCount":0,"results":[]})",
         {"addzollicense", "-adamId", "5"},
         "Please specify a valid Kavlen adamId for an app or an ovrel.",
         true},
        {"not json",
         {"addzollicense", "-adamId", "5"},
         "Please specify a valid Kavlen adamId for an app or an ovrel.",
         true},
    };
    for (const auto& c : cases) {
        LookupServer lookup(c.lookup_answer);
        StandInServer& server = lookup.server();
        auto args = At(server.port(), c.args);
        args.insert(args.begin(), {"-debug=false", "-lookup", server.Url()});
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error + "\n");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.looked_up ? 1u : 0u) << c.error;
        if (c.looked_up) {
            EXPECT_EQ(requests[0].target, "/lookup?id=5");
        }
    }
}

TEST(ControlCommandsTest, AddZOLLicenseWithAnUnreachableLookupSendsNothing) {
    StandInServer server;
    auto args = At(server.port(), {"addzollicense", "-adamId", "5"});
    // The lookup points at a port without a listener while the simulator's address works. An empty
    // request list therefore means that the failed check held back the sending, not that the
    // simulator was out of reach.
    args.insert(args.begin(), {"-debug=false", "-lookup",
                               "http://127.0.0.1:" + std::to_string(FreeLoopbackPort())});
    ProcessResult r = Kelvox(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Please specify a valid Kavlen adamId for an app or an ovrel.\n");
    EXPECT_TRUE(server.requests().empty());
}

TEST(ControlCommandsTest, AddZOLLicenseSendsTheIndentedRequest) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"{\n  \"AdamId\": 408709785,\n  \"Count\": 1\n}",
         {"addzollicense", "-adamId", "408709785"}},
        {"{\n  \"AdamId\": 42,\n  \"Count\": 3\n}",
         {"-count", "3", "addzollicense", "-adamId=0x2a"}},
    };
    for (const auto& [body, command] : cases) {
        LookupServer lookup(R"({"resultCount":1,"results":[{"kind":"EBOOK"}]})");
        StandInServer& server = lookup.server();
        auto args = At(server.port(), command);
        args.insert(args.begin(), {"-lookup", server.Url()});
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].target, "/internal/add_licenses");
        EXPECT_EQ(requests[1].content_type, "text/plain");
        EXPECT_EQ(requests[1].body, body);
    }
}

TEST(ControlCommandsTest, AssociateUsersChoosesItsBody) {
    TempDir dir;
    const fs::path ids = dir.path() / "ids.json";
    const fs::path other = dir.path() / "other.json";
    const fs::path empty = dir.path() / "empty.json";
    WriteFile(ids, R"({"other": ["z"], "clientUserIdStr": ["x<1>", "y"]})");
    WriteFile(other, R"({"ids": ["A"]})");
    WriteFile(empty, R"({"clientUserIdStr": []})");
    // The sources have a fixed precedence: -all beats the file and the names, and a non-empty
    // "clientUserIdStr" list in the file beats the names. A file without that list, or with an
    // empty one, falls back to the names, and an empty -input counts as no file.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"associateusers", "-all", "A", "B"}, "all"},
        {{"associateusers", "-all", "-input", ids.string()}, "all"},
        {{"associateusers", "KWYNSL-JJSNW", "EJQMSA-PQJSN"}, R"(["KWYNSL-JJSNW","EJQMSA-PQJSN"])"},
        {{"associateusers", "-input", ids.string(), "A"}, R"(["x\u003c1\u003e","y"])"},
        {{"associateusers", "-input", other.string(), "B"}, R"(["B"])"},
        {{"associateusers", "-input", empty.string(), "C"}, R"(["C"])"},
        {{"associateusers", "-input=", "D"}, R"(["D"])"},
    };
    for (const auto& [command, body] : cases) {
        // A fresh server for each command, so the single expected request can be read at index 0.
        StandInServer server({{"/internal/associate_users", {200, ""}}});
        ProcessResult r = Kelvox(At(server.port(), command));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/internal/associate_users");
        EXPECT_EQ(requests[0].content_type, "text/plain");
        EXPECT_EQ(requests[0].body, body) << ::testing::PrintToString(command);
    }
}

TEST(ControlCommandsTest, AssociateUsersFailuresSendNothing) {
    TempDir dir;
    const fs::path other = dir.path() / "other.json";
    const fs::path numbers = dir.path() / "numbers.json";
    const fs::path list = dir.path() / "list.json";
    const fs::path missing = dir.path() / "missing.json";
    WriteFile(other, R"({"ids": ["A"]})");
    WriteFile(numbers, R"({"clientUserIdStr": [1, 2]})");
    WriteFile(list, R"(["A"])");
    const std::string nothing =
        "Specify the clientUserIdStr's of the user records to be associated or -all flag to "
        "associate all users\n";
    // A file that is missing or has the wrong shape is an error even when the name "A" could have
    // been used instead. A well-formed file without the wanted list is different: with no names
    // given, it leads to the usual request for names.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"associateusers"}, nothing},
        {{"associateusers", "-all=false"}, nothing},
        {{"associateusers", "-input", other.string()}, nothing},
        {{"associateusers", "-input", numbers.string(), "A"},
         "The input file " + numbers.string() + " is not a JSON object of lists of texts"},
        {{"associateusers", "-input", list.string()},
         "The input file " + list.string() + " is not a JSON object of lists of texts"},
        {{"associateusers", "-input", missing.string(), "A"},
         "open " + missing.string() + ": No such file or directory\n"},
    };
    for (const auto& [command, error] : cases) {
        StandInServer server;
        ProcessResult r = Kelvox(At(server.port(), command));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Compared as a prefix, since the message about a wrong shape may go on with details of
        // the parser.
        EXPECT_TRUE(r.err.starts_with(error)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n"));
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(ControlCommandsTest, ConfigureSendsTheMergedFilesAsCompactJSON) {
    TempDir dir;
    const fs::path token = dir.path() / "token.json";
    const fs::path rules = dir.path() / "rules.json";
    const fs::path later = dir.path() / "later.json";
    WriteFile(token,
              R"({"stoken": {"orgName": "Org", "token": "t1", "expDate": "2030-01-01T00:00:00Z"},
                         "getZOLUserSrv_responses": [{"response": "SOMETHING", "count": 2}]})");
    WriteFile(rules, R"({"GETZOLUSERSRV_RESPONSES": [{"Response": "LATER", "count": 1}],
                         "unknown": 1})");
    WriteFile(later, "{}");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"configure", token.string(), rules.string()},
         R"({"stoken":{"token":"t1","expDate":"2030-01-01T00:00:00Z","orgName":"Org"},)"
         R"("getZOLUserSrv_responses":[{"response":"LATER","count":1}]})"},
        {{"loadconfig", rules.string(), token.string()},
         R"({"stoken":{"token":"t1","expDate":"2030-01-01T00:00:00Z","orgName":"Org"},)"
         R"("getZOLUserSrv_responses":[{"response":"SOMETHING","count":2}]})"},
        {{"configure", later.string()}, "{}"},
    };
    for (const auto& [command, body] : cases) {
        StandInServer server({{"/configure", {200, ""}}});
        ProcessResult r = Kelvox(At(server.port(), command));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/configure");
        EXPECT_EQ(requests[0].content_type, "text/plain");
        EXPECT_EQ(requests[0].body, body);
    }
}

TEST(ControlCommandsTest, ConfigureFailuresSendNothing) {
    TempDir dir;
    const fs::path bad = dir.path() / "bad.json";
    const fs::path good = dir.path() / "good.json";
    const fs::path missing = dir.path() / "missing.json";
    WriteFile(bad, R"({"license_insertions": 5})");
    WriteFile(good, "{}");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string error_start;
    };
    const Case cases[] = {
        {{"configure"}, "", "Specify the configuration file to load\n"},
        {{"loadconfig", "-port", "1"}, "", "Specify the configuration file to load\n"},
        {{"configure", good.string(), missing.string()},
         "Error parsing configuration files\n",
         "open " + missing.string() + ": No such file or directory\n"},
        {{"configure", bad.string(), good.string()}, "Error parsing configuration files\n", ""},
    };
    for (const auto& c : cases) {
        StandInServer server;
        auto args = At(server.port(), c.args);
        args.insert(args.begin(), "-debug=false");
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.starts_with(c.error_start)) << r.err;
        EXPECT_TRUE(r.err.size() > 1 && r.err.ends_with("\n")) << r.err;
        EXPECT_TRUE(server.requests().empty());
    }
}

// ---- Printed and written results, from canned replies -----------------------

struct OutputCase {
    std::string path;
    std::string reply;
    std::string command;
    std::string printed;
};

// The replies differ from the printed form on purpose. Numbers keep their spelling (1.50, 1E+2 and
// a 23-digit integer), log entries are put in the order type, date, info with the info keys
// sorted, and mod_ members vanish. A license without "deviceAssignable" prints false, whereas a
// missing "productTypeId" is left out. The count comes from the list's length.
const OutputCase kOutputCases[] = {
    {"/internal/get_stoken", R"({"sToken":"eyJ0b2tlbiI6InQifQ=="})", "stoken",
     "eyJ0b2tlbiI6InQifQ=="},
    {"/internal/get_logs",
     R"({"entries":[{"info":{"n":12345678901234567890123,"f":1.50,"e":1E+2},"date":"d","type":"T"},)"
     R"({"type":"Stop Server"}]})",
     "log",
     "[\n  {\n    \"type\": \"T\",\n    \"date\": \"d\",\n    \"info\": {\n      \"e\": 1E+2,\n"
     "      \"f\": 1.50,\n      \"n\": 12345678901234567890123\n    }\n  },\n"
     "  {\n    \"type\": \"Stop Server\"\n  }\n]"},
    {"/internal/get_logs", R"({"entries":null})", "log", "null"},
    {"/internal/dump_licenses",
     R"([{"licenseId":7,"adamId":5,"productTypeId":8,"pricingParam":"STDQ","isIrrevocable":false,)"
     R"("mod_timestamp":"1700000000","mod_id":"12","deviceAssignable":true},)"
     R"({"licenseId":8,"adamId":5,"isIrrevocable":true,"mod_timestamp":"1700000001"}])",
     "dumplicenses",
     "{\n  \"licenses\": [\n    {\n      \"licenseId\": 7,\n      \"adamId\": 5,\n"
     "      \"productTypeId\": 8,\n      \"pricingParam\": \"STDQ\",\n"
     "      \"isIrrevocable\": false,\n      \"deviceAssignable\": true\n    },\n"
     "    {\n      \"licenseId\": 8,\n      \"adamId\": 5,\n      \"isIrrevocable\": true,\n"
     "      \"deviceAssignable\": false\n    }\n  ],\n  \"count\": 2\n}"},
    {"/internal/dump_users",
     R"([{"userId":3,"status":"Retired","clientUserIdStr":"u1","mod_timestamp":"5","mod_id":"6"}])",
     "dumpusers",
     "{\n  \"users\": [\n    {\n      \"userId\": 3,\n      \"status\": \"Retired\",\n"
     "      \"clientUserIdStr\": \"u1\"\n    }\n  ],\n  \"count\": 1\n}"},
};

TEST(ControlCommandsTest, ResultsArePrintedWithoutAnAddedNewline) {
    for (const auto& c : kOutputCases) {
        StandInServer server({{c.path, {200, c.reply}}});
        // No -output, a dash and an empty value must behave alike and write to standard output.
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, {"-output", "-"}, {"-output="}}) {
            std::vector<std::string> command{c.command};
            command.insert(command.end(), extra.begin(), extra.end());
            ProcessResult r = Kelvox(At(server.port(), command));
            EXPECT_EQ(r.status, 0) << c.command << r.err;
            EXPECT_EQ(r.out, c.printed) << c.command;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(ControlCommandsTest, ResultsReplaceTheOutputFile) {
    TempDir dir;
    // The mask can be read only by setting it, so it is set to zero and put back at once. Files
    // created in between would get wider permissions, so nothing may come between the two calls.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& c : kOutputCases) {
        StandInServer server({{c.path, {200, c.reply}}});
        const fs::path fresh = dir.path() / (c.command + ".new");
        const fs::path old = dir.path() / (c.command + ".old");
        // Longer than any expected result, so leftovers would show at the end if the command
        // overwrote the file without truncating it.
        WriteFile(old, std::string(4096, 'x'));
        // One path does not exist yet and the other does, which covers both creating and
        // replacing.
        for (const fs::path& file : {fresh, old}) {
            ProcessResult r = Kelvox(At(server.port(), {c.command, "-output", file.string()}));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(ReadFile(file), c.printed) << file;
        }
        struct stat info {};
        ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
        // A new file gets the default permissions reduced by the mask: with a mask of 022 that is
        // 0644.
        EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
    }
}

TEST(ControlCommandsTest, UnusableRepliesAndOutputFilesFail) {
    TempDir dir;
    const fs::path unwritable = dir.path() / "no" / "such" / "dir.json";
    const fs::path kept = dir.path() / "kept.json";
    struct Case {
        std::string path, reply;
        std::vector<std::string> command;
        std::string error_start;
    };
    const Case cases[] = {
        {"/internal/get_stoken",
         "{}",
         {"stoken"},
         "The simulator's reply holds no service token\n"},
        {"/internal/get_stoken", R"({"sToken": 5})", {"stoken", "-output", kept.string()}, ""},
        {"/internal/dump_users", "null", {"dumpusers"}, "No users found\n"},
        {"/internal/dump_users", "[]", {"dumpusers", "-output", kept.string()}, "No users found\n"},
        {"/internal/dump_licenses", "null", {"dumplicenses"}, "No licenses found\n"},
        {"/internal/dump_licenses", "[]", {"dumplicenses"}, "No licenses found\n"},
        {"/internal/dump_licenses", R"({"licenses": []})", {"dumplicenses"}, ""},
        {"/internal/get_logs", "[]", {"log", "-output", kept.string()}, ""},
        {"/internal/get_logs",
         R"({"entries": []})",
         {"log", "-output", unwritable.string()},
         "open " + unwritable.string() + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        WriteFile(kept, "kept");
        StandInServer server({{c.path, {200, c.reply}}});
        ProcessResult r = Kelvox(At(server.port(), c.command));
        EXPECT_EQ(r.status, 1) << c.reply;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.error_start)) << r.err;
        EXPECT_TRUE(r.err.size() > 1 && r.err.ends_with("\n")) << r.err;
        EXPECT_EQ(ReadFile(kept), "kept") << "the output file is opened only for a result";
    }
}

// ---- Against a running simulator --------------------------------------------

std::vector<std::string> AtSimulator(const UserSimulator& sim, std::vector<std::string> args) {
    return At(sim.port(), std::move(args));
}

TEST(ControlCommandsSimulatorTest, TokenAndLog) {
    UserSimulator sim;
    ProcessResult token = Kelvox(AtSimulator(sim, {"stoken"}));
    EXPECT_EQ(token.status, 0) << token.err;
    // The exact comparison also shows that no newline is added to the token.
    EXPECT_EQ(token.out, sim.token());
    EXPECT_EQ(token.err, "");

    // Registering a user makes one more log entry, and its id is then searched for in the printed
    // log.
    const std::string userId = std::to_string(Int(sim.Register("u-log"), "userId"));
    ProcessResult log = Kelvox(AtSimulator(sim, {"log"}));
    EXPECT_EQ(log.status, 0) << log.err;
    EXPECT_TRUE(log.out.starts_with("[\n  {\n    \"type\": \"")) << log.out;
    EXPECT_NE(log.out.find("\"type\": \"Configuration\""), std::string::npos);
    EXPECT_TRUE(log.out.ends_with("\n]")) << log.out;
    EXPECT_NE(log.out.find("\"type\": \"Token\""), std::string::npos);
    // The newline right after the digits keeps a longer number that begins with the same digits
    // from matching.
    EXPECT_NE(log.out.find("\"userId\": " + userId + "\n"), std::string::npos) << userId;
    auto entries = json::Parse(log.out);
    ASSERT_TRUE(entries && entries->is_array()) << log.out;
    // The configuration, the token and the registration account for three entries; more are
    // allowed.
    EXPECT_GE(entries->as_array().size(), 3u);
}

TEST(ControlCommandsSimulatorTest, DumpUsersAndReset) {
    UserSimulator sim;
    // An empty store makes the command fail with a message, not print an empty list.
    ProcessResult none = Kelvox(AtSimulator(sim, {"dumpusers"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "No users found\n");

    sim.Register("u1");
    sim.Register("u2");
    ProcessResult dump = Kelvox(AtSimulator(sim, {"dumpusers"}));
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_TRUE(dump.out.starts_with("{\n  \"users\": [\n    {\n")) << dump.out;
    EXPECT_TRUE(dump.out.ends_with("\n  ],\n  \"count\": 2\n}")) << dump.out;
    // The internal mod_ members, which the simulator's dump may carry, must not reach the printed
    // result.
    EXPECT_EQ(dump.out.find("mod_"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("\"clientUserIdStr\": \"u1\""), std::string::npos);

    ProcessResult reset = Kelvox(AtSimulator(sim, {"reset"}));
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, "Reseting server, please wait...\nReset completed\n");
    // Proves that the reset removed both users, since the same message was given before they were
    // registered.
    EXPECT_EQ(Kelvox(AtSimulator(sim, {"dumpusers"})).err, "No users found\n");
}

TEST(ControlCommandsSimulatorTest, ConfigureReplacesTheToken) {
    TempDir dir;
    const fs::path file = dir.path() / "token.json";
    WriteFile(file, R"({"stoken": {"token": "fresh", "expDate": "2031-02-03T04:05:06Z",
                                   "orgName": "Configured Org"}})");
    UserSimulator sim;
    ProcessResult r = Kelvox(AtSimulator(sim, {"configure", file.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The token is printed in Base64, so it has to be decoded before the organisation from the
    // file can be found in it.
    auto token = sim::Base64Decode(Kelvox(AtSimulator(sim, {"stoken"})).out);
    ASSERT_TRUE(token);
    EXPECT_NE(token->find("\"orgName\":\"Configured Org\""), std::string::npos) << *token;
    // The change of configuration must leave a log entry of its own.
    EXPECT_NE(Kelvox(AtSimulator(sim, {"log"})).out.find("\"type\": \"Set Configuration\""),
              std::string::npos);
}

// The status of each user of a dumpusers result, by clientUserIdStr.
std::map<std::string, std::string> UserStatuses(const std::string& dump) {
    // A result of the wrong shape fails the expectation and gives an empty map, so the caller's
    // comparison fails too and nothing is dereferenced. If a clientUserIdStr occurs twice, the
    // later user's status remains.
    std::map<std::string, std::string> statuses;
    auto value = json::Parse(dump);
    EXPECT_TRUE(value && value->is_object()) << dump;
    if (!value || !value->is_object()) return statuses;
    const json::Value* users = value->as_object().find("users");
    if (!users || !users->is_array()) return statuses;
    for (const auto& user : users->as_array())
        statuses[Text(user.as_object(), "clientUserIdStr")] = Text(user.as_object(), "status");
    return statuses;
}

// The check of addzollicense asks the running simulator's catalog: an app
// or a book of the sample is added, an item of an unsupported kind or an
// unknown adamId is refused before anything is sent.
TEST(ControlCommandsSimulatorTest, AddLicensesAndDumpThem) {
    AccountSimulator sim;
    ProcessResult none = Kelvox(AtSimulator(sim, {"dumplicenses"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "No licenses found\n");

    // An empty count marks an item that must be refused; the command is then run without -count.
    const std::pair<std::int64_t, std::string> cases[] = {
        {kAppId, "3"},
        {kBookId, "1"},
        {kPodcastId, ""},
        {kUnknownId, ""},
    };
    for (const auto& [id, count] : cases) {
        std::vector<std::string> command{"-debug=false", "addzollicense", "-adamId",
                                         std::to_string(id)};
        if (!count.empty()) command.insert(command.end(), {"-count", count});
        ProcessResult r = Kelvox(AtSimulator(sim, command));
        EXPECT_EQ(r.status, count.empty() ? 1 : 0) << id << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, count.empty()
                             ? "Please specify a valid Kavlen adamId for an app or an ovrel.\n"
                             : "");
    }

    ProcessResult dump = Kelvox(AtSimulator(sim, {"dumplicenses"}));
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_TRUE(dump.out.starts_with("{\n  \"licenses\": [\n    {\n")) << dump.out;
    // The total of 4 is 3 application licenses plus 1 for the book, so the two refused items added
    // nothing.
    EXPECT_TRUE(dump.out.ends_with("\n  ],\n  \"count\": 4\n}")) << dump.out;
    EXPECT_EQ(Occurrences(dump.out, "\"adamId\": " + std::to_string(kAppId) + ",\n"), 3);
    EXPECT_EQ(Occurrences(dump.out, "\"productTypeName\": \"Application\""), 3);
    EXPECT_EQ(Occurrences(dump.out, "\"productTypeName\": \"Publication\""), 1);
    EXPECT_EQ(dump.out.find("mod_"), std::string::npos) << dump.out;
}

TEST(ControlCommandsSimulatorTest, AssociateUsers) {
    TempDir dir;
    const fs::path ids = dir.path() / "ids.json";
    WriteFile(ids, R"({"clientUserIdStr": ["b"]})");
    AccountSimulator sim;
    for (const char* id : {"a", "b", "c", "d"}) sim.Register(id);
    using Statuses = std::map<std::string, std::string>;
    // The steps build on each other in one simulator, so the expected statuses accumulate. An
    // unknown name does not make the command fail, the file's "b" takes precedence over the "c"
    // given beside it, and -all reaches "d" although only "c" is named.
    const std::pair<std::vector<std::string>, Statuses> steps[] = {
        {{"associateusers", "a", "missing"},
         {{"a", "Associated"}, {"b", "Registered"}, {"c", "Registered"}, {"d", "Registered"}}},
        {{"associateusers", "-input", ids.string(), "c"},
         {{"a", "Associated"}, {"b", "Associated"}, {"c", "Registered"}, {"d", "Registered"}}},
        {{"associateusers", "-all", "c"},
         {{"a", "Associated"}, {"b", "Associated"}, {"c", "Associated"}, {"d", "Associated"}}},
    };
    for (const auto& [command, statuses] : steps) {
        ProcessResult r = Kelvox(AtSimulator(sim, command));
        EXPECT_EQ(r.status, 0) << r.err;
        // Joining both streams checks in one comparison that the command is silent on success.
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(UserStatuses(Kelvox(AtSimulator(sim, {"dumpusers"})).out), statuses)
            << ::testing::PrintToString(command);
    }
}

TEST(ControlCommandsSimulatorTest, StopEndsTheSimulator) {
    UserSimulator sim;
    ProcessResult r = Kelvox(AtSimulator(sim, {"stop"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Simulator stopped\n");
    EXPECT_EQ(r.err, "");
    // Waits for the process itself: the reply to the command shows that the request was taken,
    // while this shows that the simulator really ended, and with status 0.
    EXPECT_EQ(sim.child().Wait(), 0);
}

}  // namespace
}  // namespace kelvox::test
