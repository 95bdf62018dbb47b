// The content-metadata lookup of an outside service (-lookup <address>),
// against the real binary and a stand-in service on a loopback port: how its
// answers type the licenses made by the add-licenses route, the random
// insertion rules and the control client's check, and how failures (no
// answer within the time-out, answers that are not JSON or of another
// shape) and redirects are handled. A simulator asking an outside service
// does not answer /lookup itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/account_fixture.h"
#include "simulator/common/settings.h"

namespace kelvox::test {
namespace {

using namespace std::chrono_literals;

namespace standin {

// Items the stand-in knows, by adamId.
constexpr std::int64_t kAppId = 1001;          // "software"
constexpr std::int64_t kBookId = 1002;         // "book"
constexpr std::int64_t kEbookId = 1003;        // "EBOOK"
constexpr std::int64_t kMacSoftwareId = 1004;  // "mac-software"
constexpr std::int64_t kMusicId = 1005;        // "music": not supported
constexpr std::int64_t kNotFoundId = 1006;     // resultCount 0
constexpr std::int64_t kNotJsonId = 1007;      // an HTML page
constexpr std::int64_t kSilentId = 1008;       // never answers
constexpr std::int64_t kOddShapeId = 1009;     // resultCount as text
constexpr std::int64_t kMovedId = 1010;        // redirected to the app's lookup

// Answers GET /lookup?id=<adamId> on a loopback port like the lookup
// service, from the table above; counts the requests per adamId.
// Serves on its own thread until it goes away.
class LookupStandIn {
public:
    // Port 0 in the bind lets the kernel pick a free port, which getsockname then reads back for
    // Url. The socket is listening before the constructor returns, so a client that connects
    // before Serve first polls simply waits in the backlog.
    LookupStandIn() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts last, in the body rather than the initializer list: by then port_ is
        // known and the members declared after thread_, such as mutex_ and requests_, are already
        // constructed for Serve to use.
        thread_ = std::thread([this] { Serve(); });
    }
    ~LookupStandIn() {
        // The order matters: the flag lets Serve leave its loop at the next poll time-out, and
        // only after the join can silent_ and the listener be touched here without a lock.
        done_ = true;
        thread_.join();
        for (int fd : silent_) ::close(fd);
        ::close(listener_);
    }
    LookupStandIn(const LookupStandIn&) = delete;
    LookupStandIn& operator=(const LookupStandIn&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Tests call this while the serving thread counts, hence the lock. The subscript gives 0 for
    // an adamId that was never requested and inserts it, so the method cannot be const.
    int Requests(std::int64_t adamId) {
        std::lock_guard lock(mutex_);
        return requests_[adamId];
    }

private:
    static std::string Answer(std::int64_t adamId) {
        auto item = [](std::string kind) {
            return R"({"resultCount": 1, "results": [{"kind": ")" + kind +
                   R"(", "name": "Item"}]})";
        };
        switch (adamId) {
            case kAppId:
                return item("software");
            case kBookId:
                return item("book");
            case kEbookId:
                return item("EBOOK");
            case kMacSoftwareId:
                return item("mac-software");
            case kMusicId:
                return item("music");
            case kNotJsonId:
                return "<html>Service moved</html>";
            case kOddShapeId:
                return R"({"resultCount": "1", "results": [{"kind": "book"}]})";
            default:
                return R"({"resultCount": 0, "results": []})";
        }
    }

    void Serve() {
        while (!done_) {
            // The 50 ms limit bounds how long the destructor waits for the join, because a
            // blocking accept would not notice done_. Connections are handled one after another on
            // this thread.
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0) Handle(fd);
        }
    }

    void Handle(int fd) {
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::int64_t adamId = -1;
        auto at = request.find("/lookup?id=");
        if (request.starts_with("GET ") && at != std::string::npos)
            adamId = std::atoll(request.c_str() + at + 11);
        {
            std::lock_guard lock(mutex_);
            ++requests_[adamId];
        }
        if (adamId == kSilentId) {
            silent_.push_back(fd);
            return;
        }
        std::string body = Answer(adamId);
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (adamId == kMovedId)
            reply = "HTTP/1.1 302 Found\r\nLocation: /lookup?id=" + std::to_string(kAppId) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::vector<int> silent_;  // connections held open without an answer
    std::mutex mutex_;
    std::map<std::int64_t, int> requests_;
};

}  // namespace standin

using standin::LookupStandIn;

// A simulator asking the stand-in, with a lookup time-out of one second.
class OutsideSimulator : public AccountSimulator {
public:
    explicit OutsideSimulator(const LookupStandIn& lookup, std::vector<std::string> files = {})
        : AccountSimulator(std::move(files), LookupOptions(lookup)) {}

    // Static because it runs while the base class is still being constructed, and because the
    // control client test passes the same options to its own command.
    static std::vector<std::string> LookupOptions(const LookupStandIn& lookup) {
        return {"-lookup", lookup.Url(), "-lookupTimeout", "1"};
    }
};

TEST(OutsideLookupTest, LicensesOfANewAdamIdAreTypedByTheServicesAnswer) {
    LookupStandIn lookup;
    OutsideSimulator sim(lookup);
    const std::pair<std::int64_t, std::int64_t> cases[] = {// adamId, product type
                                                           {standin::kAppId, 8},
                                                           {standin::kBookId, 10},
                                                           {standin::kEbookId, 10},
                                                           {standin::kMacSoftwareId, 8},
                                                           {standin::kMovedId, 8}};
    for (const auto& [adamId, productTypeId] : cases) {
        SCOPED_TRACE(adamId);
        auto reply = sim.Admin("/internal/add_licenses", AddBody(adamId, 2));
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, "");
        auto licenses = sim.LicensesOf(adamId);
        ExpectTypedLicenses(licenses, 2, productTypeId);
        for (const auto& license : licenses)
            EXPECT_NE(Int(license, "mod_id"), 0) << "dumps carry the journal member";
    }
    EXPECT_EQ(sim.WaitForEntries("Add ZOL Items", 5), 5);
    EXPECT_NE(sim.child().Out().find("\"count\": 2"), std::string::npos);
    EXPECT_EQ(lookup.Requests(standin::kMovedId), 1);
    EXPECT_EQ(lookup.Requests(standin::kAppId), 2) << "its own lookup and the redirected one";
}

TEST(OutsideLookupTest, ItemsTheServiceCannotTypeAreRefused) {
    LookupStandIn lookup;
    OutsideSimulator sim(lookup);
    const std::string invalid =
        "Please specify a correct Kavlen adamId for an app or an ovrel to generate licenses. "
        "Invalid adamId: ";
    struct Case {
        std::string body;
        std::string reply_start;  // the reply begins with this text
    };
    // The first three rows fail on the service's answer. The next three use an adamId the service
    // can type, so it is the count (0, -3 or 1000001) that gets them refused. The last two bodies
    // are malformed.
    const Case cases[] = {
        {AddBody(standin::kMusicId, 2), invalid + "1005\n"},
        {AddBody(standin::kNotFoundId, 2), invalid + "1006\n"},
        {AddBody(standin::kOddShapeId, 2), invalid + "1009\n"},
        {AddBody(standin::kAppId, 0),
         "Please specify a correct Kavlen adamId and count for licenses to generate"},
        {AddBody(standin::kAppId, -3),
         "Please specify a correct Kavlen adamId and count for licenses to generate"},
        {AddBody(standin::kAppId, 1000001),
         "Please specify a correct Kavlen adamId and count for licenses to generate"},
        {R"({"AdamId": "1001", "Count": 2})", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto reply = sim.Admin("/internal/add_licenses", c.body);
        EXPECT_EQ(reply.status, 500) << c.body;
        EXPECT_TRUE(reply.body.starts_with(c.reply_start)) << c.body << " → " << reply.body;
        EXPECT_GT(reply.body.size(), 1u);
    }
    // This answer fails in parsing rather than for its content, so the reply must not carry the
    // text that blames the adamId.
    auto not_json = sim.Admin("/internal/add_licenses", AddBody(standin::kNotJsonId, 1));
    EXPECT_EQ(not_json.status, 500);
    EXPECT_EQ(not_json.body.find("Please specify"), std::string::npos) << not_json.body;

    auto before = std::chrono::steady_clock::now();
    auto silent = sim.Admin("/internal/add_licenses", AddBody(standin::kSilentId, 1));
    EXPECT_EQ(silent.status, 500);
    EXPECT_NE(silent.body.find("time-out"), std::string::npos) << silent.body;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "the one-second time-out";

    // None of the refusals above may leave anything behind, neither a license nor a log entry.
    EXPECT_TRUE(sim.Dump("/internal/dump_licenses").empty());
    EXPECT_EQ(sim.Entries("Add ZOL Items"), 0);
}

TEST(OutsideLookupTest, MoreLicensesOfAKnownAdamIdCopyTheFirst) {
    LookupStandIn lookup;
    OutsideSimulator sim(lookup);
    EXPECT_EQ(sim.Admin("/internal/add_licenses", AddBody(standin::kBookId, 2)).status, 200);
    // The 1002 in this hand-written body is kBookId, so the request meets the licenses made just
    // before: 2 + 3 gives the 5 expected below, all of type 10.
    auto reply = sim.Admin("/internal/add_licenses", R"({"adamId": 1002, "count": 3})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(lookup.Requests(standin::kBookId), 1) << "no lookup for a known adamId";
    auto licenses = sim.LicensesOf(standin::kBookId);
    ASSERT_EQ(licenses.size(), 5u);
    for (const auto& license : licenses) EXPECT_EQ(Int(license, "productTypeId"), 10);

    // Nothing to add: no license, the entry all the same.
    for (std::int64_t count : {0, -2}) {
        // The same kind of count is refused with status 500 for an adamId without licenses, as the
        // test above shows. Here it succeeds, and two such requests bring the entries from 2 to 4.
        auto none = sim.Admin("/internal/add_licenses", AddBody(standin::kBookId, count));
        EXPECT_EQ(none.status, 200) << none.body;
    }
    EXPECT_EQ(sim.WaitForEntries("Add ZOL Items", 4), 4);
    EXPECT_EQ(sim.LicensesOf(standin::kBookId).size(), 5u);
}

TEST(OutsideLookupTest, RandomRulesTakeTheirTypeFromTheService) {
    LookupStandIn lookup;
    TempDir dir;
    auto rule = [](std::int64_t adamId, std::string timing) {
        return R"({"license": {"adamId": )" + std::to_string(adamId) + "}, " + timing + "}";
    };
    // The text stops before the value of max_event_count, so each rule appends its own: periodic +
    // "5" ends in "max_event_count": 5.
    const std::string periodic = R"("interval_in_seconds": 1, "max_event_count": )";
    auto file = (dir.path() / "config.json").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator is started with it.
    std::ofstream(file) << R"({"license_insertions": [)" +
                               rule(standin::kAppId, periodic + R"(2, "licenses_per_event": 2)") +
                               ", " + rule(standin::kEbookId, R"("initial_delay_in_seconds": 1)") +
                               ", " + rule(standin::kMusicId, periodic + "5") + ", " +
                               rule(standin::kSilentId, periodic + "5") + "]}";
    OutsideSimulator sim(lookup, {file});
    // Two events of the app's rule and one of the e-book's make the three entries. The other two
    // rules fail and log an exception each instead.
    EXPECT_EQ(sim.WaitForEntries("Insert licenses with adamId", 3), 3);
    ASSERT_TRUE(sim.WaitForText("Exception: ", 2)) << sim.child().Out();

    std::string out = sim.child().Out();
    EXPECT_NE(out.find("Exception: Please specify a correct Kavlen adamId for an app or an ovrel "
                       "to generate licenses. Invalid adamId: 1005\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("lookup?id=1008\": read: time-out"), std::string::npos) << out;
    EXPECT_NE(out.find("Error fetching Kavlen metadata for adamId 1008"), std::string::npos);

    // Two events of two licenses each give 4 for the app, while the e-book's rule gives a single
    // license.
    ExpectTypedLicenses(sim.LicensesOf(standin::kAppId), 4, 8);
    ExpectTypedLicenses(sim.LicensesOf(standin::kEbookId), 1, 10);

    // A failed event ended each periodic rule for good.
    std::this_thread::sleep_for(2500ms);
    // At one event a second, the pause had room for further tries by both failed rules, which
    // allow five events. A count still at 1 shows that none was made.
    EXPECT_EQ(lookup.Requests(standin::kMusicId), 1);
    EXPECT_EQ(lookup.Requests(standin::kSilentId), 1);
    EXPECT_EQ(sim.Entries("Insert licenses with adamId"), 3);
    EXPECT_EQ(Occurrences(sim.child().Out(), "Exception: "), 2);
}

// The control client asks the service itself, within -lookupTimeout, and
// sends nothing when it gets no answer.
TEST(OutsideLookupTest, ControlClientChecksWithTheService) {
    LookupStandIn lookup;
    OutsideSimulator sim(lookup);
    auto command = [&](std::int64_t adamId) {
        std::vector<std::string> args{
            "-host",        "127.0.0.1",     "-port",   std::to_string(sim.port()),
            "-debug=false", "addzollicense", "-adamId", std::to_string(adamId)};
        for (auto& option : OutsideSimulator::LookupOptions(lookup)) args.push_back(option);
        return RunProcess(KELVOX_BINARY, args);
    };
    ProcessResult added = command(standin::kAppId);
    EXPECT_EQ(added.status, 0) << added.err;
    ProcessResult refused = command(standin::kSilentId);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Please specify a valid Kavlen adamId for an app or an ovrel.\n");
    EXPECT_EQ(sim.LicensesOf(standin::kAppId).size(), 1u);
    EXPECT_EQ(lookup.Requests(standin::kSilentId), 1);
}

// With an outside service the simulator does not answer lookups itself and
// reports the outside lookup address.
TEST(OutsideLookupTest, SimulatorNeitherAnswersNorReportsItsOwnLookup) {
    LookupStandIn lookup;
    OutsideSimulator sim(lookup);
    auto answer = http::Get(sim.Url("/lookup?id=1001"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "No built-in catalog: this simulator asks the lookup service at " +
                                lookup.Url() + "\n");
    auto config = UserSimulator::Body(sim.Post("/ZOLServiceConfigSrv"));
    EXPECT_EQ(Text(config, "contentMetadataLookupUrl"), sim::kContentMetadataLookupURL);
    EXPECT_EQ(lookup.Requests(standin::kAppId), 0);
}

}  // namespace
}  // namespace kelvox::test
