// The first example of README.md ("First steps, offline"), step by step
// against the real binary with the built-in catalog: add licenses of an app,
// register a user, give the user a license, list the licenses, stop. The
// README must still show every step the test runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "e2e/account_fixture.h"

namespace kelvox::test {
namespace {

// The API requests of the example; "@" stands for the service token.
struct Request {
    std::string path;
    std::string body;
};
const Request kRegister{"/registerZOLUserSrv", R"({"sToken": "@", "clientUserIdStr": "pupil-1"})"};
const Request kAssociate{"/associateZOLLicenseSrv",
                         R"({"sToken": "@", "adamId": 1180462513, "clientUserIdStr": "pupil-1"})"};
const Request kList{"/getZOLLicensesSrv", R"({"sToken": "@"})"};

const std::vector<std::string> kAdd{"addzollicense", "-adamId", "1180462513", "-count", "3"};

// Only the first "@" is replaced, and the body must contain one: replace throws std::out_of_range
// when find returns npos. The token goes in unescaped, so {"sToken": "@"} with token abc becomes
// {"sToken": "abc"}.
std::string WithToken(std::string body, const std::string& token) {
    return body.replace(body.find('@'), 1, token);
}

ProcessResult Kelvox(const AccountSimulator& sim, std::vector<std::string> args) {
    args.insert(args.begin(), {"-host", "127.0.0.1", "-port", std::to_string(sim.port())});
    return RunProcess(KELVOX_BINARY, args);
}

// The README's section of the example (empty when it has none).
std::string ReadmeExample() {
    // A README that cannot be opened leaves the text empty, so the heading is not found and the
    // result is empty too.
    std::ifstream file(std::string(KELVOX_SOURCE_DIR) + "/README.md");
    std::ostringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    auto start = readme.find("## First steps, offline");
    if (start == std::string::npos) return {};
    // For the last section find returns npos, and substr cuts the oversized count at the end of
    // the text. A "###" heading does not end the section, since the pattern wants a space after
    // two hashes.
    return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

TEST(ReadmeExampleTest, TheReadmeShowsTheStepsOfTheTest) {
    const std::string example = ReadmeExample();
    const std::string binary = "./build/release/kelvox ";
    std::vector<std::string> lines{binary + "start -debug=false -output events.json",
                                   binary + fmt::format("{}", fmt::join(kAdd, " ")),
                                   "TOKEN=$(" + binary + "stoken)"};
    // The token's place is filled with '"$TOKEN"', which closes the shell's single quotes, expands
    // the variable in double quotes and opens single quotes again: -d '{"sToken": "'"$TOKEN"'"}'.
    for (const Request& request : {kRegister, kAssociate, kList})
        lines.push_back("curl -s localhost:8080" + request.path + " -d '" +
                        WithToken(request.body, R"('"$TOKEN"')") + "'");
    lines.push_back(binary + "stop");
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // The four spaces and the line break make this match a whole line of an indented code
        // block. Searching from the previous match enforces the order while allowing other text in
        // between.
        auto found = example.find("    " + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found;
    }
}

TEST(ReadmeExampleTest, AddRegisterAssociateAndListOffline) {
    TempDir dir;
    AccountSimulator sim({}, {"-debug=false", "-output", (dir.path() / "events.json").string()});
    ProcessResult added = Kelvox(sim, kAdd);
    ASSERT_EQ(added.status, 0) << added.err;
    // The output is used as it stands, whereas $(...) in a shell strips trailing line breaks. A
    // line break here would end up inside the JSON string.
    ProcessResult token = Kelvox(sim, {"stoken"});
    ASSERT_EQ(token.status, 0) << token.err;

    auto registered =
        UserSimulator::Body(sim.PostText(kRegister.path, WithToken(kRegister.body, token.out)));
    EXPECT_EQ(Int(registered, "status"), 0) << json::Write(json::Value(registered));

    auto associated =
        UserSimulator::Body(sim.PostText(kAssociate.path, WithToken(kAssociate.body, token.out)));
    ASSERT_EQ(Int(associated, "status"), 0) << json::Write(json::Value(associated));
    const json::Value* given = associated.find("license");
    ASSERT_TRUE(given && given->is_object());
    EXPECT_EQ(Text(given->as_object(), "clientUserIdStr"), "pupil-1");

    auto listed = UserSimulator::Body(sim.PostText(kList.path, WithToken(kList.body, token.out)));
    EXPECT_EQ(Int(listed, "status"), 0);
    const json::Value* licenses = listed.find("licenses");
    ASSERT_TRUE(licenses && licenses->is_array());
    ASSERT_EQ(licenses->as_array().size(), 3u);
    int held = 0;
    for (const auto& license : licenses->as_array()) {
        EXPECT_EQ(Int(license.as_object(), "adamId"), kAppId);
        EXPECT_EQ(Text(license.as_object(), "productTypeName"), "Application");
        // The comparison adds 1 or 0. One association must leave the other two of the three
        // licenses without this user.
        held += Text(license.as_object(), "clientUserIdStr") == "pupil-1";
    }
    EXPECT_EQ(held, 1);

    ProcessResult stopped = Kelvox(sim, {"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Simulator stopped\n");
    // Two processes end here: the stop command above and the simulator itself, which must also
    // exit with 0.
    EXPECT_EQ(sim.child().Wait(), 0);
}

}  // namespace
}  // namespace kelvox::test
