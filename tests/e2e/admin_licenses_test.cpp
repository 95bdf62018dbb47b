// The administrative routes that change the account directly: adding
// licenses (typed by the content-metadata lookup or like a stored license),
// associating users, and dumping the licenses; against the real binary and a
// stand-in lookup service.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/account_fixture.h"

namespace kelvox::test {
namespace {

using namespace std::chrono_literals;

std::string AddBody(std::int64_t adamId, std::int64_t count) {
    return R"({"AdamId": )" + std::to_string(adamId) + R"(, "Count": )" + std::to_string(count) + "}";
}

std::vector<json::Object> LicensesOf(AccountSimulator& sim, std::int64_t adamId) {
    std::vector<json::Object> out;
    for (const auto& license : sim.Dump("/internal/dump_licenses"))
        if (Int(license.as_object(), "adamId") == adamId) out.push_back(license.as_object());
    return out;
}

std::string StatusOf(AccountSimulator& sim, const std::string& clientUserIdStr) {
    std::string status;
    for (const auto& user : sim.Dump("/internal/dump_users"))
        if (Text(user.as_object(), "clientUserIdStr") == clientUserIdStr &&
            Text(user.as_object(), "status") != "Retired")
            status = Text(user.as_object(), "status");
    return status;
}

TEST(AddLicensesTest, LicensesOfANewAdamIdAreTypedByTheLookup) {
    LookupStandIn lookup;
    AccountSimulator sim(lookup);
    struct Case {
        std::int64_t adamId, productTypeId;
        std::string name;
        bool irrevocable;
    };
    const Case cases[] = {{kAppId, 8, "Application", false},
                          {kBookId, 10, "Publication", true},
                          {kEbookId, 10, "Publication", true},
                          {kMacSoftwareId, 8, "Application", false}};
    for (const auto& c : cases) {
        auto reply = sim.Admin("/internal/add_licenses", AddBody(c.adamId, 2));
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, "");
        auto licenses = LicensesOf(sim, c.adamId);
        ASSERT_EQ(licenses.size(), 2u) << c.adamId;
        for (const auto& license : licenses) {
            EXPECT_EQ(Int(license, "productTypeId"), c.productTypeId) << c.adamId;
            EXPECT_EQ(Text(license, "productTypeName"), c.name);
            const json::Value* irrevocable = license.find("isIrrevocable");
            EXPECT_EQ(irrevocable && irrevocable->as_bool(), c.irrevocable);
            EXPECT_EQ(Text(license, "pricingParam"), "STDQ");
            EXPECT_NE(Int(license, "mod_id"), 0) << "dumps carry the journal member";
        }
    }
    EXPECT_EQ(sim.WaitForEntries("Add ZOL Items", 4), 4);
    EXPECT_NE(sim.child().Out().find("\"count\": 2"), std::string::npos);
}

TEST(AddLicensesTest, ItemsTheLookupCannotTypeAreRefused) {
    LookupStandIn lookup;
    AccountSimulator sim(lookup);
    const std::string invalid =
        "Please specify a correct Kavlen adamId for an app or an ovrel to generate licenses. "
        "Invalid adamId: ";
    struct Case {
        std::string body;
        std::string reply_start;  // the reply begins with this text
    };
    const Case cases[] = {
        {AddBody(kMusicId, 2), invalid + "1005\n"},
        {AddBody(kNotFoundId, 2), invalid + "1006\n"},
        {AddBody(kOddShapeId, 2), invalid + "1009\n"},
        {AddBody(kAppId, 0),
         "Please specify a correct Kavlen adamId and count for licenses to generate"},
        {AddBody(kAppId, -3),
         "Please specify a correct Kavlen adamId and count for licenses to generate"},
        {AddBody(kAppId, 1000001),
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
    auto not_json = sim.Admin("/internal/add_licenses", AddBody(kNotJsonId, 1));
    EXPECT_EQ(not_json.status, 500);
    EXPECT_EQ(not_json.body.find("Please specify"), std::string::npos) << not_json.body;

    auto before = std::chrono::steady_clock::now();
    auto silent = sim.Admin("/internal/add_licenses", AddBody(kSilentId, 1));
    EXPECT_EQ(silent.status, 500);
    EXPECT_NE(silent.body.find("time-out"), std::string::npos) << silent.body;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "the one-second time-out";

    EXPECT_TRUE(sim.Dump("/internal/dump_licenses").empty());
    EXPECT_EQ(sim.Entries("Add ZOL Items"), 0);
}

TEST(AddLicensesTest, MoreLicensesOfAKnownAdamIdCopyTheFirst) {
    LookupStandIn lookup;
    AccountSimulator sim(lookup);
    EXPECT_EQ(sim.Admin("/internal/add_licenses", AddBody(kBookId, 2)).status, 200);
    auto reply = sim.Admin("/internal/add_licenses", R"({"adamId": 1002, "count": 3})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(lookup.Requests(kBookId), 1) << "no lookup for a known adamId";
    auto licenses = LicensesOf(sim, kBookId);
    ASSERT_EQ(licenses.size(), 5u);
    for (const auto& license : licenses) EXPECT_EQ(Int(license, "productTypeId"), 10);

    // Nothing to add: no license, the entry all the same.
    for (std::int64_t count : {0, -2}) {
        auto none = sim.Admin("/internal/add_licenses", AddBody(kBookId, count));
        EXPECT_EQ(none.status, 200) << none.body;
    }
    EXPECT_EQ(sim.WaitForEntries("Add ZOL Items", 4), 4);
    EXPECT_EQ(LicensesOf(sim, kBookId).size(), 5u);
}

TEST(DumpLicensesTest, NullOnAnEmptyStoreThenEveryLicense) {
    LookupStandIn lookup;
    AccountSimulator sim(lookup);
    auto empty = sim.Admin("/internal/dump_licenses");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "null");
    EXPECT_EQ(sim.Admin("/internal/add_licenses", AddBody(kAppId, 3)).status, 200);
    auto dump = sim.Admin("/internal/dump_licenses");
    EXPECT_EQ(dump.status, 200);
    EXPECT_TRUE(dump.body.starts_with("[{\"licenseId\":")) << "compact: " << dump.body;
    EXPECT_EQ(sim.Dump("/internal/dump_licenses").size(), 3u);
}

TEST(AssociateUsersTest, NamedUsersOrAllRegisteredOnes) {
    LookupStandIn lookup;
    AccountSimulator sim(lookup);
    for (const char* id : {"a", "b", "all"}) sim.Register(id);

    EXPECT_EQ(sim.Admin("/internal/associate_users", R"(["a", "missing"])").status, 200);
    EXPECT_EQ(StatusOf(sim, "a"), "Associated");
    EXPECT_EQ(StatusOf(sim, "b"), "Registered");
    EXPECT_NE(sim.child().Out().find("No registerered user found with clientUserIdStr missing"),
              std::string::npos);

    EXPECT_EQ(sim.Admin("/internal/associate_users", R"(["all"])").status, 200);
    EXPECT_EQ(StatusOf(sim, "all"), "Associated");
    EXPECT_EQ(StatusOf(sim, "b"), "Registered");

    EXPECT_EQ(sim.Admin("/internal/associate_users", "all").status, 200);
    EXPECT_EQ(StatusOf(sim, "b"), "Associated");
    EXPECT_EQ(sim.WaitForEntries("Associate Users", 3), 3);

    for (const char* body : {"{", "[1, 2]", " all"}) {
        auto refused = sim.Admin("/internal/associate_users", body);
        EXPECT_EQ(refused.status, 500) << body;
    }
    EXPECT_EQ(sim.Entries("Associate Users"), 3);
}

// A user registered again after retirement is found although its retired
// namesake is stored too.
TEST(AssociateUsersTest, RegisteredUserIsFoundBesideItsRetiredNamesake) {
    LookupStandIn lookup;
    AccountSimulator sim(lookup);
    sim.Register("dup");
    EXPECT_EQ(sim.Admin("/internal/associate_users", R"(["dup"])").status, 200);
    sim.Post("/retireZOLUserSrv", R"("clientUserIdStr": "dup")");
    sim.Register("dup");
    int registered = 0;
    for (const auto& user : sim.Dump("/internal/dump_users"))
        registered += Text(user.as_object(), "status") == "Registered";
    ASSERT_EQ(registered, 1) << "a second user with the same clientUserIdStr";

    EXPECT_EQ(sim.Admin("/internal/associate_users", R"(["dup"])").status, 200);
    EXPECT_EQ(StatusOf(sim, "dup"), "Associated");
}

}  // namespace
}  // namespace kelvox::test
