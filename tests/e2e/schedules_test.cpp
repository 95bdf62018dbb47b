// License insertion and user association schedules against the real binary:
// what each kind of rule inserts or associates and logs, how long it runs,
// and how /reset and /configure restart or stop the schedules. Delays and
// intervals of an hour, passed by moving the simulator's clock; the tests
// wait for the entries they need.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/account_fixture.h"
#include "simulator/common/base64.h"
#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"

namespace kelvox::test {
namespace {

using namespace std::chrono_literals;

// The file name is fixed, so a second call with the same directory overwrites the first
// configuration.
std::string WriteFile(const TempDir& dir, const std::string& text) {
    auto path = dir.path() / "config.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a simulator is started on it.
    std::ofstream(path) << text;
    return path.string();
}

// The number of users in the info of each logged entry of the type.
std::multiset<std::size_t> UsersPerEntry(AccountSimulator& sim, std::string_view type) {
    auto reply = sim.Admin("/internal/get_logs");
    auto log = json::Parse(reply.body);
    std::multiset<std::size_t> sizes;
    if (!log || !log->is_object()) return sizes;
    const json::Value* entries = log->as_object().find("entries");
    if (!entries || !entries->is_array()) return sizes;
    for (const auto& entry : entries->as_array()) {
        if (Text(entry.as_object(), "type") != type) continue;
        const json::Value* info = entry.as_object().find("info");
        const json::Value* users =
            info && info->is_object() ? info->as_object().find("users") : nullptr;
        sizes.insert(users && users->is_array() ? users->as_array().size() : 0);
    }
    return sizes;
}

TEST(LicenseScheduleTest, ListRuleInsertsItsBatchEveryIntervalUpToTheMaximum) {
    TempDir dir;
    auto file = WriteFile(dir, R"({"license_insertions": [{"initial_delay_in_seconds": 3600,
        "interval_in_seconds": 3600, "max_event_count": 3, "licenses_per_event": 2,
        "license": {"adamId": 555, "productTypeName": "Custom B2B", "pricingParam": "PLUS"}}]})");
    AccountSimulator sim({file});
    // The first event is due at 3600 + 3600 = 7200 seconds, so this stops one second short of it.
    sim.Advance("+7199s");
    EXPECT_EQ(sim.SettledEntries("Insert licenses from list"), 0) << "the delay, then one interval";
    sim.Advance("+1s");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 1), 1);
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 2), 2);
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 3), 3);

    auto licenses = sim.LicensesOf(555);
    // Three events of two licenses each.
    ASSERT_EQ(licenses.size(), 6u);
    std::set<std::int64_t> ids;
    for (const auto& license : licenses) {
        EXPECT_EQ(Text(license, "pricingParam"), "PLUS");
        EXPECT_EQ(Text(license, "productTypeName"), "Custom B2B");
        // The rule gives only the type's name; the simulator has to add the matching number
        // itself.
        EXPECT_EQ(Int(license, "productTypeId"), 7);
        ids.insert(Int(license, "licenseId"));
    }
    // The set drops duplicates, so six entries mean that no license id was used twice, within an
    // event or across events.
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_NE(sim.child().Out().find("\"count\": 2"), std::string::npos);

    sim.Advance("+2h");  // the rule has ended
    EXPECT_EQ(sim.SettledEntries("Insert licenses from list"), 3);
}

// Random rules over the built-in catalog: an app and a book of the sample
// are inserted with the type of their kind; an item of an unsupported kind
// and an unknown adamId fail their first event, which ends their rules.
TEST(LicenseScheduleTest, RandomRulesTakeTheirTypeFromTheCatalog) {
    TempDir dir;
    // Builds one rule that names nothing but the adamId, which is what makes it a random rule. The
    // "}, " closes the license object before the timing fields: rule(5, X) gives {"license":
    // {"adamId": 5}, X}.
    auto rule = [](std::int64_t adamId, std::string timing) {
        return R"({"license": {"adamId": )" + std::to_string(adamId) + "}, " + timing + "}";
    };
    const std::string periodic = R"("interval_in_seconds": 3600, "max_event_count": )";
    // All four rules are due at 3600 seconds, the book by its delay and the others by their
    // interval. That hour therefore gives two insertions and two failures, and the second hour
    // only the app's second event.
    auto file = WriteFile(dir, R"({"license_insertions": [)" +
                                   rule(kAppId, periodic + R"(2, "licenses_per_event": 2)") + ", " +
                                   rule(kEbookId, R"("initial_delay_in_seconds": 3600)") + ", " +
                                   rule(kPodcastId, periodic + "5") + ", " +
                                   rule(kUnknownId, periodic + "5") + "]}");
    AccountSimulator sim({file});
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses with adamId", 2), 2);
    // Both failures must be printed before the output is copied below, or the search for their
    // messages could come too early.
    ASSERT_TRUE(sim.WaitForText("Exception: ", 2)) << sim.child().Out();
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses with adamId", 3), 3);

    std::string out = sim.child().Out();
    for (std::int64_t refused : {kPodcastId, kUnknownId}) {
        // The line break after the number makes the whole id match, not just the beginning of a
        // longer one.
        EXPECT_NE(out.find("Exception: Please specify a correct Kavlen adamId for an app or an "
                           "ovrel to generate licenses. Invalid adamId: " +
                           std::to_string(refused) + "\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(out.find("Error fetching Kavlen metadata"), std::string::npos) << "no request";

    // Two events of two licenses make 4 for the app. The book's rule sets neither an interval nor
    // a number per event and gives a single license.
    ExpectTypedLicenses(sim.LicensesOf(kAppId), 4, 8);
    ExpectTypedLicenses(sim.LicensesOf(kEbookId), 1, 10);

    // A failed event ended each periodic rule for good.
    sim.Advance("+3h");
    // Both failing rules allowed five events, so they would have had more due in these three
    // hours. The exception count staying at 2 shows they did not run again.
    EXPECT_EQ(sim.SettledEntries("Insert licenses with adamId"), 3);
    EXPECT_EQ(Occurrences(sim.child().Out(), "Exception: "), 2);
}

TEST(LicenseScheduleTest, RuleOfUnknownKindIsDroppedAndTheOthersRun) {
    TempDir dir;
    auto file = WriteFile(dir, R"({"license_insertions": [
        {"license": {"adamId": 700, "pricingParam": "PLUS"}, "interval_in_seconds": 1},
        {"license": {"adamId": 701, "productTypeName": "Custom"}},
        {"interval_in_seconds": 1},
        {"license": {"adamId": 702, "productTypeName": "Custom", "pricingParam": "GOLD"},
         "licenses_per_event": 0}]})");
    AccountSimulator sim({file});
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 1), 1);
    EXPECT_EQ(Occurrences(sim.child().Out(), "\nNot a valid configuration to insert licenses\n"),
              3);
    auto made = sim.LicensesOf(702);
    ASSERT_EQ(made.size(), 1u) << "licenses_per_event 0 counts as 1";
    EXPECT_EQ(Text(made[0], "pricingParam"), "STDQ");
    EXPECT_TRUE(sim.LicensesOf(700).empty());
    EXPECT_TRUE(sim.LicensesOf(701).empty());
    // The installed configuration shows the normalised rule.
    EXPECT_NE(sim.child().Out().find("\"licenses_per_event\": 1"), std::string::npos);
}

TEST(LicenseScheduleTest, ResetRepeatsTheInsertionsFromTheStart) {
    TempDir dir;
    // With a delay and no interval the rule has one event, at 3600 seconds. A second entry can
    // therefore come only from the restart.
    auto file = WriteFile(dir, R"({"license_insertions": [{"initial_delay_in_seconds": 3600,
        "licenses_per_event": 2, "license": {"adamId": 800, "productTypeName": "Custom",
        "pricingParam": "STDQ"}}]})");
    AccountSimulator sim({file});
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 1), 1);
    EXPECT_EQ(sim.LicensesOf(800).size(), 2u);
    EXPECT_EQ(sim.Admin("/reset").status, 200);
    EXPECT_TRUE(sim.LicensesOf(800).empty()) << "wiped, and the delay starts again";
    sim.Advance("+3599s");
    // The entry from before the reset is still counted, so 1 means that nothing new has come. The
    // new delay runs from the reset, and the next second completes it.
    EXPECT_EQ(sim.SettledEntries("Insert licenses from list"), 1);
    sim.Advance("+1s");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 2), 2);
    // Two and not four: the licenses of the first run were wiped, and the rule inserted its batch
    // afresh.
    EXPECT_EQ(sim.LicensesOf(800).size(), 2u);
}

TEST(LicenseScheduleTest, ConfiguringAnEmptyDocumentStopsEverySchedule) {
    TempDir dir;
    // The three schedules are caught in different states: after the first hour the rule for 900 is
    // between events, the one for 901 is still in its delay, and the user association has run
    // once.
    auto file = WriteFile(dir, R"({"license_insertions": [
        {"interval_in_seconds": 3600, "max_event_count": 100,
         "license": {"adamId": 900, "productTypeName": "Custom", "pricingParam": "STDQ"}},
        {"initial_delay_in_seconds": 7200,
         "license": {"adamId": 901, "productTypeName": "Custom", "pricingParam": "STDQ"}}],
        "associate_users": {"interval_in_seconds": 3600}})");
    AccountSimulator sim({file});
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 1), 1);
    // No user is registered in this test, yet the event is logged all the same.
    EXPECT_EQ(sim.WaitForEntries("Associate random users", 1), 1);
    EXPECT_EQ(sim.Admin("/configure", "{}").status, 200);
    // Without the new configuration this would pass the delay of 901 and several intervals of the
    // other two.
    sim.Advance("+5h");
    EXPECT_EQ(sim.SettledEntries("Insert licenses from list"), 1);
    EXPECT_EQ(sim.Entries("Associate random users"), 1);
    EXPECT_TRUE(sim.LicensesOf(901).empty()) << "stopped during its delay";
    // Unlike /reset, the new configuration leaves the data alone: the license inserted before it
    // is still there.
    EXPECT_EQ(sim.LicensesOf(900).size(), 1u);
}

// A document of more rules than a configuration may hold is refused whole:
// the rules in force go on, none of the refused document's is installed.
TEST(LicenseScheduleTest, ConfigurationOverTheRuleCapIsRefusedAndChangesNothing) {
    TempDir dir;
    auto file = WriteFile(dir, R"({"license_insertions": [{"interval_in_seconds": 3600,
        "max_event_count": 10,
        "license": {"adamId": 910, "productTypeName": "Custom", "pricingParam": "STDQ"}}]})");
    AccountSimulator sim({file});
    auto document = [](std::size_t rules, bool users) {
        std::string text = R"({"license_insertions": [)";
        for (std::size_t i = 0; i < rules; ++i)
            text +=
                std::string(i ? "," : "") +
                R"({"license": {"adamId": 911, "productTypeName": "Custom", "pricingParam": "STDQ"}})";
        return text + "]" + (users ? R"(, "associate_users": {})" : "") + "}";
    };
    for (auto [rules, users] : {std::pair{1001u, false}, std::pair{1000u, true}}) {
        auto reply = sim.Admin("/configure", document(rules, users));
        EXPECT_EQ(reply.status, 400) << rules;
        EXPECT_EQ(reply.body,
                  "Too many schedule rules: 1001 (license_insertions and associate_users "
                  "together hold at most 1000)\n");
    }
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 1), 1);
    EXPECT_TRUE(sim.LicensesOf(911).empty());
    EXPECT_EQ(sim.Entries("Associate random users"), 0);
    EXPECT_EQ(sim.child().Out().find("Set Configuration"), std::string::npos);

    // At the cap the document is installed.
    EXPECT_EQ(sim.Admin("/configure", document(1000, false)).status, 200);
    EXPECT_EQ(sim.WaitForEntries("Insert licenses from list", 1001), 1001);
    EXPECT_EQ(sim.LicensesOf(911).size(), 1000u);
}

TEST(UserScheduleTest, ListRuleAssociatesItsUsersAFewPerEvent) {
    AccountSimulator sim;
    std::string list;
    for (int i = 1; i <= 5; ++i) {
        sim.Register("u" + std::to_string(i));
        list += std::string(i > 1 ? ", " : "") + R"({"clientUserIdStr": "u)" + std::to_string(i) +
                "\"}";
    }
    sim.Register("bystander");
    sim.Configure(R"({"associate_users": {"initial_delay_in_seconds": 3600,
        "interval_in_seconds": 3600, "users_per_event": 2, "user_list": [)" +
                  list + "]}}");
    for (int event = 1; event <= 3; ++event) {
        sim.Advance(event == 1 ? "+2h" : "+1h");
        EXPECT_EQ(sim.WaitForEntries("Associate users from list", event), event);
    }
    EXPECT_NE(sim.child().Out().find("\"max_event_count\": 3"), std::string::npos)
        << "the installed configuration shows the normalised rule";

    for (const auto& value : sim.Dump("/internal/dump_users")) {
        const auto& user = value.as_object();
        if (Text(user, "clientUserIdStr") == "bystander") {
            EXPECT_EQ(Text(user, "status"), "Registered");
            continue;
        }
        EXPECT_EQ(Text(user, "status"), "Associated") << Text(user, "clientUserIdStr");
        auto email = sim::Base64Decode(Text(user, "orbIdHash"));
        ASSERT_TRUE(email);
        EXPECT_EQ(email->size(), 11 + sim::kMailDomain.size());
        EXPECT_TRUE(email->ends_with("@" + std::string(sim::kMailDomain))) << *email;
    }
    sim.Advance("+3h");
    EXPECT_EQ(sim.SettledEntries("Associate users from list"), 3);
    EXPECT_EQ(UsersPerEntry(sim, "Associate users from list"),
              (std::multiset<std::size_t>{1, 2, 2}));
}

TEST(UserScheduleTest, RandomRuleAssociatesRegisteredUsersUntilNoneIsLeft) {
    AccountSimulator sim;
    sim.Register("r1");
    sim.Register("r2");
    // Three users per event are more than the two registered, so the first event takes both and
    // the second finds none.
    sim.Configure(R"({"associate_users": {"interval_in_seconds": 3600, "users_per_event": 3,
        "max_event_count": 2}})");
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Associate random users", 1), 1);
    sim.Advance("+1h");
    EXPECT_EQ(sim.WaitForEntries("Associate random users", 2), 2);
    // The event without users is logged too and uses up the second of the two allowed events.
    EXPECT_EQ(UsersPerEntry(sim, "Associate random users"), (std::multiset<std::size_t>{0, 2}));
    for (const auto& value : sim.Dump("/internal/dump_users"))
        EXPECT_EQ(Text(value.as_object(), "status"), "Associated");
    sim.Advance("+3h");
    EXPECT_EQ(sim.SettledEntries("Associate random users"), 2);
}

// The clock route: a move forward is logged and answered with the new time;
// an offset it cannot read is refused and moves nothing.
TEST(ClockRouteTest, MovesTheClockForwardOrRefuses) {
    AccountSimulator sim;
    // The spaces around the offset are accepted, and the log entry checked below shows it without
    // them.
    auto moved = sim.Admin("/internal/clock", " +15d ");
    ASSERT_EQ(moved.status, 200) << moved.body;
    auto now = sim::ParseTimeString(moved.body);
    ASSERT_TRUE(now) << moved.body;
    // The reply is compared with the test's own clock. An hour of tolerance either way absorbs the
    // time the exchange takes, so 15 days must come out between 359 and 361 hours.
    auto ahead = now->instant - std::chrono::system_clock::now();
    EXPECT_GT(ahead, std::chrono::hours(24 * 15 - 1));
    EXPECT_LT(ahead, std::chrono::hours(24 * 15 + 1));
    EXPECT_EQ(sim.WaitForEntries("Clock", 1), 1);
    EXPECT_NE(sim.child().Out().find("\"advance\": \"+15d\""), std::string::npos);
    // In turn: a move backwards, a spelled-out unit without a sign, nothing at all, an unknown
    // unit, and an unsigned number of days that comes to about 8.6e21 seconds, more than 64 bits
    // hold.
    for (const char* refused : {"-1d", "15 days", "", "+1y", "99999999999999999d"}) {
        auto reply = sim.Admin("/internal/clock", refused);
        EXPECT_EQ(reply.status, 400) << refused;
        // The refusal shows a valid offset as an example.
        EXPECT_NE(reply.body.find("+15d"), std::string::npos) << reply.body;
    }
    // Still the one entry of the successful move: refusals are not logged as clock changes.
    EXPECT_EQ(sim.SettledEntries("Clock"), 1);
}

}  // namespace
}  // namespace kelvox::test
