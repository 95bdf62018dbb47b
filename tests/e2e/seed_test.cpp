// Reproducible runs: two simulators started with the same -seed and sent
// the same sequence of requests give the same replies and dumps, times and
// the port (part of invitation addresses) aside; another seed gives others.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "e2e/account_fixture.h"
#include "simulator/common/base64.h"

namespace kelvox::test {
namespace {

// A paging token decoded, with the time it starts with and the process id
// it ends with replaced.
std::string TokenWithoutTimeAndProcess(const std::string& token) {
    auto fields = sim::Base64Decode(token);
    EXPECT_TRUE(fields) << token;
    std::string text = std::regex_replace(fields.value_or(token), std::regex(R"(^\d+)"), "TIME");
    return std::regex_replace(text, std::regex(R"(\d+$)"), "PID");
}

// The text with what differs between runs anyway replaced: times (RFC 3339
// texts, change times in seconds, the time and process id in paging
// tokens) and the simulator's port.
std::string WithoutTimes(std::string text, int port) {
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    static const std::regex kModTime(R"("mod_timestamp": ?"\d+")");
    static const std::regex kToken(R"re("(sinceModifiedToken|batchToken)": "([^"]*)")re");
    std::string out;
    std::size_t copied = 0;
    for (std::sregex_iterator at(text.begin(), text.end(), kToken), end; at != end; ++at) {
        out += text.substr(copied, static_cast<std::size_t>(at->position()) - copied);
        out += "\"" + (*at)[1].str() + "\": \"" + TokenWithoutTimeAndProcess((*at)[2].str()) + "\"";
        copied = static_cast<std::size_t>(at->position() + at->length());
    }
    text = out + text.substr(copied);
    text = std::regex_replace(text, kTime, "TIME");
    text = std::regex_replace(text, kModTime, "\"mod_timestamp\": \"TIME\"");
    return std::regex_replace(text, std::regex(":" + std::to_string(port) + "\\b"), ":PORT");
}

// Registers users, adds licenses (random ids), associates every user (random
// orbIdHash), opens a scripted window of random Retry-After, assigns a
// license and lists; every reply and both dumps, in order.
std::string RunScenario(std::int64_t seed) {
    AccountSimulator sim({}, {"-seed", std::to_string(seed)});
    std::string replies;
    auto add = [&](const http::Response& reply) {
        replies += std::to_string(reply.status) + " [" + reply.headers.get("Retry-After") + "] " +
                   reply.body + "\n";
    };
    for (const char* id : {"u1", "u2", "u3"})
        add(sim.Post("/registerZOLUserSrv", std::string("\"clientUserIdStr\": \"") + id + "\""));
    add(sim.PostText("/internal/add_licenses", AddBody(kAppId, 4)));
    add(sim.PostText("/internal/associate_users", "all"));
    add(sim.Post("/getZOLLicensesSrv", R"("adamId": )" + std::to_string(kAppId)));
    add(sim.Post("/getZOLUsersSrv"));
    add(sim.PostText("/configure", R"({"getZOLUserSrv_responses": [{"response": )"
                                   R"("service_unavailable", "count": 2}]})"));
    add(sim.Post("/getZOLUserSrv", R"("clientUserIdStr": "u1")"));
    add(sim.PostText("/internal/dump_licenses", ""));
    add(sim.PostText("/internal/dump_users", ""));
    return WithoutTimes(replies, sim.port());
}

TEST(SeedTest, SameSeedSameRepliesAndDumpsOtherSeedOthers) {
    const std::string first = RunScenario(20240229);
    const std::string again = RunScenario(20240229);
    EXPECT_EQ(first, again);
    EXPECT_NE(RunScenario(7), first);
    // The scenario drew what the seed decides.
    EXPECT_NE(first.find("\"licenseId\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"orbIdHash\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"inviteCode\""), std::string::npos) << first;
}

TEST(SeedTest, TheSeedInForceIsPrintedAfterTheConfiguration) {
    AccountSimulator seeded({}, {"-seed", "42"});
    const std::string out = seeded.child().Out();
    auto configuration = out.find("\"type\": \"Configuration\"");
    auto seed = out.find("Random seed 42 (-seed 42)");
    ASSERT_NE(seed, std::string::npos) << out;
    EXPECT_LT(configuration, seed);

    AccountSimulator drawn;
    EXPECT_TRUE(std::regex_search(drawn.child().Out(), std::regex(R"(Random seed -?\d+ \(drawn)")))
        << drawn.child().Out();
}

}  // namespace
}  // namespace kelvox::test
