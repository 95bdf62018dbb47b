// The events of the schedules and the association operations against a real
// store: inserted licenses with their asset and log entry, associated users
// with their new orbIdHash, and the schedules a configuration installs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "json/binding.h"
#include "json/json.h"
#include "simulator/common/base64.h"
#include "simulator/common/random.h"
#include "simulator/common/settings.h"
#include "simulator/scripting/license.h"
#include "simulator/scripting/user.h"
#include "simulator/server/server.h"
#include "simulator/store/database_internals.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono_literals;

// Sets only the three fields in which these tests differ; the others keep their defaults.
License Template(std::int64_t adamId, std::string pricing, std::string name) {
    License license;
    license.AdamId = adamId;
    license.PricingParam = std::move(pricing);
    license.ProductTypeName = std::move(name);
    return license;
}

class AccountEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvox_account_events_test_" + std::to_string(::getpid()));
        // A directory left behind under the same process id would bring old records into the
        // counts, so it is removed first.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        server_.output_path = (dir_ / "log.json").string();
        auto store = OpenDatabase((dir_ / "db").string());
        ASSERT_TRUE(store.has_value()) << store.error();
        server_.db = std::move(*store);
        server_.configuration.store(NewConfiguration(std::chrono::system_clock::now()));
    }
    void TearDown() override {
        // The order matters: schedules are stopped before the store they write to is released, and
        // the directory goes last, once the store no longer uses it.
        server_.Stop();
        server_.db.reset();
        std::filesystem::remove_all(dir_);
    }

    std::vector<LogEntry> Entries(std::string_view type) {
        auto all = server_.db->EventLog().FetchAll();
        EXPECT_TRUE(all) << all.error();
        std::vector<LogEntry> out;
        for (auto& entry : all.value_or(std::vector<LogEntry>{}))
            if (entry.Type == type) out.push_back(std::move(entry));
        return out;
    }
    std::int64_t AssetTotal(std::int64_t adamId) {
        auto asset = server_.db->Assets().GetAssetWithAdamId(adamId);
        EXPECT_TRUE(asset && *asset);
        return asset && *asset ? (*asset)->TotalCount : -1;
    }
    void AddUsers(const std::vector<std::pair<std::string, std::string_view>>& users) {
        std::vector<User> records;
        for (const auto& [id, status] : users) {
            User user;
            user.UserId = Random().RandomNumber();
            user.ClientUserIdStr = id;
            user.Status = status;
            records.push_back(std::move(user));
        }
        ASSERT_TRUE(server_.db->Users().AddUser(records));
    }
    std::string StatusOf(const std::string& clientUserIdStr) {
        auto users = server_.db->Users().Find({.client_user_id_str = clientUserIdStr});
        EXPECT_TRUE(users && users->size() == 1u);
        return users && !users->empty() ? users->front().Status : std::string();
    }

    std::filesystem::path dir_;
    Server server_;
    ScheduleRun run_;  // a live run at its first event
};

TEST_F(AccountEventsTest, ListEventsInsertLicensesAndRaiseTheAsset) {
    LicenseConcurrentAction action;
    action.License.AdamId = 42;
    action.License.ProductTypeName = "Custom B2B";
    action.License.PricingParam = "PLUS";
    action.Licenses_per_event = 3;
    ASSERT_TRUE(insertLicensesFromList(server_, action, run_));
    action.License.PricingParam = "GOLD";  // a later batch only raises the total
    ASSERT_TRUE(insertLicensesFromList(server_, action, run_));

    auto stored = server_.db->Licenses().GetAllZOLLicensesWithAdamId(42, "");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 6u);
    auto plus = server_.db->Licenses().Find(
        {.adam_id = 42, .pricing_param = "PLUS", .holding = LicenseFilter::Holding::kFree});
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->size(), 3u);
    EXPECT_EQ(AssetTotal(42), 6);
    auto asset = server_.db->Assets().GetAssetWithAdamId(42);
    EXPECT_EQ((*asset)->PricingParam, "PLUS");
    EXPECT_EQ((*asset)->ProductTypeId, 7);

    auto entries = Entries(kLogInsertFromList);
    ASSERT_EQ(entries.size(), 2u);
    std::string info = json::Write(entries[0].Info);
    EXPECT_NE(info.find("\"count\":3"), std::string::npos) << info;
    EXPECT_NE(info.find("\"productTypeName\":\"Custom B2B\""), std::string::npos) << info;
    EXPECT_EQ(info.find("mod_id"), std::string::npos) << "sanitized: " << info;
}

// A "random" rule's event with the server's default lookup, the built-in
// catalogue: an app or a book of the sample is inserted with the type of its
// kind; an item of another kind or an unknown adamId fails the event.
TEST_F(AccountEventsTest, RandomEventsTypeTheirLicensesFromTheBuiltinCatalog) {
    struct Case {
        std::int64_t adamId;
        std::int64_t productTypeId;  // 0: the event fails
    };
    const Case cases[] = {{1180462513, 8}, {1604437290, 10}, {1783918274, 0}, {424242, 0}};
    for (const Case& c : cases) {
        LicenseConcurrentAction action;
        action.License.AdamId = c.adamId;
        action.Licenses_per_event = 2;
        auto inserted = insertRandomLicenses(server_, action, run_);
        auto stored = server_.db->Licenses().GetAllZOLLicensesWithAdamId(c.adamId, "");
        ASSERT_TRUE(stored);
        if (c.productTypeId == 0) {
            ASSERT_FALSE(inserted) << c.adamId;
            EXPECT_NE(inserted.error().find("Invalid adamId: " + std::to_string(c.adamId)),
                      std::string::npos);
            EXPECT_TRUE(stored->empty());
            continue;
        }
        ASSERT_TRUE(inserted) << inserted.error();
        ASSERT_EQ(stored->size(), 2u);
        for (const License& license : *stored) EXPECT_EQ(license.ProductTypeId, c.productTypeId);
        EXPECT_EQ(AssetTotal(c.adamId), 2);
    }
    EXPECT_EQ(Entries(kLogInsertWithAdamId).size(), 2u);
}

TEST_F(AccountEventsTest, StoredBatchesCountWhatWasStored) {
    std::vector<License> batch =
        LicensesFromTemplate(server_.GetRandom(), Template(9, "STDQ", "N"), 4);
    batch[1].LicenseId = batch[0].LicenseId;  // drawn again, still stored
    ASSERT_TRUE(StoreNewLicenses(*server_.db, batch));
    EXPECT_EQ(batch.size(), 4u);
    EXPECT_EQ(AssetTotal(9), 4);
    for (const License& l : batch) EXPECT_NE(l.id, 0);

    std::vector<License> none;
    ASSERT_TRUE(StoreNewLicenses(*server_.db, none));
    EXPECT_EQ(AssetTotal(9), 4);

    // Without the licenses collection nothing is stored and nothing counted.
    ASSERT_TRUE(DatabaseInternals::Engine(*server_.db).Drop("licenses"));
    std::vector<License> lost = LicensesFromTemplate(server_.GetRandom(), Template(9, "", ""), 2);
    EXPECT_FALSE(StoreNewLicenses(*server_.db, lost));
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(AssetTotal(9), 4);
}

TEST_F(AccountEventsTest, AssociateUsersTakesRegisteredUsersOnceEach) {
    AddUsers({{"u1", kUserRegistered},
              {"u2", kUserRegistered},
              {"u3", kUserRetired},
              {"u4", kUserAssociated}});
    auto associated =
        AssociateUsers(*server_.db, server_.GetRandom(), {"u1", "missing", "u1", "u3", "u4"});
    ASSERT_TRUE(associated) << associated.error();
    ASSERT_EQ(associated->Users.size(), 1u);
    const User& user = associated->Users.front();
    EXPECT_EQ(user.ClientUserIdStr, "u1");
    EXPECT_EQ(user.Status, "Associated");
    auto email = Base64Decode(user.OrbIdHash);
    ASSERT_TRUE(email) << user.OrbIdHash;
    EXPECT_EQ(email->size(), 11 + kMailDomain.size());
    EXPECT_EQ(email->substr(10), "@" + std::string(kMailDomain));
    EXPECT_EQ(StatusOf("u1"), "Associated");
    EXPECT_EQ(StatusOf("u2"), "Registered");
    EXPECT_EQ(StatusOf("u3"), "Retired");

    auto all = AssociateAllUsers(*server_.db, server_.GetRandom());
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->Users.size(), 1u);
    EXPECT_EQ(all->Users.front().ClientUserIdStr, "u2");
    EXPECT_EQ(StatusOf("u2"), "Associated");
}

TEST_F(AccountEventsTest, RandomEventsAssociateDistinctRegisteredUsers) {
    AddUsers({{"a", kUserRegistered}, {"b", kUserRegistered}, {"c", kUserRetired}});
    UserConcurrentAction action;
    // More than the two registered users, so the first event takes both and the second finds
    // nobody. The second still succeeds and writes a log entry.
    action.Users_per_event = 3;
    ASSERT_TRUE(associateRandomUsers(server_, action, run_));
    ASSERT_TRUE(associateRandomUsers(server_, action, run_));
    auto entries = Entries(kLogAssociateRandom);
    ASSERT_EQ(entries.size(), 2u);
    Users first, second;  // the entries are stored in no particular order
    ASSERT_TRUE(json::FromValue(entries[0].Info, first));
    ASSERT_TRUE(json::FromValue(entries[1].Info, second));
    // Whichever entry holds users is treated as the first event's, since the order of the log
    // cannot tell them apart.
    if (first.Users.empty()) std::swap(first, second);
    std::set<std::string> ids;
    for (const User& u : first.Users) ids.insert(u.ClientUserIdStr);
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
    // The set of ids would hide a user taken twice; the size of the list does not.
    EXPECT_EQ(first.Users.size(), 2u);
    EXPECT_TRUE(second.Users.empty()) << "nobody left";
    EXPECT_EQ(StatusOf("c"), "Retired");
}

TEST_F(AccountEventsTest, ListEventLogsEvenAnEmptyPart) {
    AddUsers({{"u1", kUserRegistered}, {"u2", kUserRegistered}});
    UserConcurrentAction action;
    action.User_list.resize(2);
    action.User_list[0].ClientUserIdStr = "u2";
    action.User_list[1].ClientUserIdStr = "nobody";
    action.Users_per_event = 1;
    ASSERT_TRUE(associateUsersFromList(server_, action, run_));  // event 0: u2
    // Dropping u2 leaves "nobody" as the only name in the list, so the next event has no
    // registered user to associate.
    action.User_list.erase(action.User_list.begin());
    ASSERT_TRUE(associateUsersFromList(server_, action, run_));  // nobody registered
    EXPECT_EQ(StatusOf("u2"), "Associated");
    EXPECT_EQ(StatusOf("u1"), "Registered");
    auto entries = Entries(kLogAssociateFromList);
    ASSERT_EQ(entries.size(), 2u);
    // The two texts are joined because either entry may come first. The event without users shows
    // up as an empty object.
    std::string infos = json::Write(entries[0].Info) + json::Write(entries[1].Info);
    EXPECT_NE(infos.find("\"clientUserIdStr\":\"u2\""), std::string::npos) << infos;
    EXPECT_NE(infos.find("{}"), std::string::npos) << infos;
    EXPECT_EQ(infos.find("mod_id"), std::string::npos) << infos;
}

// A configuration's rules become the server's schedules: prepared,
// an unknown rule left out, each started by the installation and stopped by
// the next one.
TEST_F(AccountEventsTest, InstallingAConfigurationRunsItsSchedules) {
    auto config = std::make_shared<Configuration>();
    config->License_insertions = std::make_shared<LicenseInsertions>();
    auto rule = std::make_shared<LicenseConcurrentAction>();
    rule->License = Template(77, "STDQ", "Custom");
    // Has an adamId and a pricing but no product type name, which makes it the rule of unknown
    // kind that gets no schedule.
    auto unknown = std::make_shared<LicenseConcurrentAction>();
    unknown->License.AdamId = 78;
    unknown->License.PricingParam = "PLUS";
    auto waiting = std::make_shared<LicenseConcurrentAction>(*rule);
    // An hour's delay keeps this schedule from inserting during the test, so it is still running
    // when checked and adds nothing to the log.
    waiting->Initial_delay_in_seconds = 3600;
    *config->License_insertions = {rule, unknown, waiting};
    config->User_associations = std::make_shared<UserConcurrentAction>();
    config->User_associations->User_list.resize(3);

    ::testing::internal::CaptureStdout();
    // Standard output is captured before this call because the notice about the unknown rule is
    // printed during the installation.
    ASSERT_TRUE(server_.SetConfiguration(config));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nNot a valid configuration to insert licenses\n"), std::string::npos);
    // Three rules give two schedules. Positions therefore differ between the lists: schedule 1 is
    // the delayed rule, while rule 1 in the configuration is the unknown one.
    ASSERT_EQ(server_.licenseConcurrentActions.size(), 2u);
    ASSERT_EQ(server_.userConcurrentActions.size(), 1u);
    // Rules are prepared in copies: the objects handed in stay as they were.
    EXPECT_EQ(rule->Licenses_per_event, 0);
    const auto& installed = *server_.GetConfiguration()->License_insertions;
    EXPECT_EQ(installed[0]->Licenses_per_event, 1);
    EXPECT_EQ(installed[0]->Max_event_count, 1);
    EXPECT_EQ(installed[1], unknown) << "a rule of unknown kind is not prepared";
    // Preparation sets the users per event to the length of the list, 3, so that a single event
    // covers it. The values are read through config, which shows the prepared rules after the
    // installation.
    EXPECT_EQ(config->User_associations->Users_per_event, 3);
    EXPECT_EQ(config->User_associations->Max_event_count, 1);
    EXPECT_TRUE(server_.licenseConcurrentActions[1]->IsRunning());

    // The schedule works in the background, so the log is polled for up to ten seconds. The steady
    // clock keeps that limit independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Entries(kLogInsertFromList).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // One entry is right: the first rule is limited to one event and the delayed one has not
    // begun.
    EXPECT_EQ(Entries(kLogInsertFromList).size(), 1u);
    auto shown = json::Write(ConfigurationToJson(*config));
    EXPECT_NE(shown.find("\"licenses_per_event\":1"), std::string::npos) << shown;

    // The list is copied first because the next installation empties the server's own, and the old
    // schedules are still needed to see that they stopped.
    auto previous = server_.licenseConcurrentActions;
    ASSERT_TRUE(server_.SetConfiguration(std::make_shared<Configuration>()));
    EXPECT_TRUE(server_.licenseConcurrentActions.empty());
    EXPECT_TRUE(server_.userConcurrentActions.empty());
    EXPECT_FALSE(previous[1]->IsRunning()) << "stopped by the new installation";
}

}  // namespace
}  // namespace kelvox::sim
