// The built-in catalog against the real binary: the catalog command, a
// -catalog file merged into the sample (and refused when malformed), the
// simulator's own /lookup route and the address the service configuration
// reports for it, and the control client's check asking the simulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/account_fixture.h"
#include "http/client.h"
#include "simulator/scripting/catalog.h"

namespace kelvox::test {
namespace {

namespace fs = std::filesystem;

// A catalog file: the sample app renamed as a podcast, and a book of our own.
constexpr std::string_view kOwnItems =
    R"([{"adamId": 1180462513, "kind": "podcast", "name": "Quillbridge Radio"},
        {"adamId": 900000001, "kind": "ebook", "name": "Our Own Book"}])";
constexpr std::int64_t kOwnBookId = 900000001;

ProcessResult Kelvox(const std::vector<std::string>& args) {
    return RunProcess(KELVOX_BINARY, args);
}

std::string Write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CatalogCommandTest, PrintsTheCatalogInTheFormCatalogReads) {
    ProcessResult builtin = Kelvox({"catalog"});
    EXPECT_EQ(builtin.status, 0) << builtin.err;
    EXPECT_EQ(builtin.err, "");
    EXPECT_EQ(builtin.out, sim::CatalogDocument(*sim::BuiltinCatalog()));

    TempDir dir;
    const std::string own = Write(dir.path() / "own.json", kOwnItems);
    const fs::path printed = dir.path() / "printed.json";
    ProcessResult merged = Kelvox({"catalog", "-catalog", own, "-output", printed.string()});
    EXPECT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out, "");
    auto expected = sim::LoadCatalog(own);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(Read(printed), sim::CatalogDocument(*expected));

    // The printed catalog, read back as a catalog file, prints the same.
    ProcessResult again = Kelvox({"-catalog", printed.string(), "catalog"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, Read(printed));
}

// A catalog file that cannot be used ends catalog and start with status 1
// and a message naming the file; start touches neither port nor database.
TEST(CatalogCommandTest, UnusableCatalogFilesEndTheCommandWithStatusOne) {
    TempDir dir;
    const std::string bad = Write(dir.path() / "bad.json", R"([{"adamId": 5, "name": "A"}])");
    const std::string own = Write(dir.path() / "own.json", kOwnItems);
    const std::string missing = (dir.path() / "missing.json").string();
    const fs::path db = dir.path() / "db";
    const int port = FreeLoopbackPort();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string no_kind =
        "catalog file " + bad + ": item 1: \"kind\" must be a non-empty text\n";
    const Case cases[] = {
        {{"catalog", "-catalog", bad}, no_kind},
        {{"start", "-catalog", bad}, no_kind},
        {{"start", "-catalog", missing}, "open " + missing + ": No such file or directory\n"},
        {{"start", "-lookup", "http://127.0.0.1:1", "-catalog", own},
         "-catalog " + own + " needs -lookup builtin; -lookup is http://127.0.0.1:1\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-port", std::to_string(port), "-db", db.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(db));
}

class LookupRouteTest : public ::testing::Test {
protected:
    std::string LookupBody(std::string_view target) {
        auto reply = http::Get(sim_.Url(target));
        EXPECT_TRUE(reply) << reply.error();
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200) << target;
        EXPECT_EQ(reply->headers.get("Content-Type"), "application/json") << target;
        return reply->body;
    }

    TempDir dir_;
    AccountSimulator sim_{{}, {"-catalog", Write(dir_.path() / "own.json", kOwnItems)}};
};

TEST_F(LookupRouteTest, AnswersFromTheCatalogInForce) {
    const std::string none = R"({"resultCount":0,"results":[]})";
    const std::pair<std::string, std::string> cases[] = {
        {"/lookup?id=900000001",
         R"({"resultCount":1,"results":[{"adamId":900000001,"kind":"ebook",)"
         R"("name":"Our Own Book"}]})"},
        {"/lookup?id=1180462513",
         R"({"resultCount":1,"results":[{"adamId":1180462513,"kind":"podcast",)"
         R"("name":"Quillbridge Radio"}]})"},
        {"/lookup?id=1735126409",
         R"({"resultCount":1,"results":[{"adamId":1735126409,"kind":"book",)"
         R"("name":"The Brackenfield Atlas of Rivers"}]})"},
        {"/lookup?country=us&id=1735126409&id=1",
         R"({"resultCount":1,"results":[{"adamId":1735126409,"kind":"book",)"
         R"("name":"The Brackenfield Atlas of Rivers"}]})"},
        {"/lookup?id=1180462514", none},
        {"/lookup?id=abc", none},
        {"/lookup?id=", none},
        {"/lookup", none},
    };
    for (const auto& [target, body] : cases) EXPECT_EQ(LookupBody(target), body) << target;

    auto posted = http::Post(sim_.Url("/lookup?id=900000001"), "text/plain", "");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, LookupBody("/lookup?id=900000001")) << "any method";
}

// The service configuration names the simulator's own lookup, on the host
// the client used; the lookups are not logged.
TEST_F(LookupRouteTest, ServiceConfigurationReportsTheLookupWhichIsNotLogged) {
    auto config = UserSimulator::Body(sim_.Post("/ZOLServiceConfigSrv"));
    const std::string address = Text(config, "contentMetadataLookupUrl");
    EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(sim_.port()) + "/lookup");
    auto reply = http::Get(address + "?id=900000001");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->body.find("\"Our Own Book\""), std::string::npos) << reply->body;

    ASSERT_EQ(sim_.WaitForEntries("ZOLServiceConfigSrv", 1), 1);
    auto log = json::Parse(sim_.Admin("/internal/get_logs").body);
    ASSERT_TRUE(log && log->is_object());
    std::multiset<std::string> types;  // entries of one second come in no set order
    for (const auto& entry : log->as_object().find("entries")->as_array())
        types.insert(Text(entry.as_object(), "type"));
    EXPECT_EQ(types, (std::multiset<std::string>{"Configuration", "Token", "ZOLServiceConfigSrv"}));
}

// addzollicense asks the running simulator, so the items of its -catalog
// file count although the client has no -catalog of its own.
TEST_F(LookupRouteTest, ControlClientChecksWithTheSimulatorsCatalog) {
    const std::pair<std::int64_t, int> cases[] = {
        {kOwnBookId, 0}, {kBookId, 0}, {kAppId, 1} /* now a podcast */, {kUnknownId, 1}};
    for (const auto& [adamId, status] : cases) {
        ProcessResult r = Kelvox({"-host", "127.0.0.1", "-port", std::to_string(sim_.port()),
                                  "addzollicense", "-adamId", std::to_string(adamId)});
        EXPECT_EQ(r.status, status) << adamId << " " << r.err;
        EXPECT_EQ(r.out, "");
    }
    auto own = sim_.LicensesOf(kOwnBookId);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(Int(own[0], "productTypeId"), 10);
    EXPECT_TRUE(sim_.LicensesOf(kAppId).empty());
}

}  // namespace
}  // namespace kelvox::test
