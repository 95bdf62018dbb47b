// The administrative routes that change the account directly: adding
// licenses (typed by the built-in catalog), associating users, and dumping
// the licenses; against the real binary. Licenses typed by an outside lookup
// service, or copied from a stored license, are in outside_lookup_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/account_fixture.h"

namespace kelvox::test {
namespace {

std::string StatusOf(AccountSimulator& sim, const std::string& clientUserIdStr) {
    std::string status;
    for (const auto& user : sim.Dump("/internal/dump_users"))
        if (Text(user.as_object(), "clientUserIdStr") == clientUserIdStr &&
            Text(user.as_object(), "status") != "Retired")
            status = Text(user.as_object(), "status");
    return status;
}

// The built-in catalog, one item of each kind: an app or a book of the
// sample gets licenses of its type, an item of an unsupported kind or an
// unknown adamId is refused, and so is a count below 1.
TEST(AddLicensesTest, LicensesOfANewAdamIdAreTypedByTheCatalog) {
    AccountSimulator sim;
    const std::string invalid =
        "Please specify a correct Kavlen adamId for an app or an ovrel to generate licenses. "
        "Invalid adamId: ";
    const std::string bad_count =
        "Please specify a correct Kavlen adamId and count for licenses to generate\n";
    struct Case {
        std::int64_t adamId, count, productTypeId;  // productTypeId 0: refused
        std::string refusal;
    };
    const Case cases[] = {
        {kAppId, 2, 8, ""},
        {kMacSoftwareId, 1, 8, ""},
        {kEbookId, 2, 10, ""},
        {kBookId, 3, 10, ""},
        {kPodcastId, 2, 0, invalid + std::to_string(kPodcastId) + "\n\n"},
        {kUnknownId, 2, 0, invalid + std::to_string(kUnknownId) + "\n\n"},
        {kEbookId + 1, 0, 0, bad_count},
    };
    int added = 0;
    for (const auto& c : cases) {
        auto reply = sim.Admin("/internal/add_licenses", AddBody(c.adamId, c.count));
        auto licenses = sim.LicensesOf(c.adamId);
        if (c.productTypeId == 0) {
            EXPECT_EQ(reply.status, 500) << c.adamId;
            EXPECT_EQ(reply.body, c.refusal);
            EXPECT_TRUE(licenses.empty());
            continue;
        }
        EXPECT_EQ(reply.status, 200) << reply.body;
        ++added;
        SCOPED_TRACE(c.adamId);
        ExpectTypedLicenses(licenses, static_cast<std::size_t>(c.count), c.productTypeId);
    }
    EXPECT_EQ(sim.WaitForEntries("Add ZOL Items", added), added);
    EXPECT_EQ(sim.Entries("Add ZOL Items"), added);
}

// A large batch is stored a chunk at a time under the account lock: look-ups
// and registrations (which take the lock) are answered while it is stored.
TEST(AddLicensesTest, RequestsAreAnsweredWhileALargeBatchIsStored) {
    constexpr std::int64_t kLarge = 30'000;
    AccountSimulator sim;
    sim.Register("reader");
    std::atomic<bool> stored = false;
    std::thread adder([&] {
        EXPECT_EQ(sim.Admin("/internal/add_licenses", AddBody(kAppId, kLarge)).status, 200);
        stored = true;
    });
    int looked_up = 0, registered = 0;
    for (int i = 0; !stored; ++i) {
        bool found = sim.Post("/getZOLUserSrv", R"("clientUserIdStr": "reader")").status == 200;
        bool added = sim.Post("/registerZOLUserSrv",
                              R"("clientUserIdStr": "new-)" + std::to_string(i) + "\"")
                         .status == 200;
        if (stored) break;
        looked_up += found;
        registered += added;
    }
    adder.join();
    EXPECT_GT(looked_up, 0);
    EXPECT_GT(registered, 0);
    EXPECT_EQ(sim.LicensesOf(kAppId).size(), static_cast<std::size_t>(kLarge));
}

TEST(DumpLicensesTest, NullOnAnEmptyStoreThenEveryLicense) {
    AccountSimulator sim;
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
    AccountSimulator sim;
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
    AccountSimulator sim;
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
