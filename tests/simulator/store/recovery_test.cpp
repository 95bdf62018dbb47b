// The repair that opening a store runs: each kind of change cut short
// between two of its writes (the documents written as far as the cut) is
// brought back in step with the licenses; a store in step is left as it is.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/fault_env.h"
#include "json/json.h"
#include "simulator/store/database.h"
#include "simulator/store/database_internals.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

constexpr std::int64_t kRepairTime = 1700000000;
constexpr std::int64_t kAdamId = 77;

class RecoveryTest : public test::StoreSuite {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StoreSuite::SetUp());
        Store().SetClock(&clock_);
    }

    Database& db() { return Store(); }

    std::vector<License> InsertLicenses(int n) {
        std::vector<License> licenses;
        for (int i = 0; i < n; ++i) {
            License l;
            l.LicenseId = 100 + i;
            l.AdamId = kAdamId;
            l.PricingParam = "STDQ";
            l.ProductTypeName = "Application";
            licenses.push_back(l);
        }
        EXPECT_TRUE(db().Licenses().InsertLicenses(licenses));
        return licenses;
    }
    User AddUser(const std::string& clientUserIdStr) {
        std::vector<User> users(1);
        users[0].UserId = 1;
        users[0].ClientUserIdStr = clientUserIdStr;
        users[0].Status = "Registered";
        EXPECT_TRUE(db().Users().AddUser(users));
        return users[0];
    }
    // Writes one document of a collection as a change cut short leaves it.
    template <typename T>
    void WriteOnly(const std::string& col, std::int64_t id, const T& record) {
        auto doc = ConvertTypeToMap(record);
        ASSERT_TRUE(doc);
        auto written = DatabaseInternals::Engine(db()).Use(col)->Update(id, *doc);
        ASSERT_TRUE(written) << written.error();
    }
    User StoredUser(std::int64_t userId) {
        auto user = db().Users().GetUserWithId(userId);
        EXPECT_TRUE(user && *user);
        return user && *user ? **user : User{};
    }
    License StoredLicense(std::int64_t licenseId) {
        auto license = db().Licenses().GetZOLLicenseWithId(licenseId);
        EXPECT_TRUE(license && *license);
        return license && *license ? **license : License{};
    }
    static std::set<std::int64_t> ListOf(const User& user) {
        std::set<std::int64_t> ids;
        for (const License& entry : user.Licenses) ids.insert(entry.LicenseId);
        return ids;
    }
    // Every journal copy, by the number of its document.
    std::vector<User> UserJournal() {
        return *db().Users().ChangedBetween(kRepairTime - 1, kRepairTime + 1000);
    }
    std::int64_t Documents(const std::string& col) {
        std::int64_t n = 0;
        DatabaseInternals::Engine(db()).Use(col)->ForEachDoc(
            [&](std::int64_t, std::string_view) { return ++n, true; });
        return n;
    }
    std::vector<License> LicenseJournal() {
        return *db().Licenses().ChangedBetween(kRepairTime - 1, kRepairTime + 1000, {});
    }

    // The clock of change times, standing at kRepairTime until moved.
    Clock clock_{SysTime(std::chrono::seconds(kRepairTime))};
    void SetNow(std::int64_t t) { clock_.Advance(std::chrono::seconds(t - clock_.NowSeconds())); }
};

TEST_F(RecoveryTest, UserListsFollowTheLicenses) {
    auto licenses = InsertLicenses(3);
    User listed = AddUser("listed");  // its list gained a license, the license was not written
    User holder = AddUser("holder");  // a license names it, its list lost the entry
    listed.Licenses.push_back(licenses[0]);
    WriteOnly("users", listed.id, listed);
    License held = licenses[1];
    held.UserId = holder.UserId;
    held.ClientUserIdStr = "holder";
    WriteOnly("licenses", held.id, held);
    WriteOnly("license_changes", held.Mod_id, held);

    SetNow(kRepairTime + 5);
    ASSERT_TRUE(db().RepairAccount());
    EXPECT_TRUE(StoredUser(listed.UserId).Licenses.empty());
    User repaired = StoredUser(holder.UserId);
    ASSERT_EQ(ListOf(repaired), std::set<std::int64_t>{held.LicenseId});
    EXPECT_EQ(repaired.Licenses[0].UserId, 0) << "list entries are kept without their holder";
    EXPECT_EQ(StoredLicense(held.LicenseId).UserId, holder.UserId)
        << "the license is what is in force";
    for (const User& copy : UserJournal()) {
        EXPECT_EQ(copy.Mod_timestamp, kRepairTime + 5) << "both users were rewritten";
        EXPECT_EQ(ListOf(copy), ListOf(StoredUser(copy.UserId)));
    }
}

TEST_F(RecoveryTest, JournalCopiesFollowTheirRecords) {
    auto licenses = InsertLicenses(2);
    User user = AddUser("u");
    License ahead = licenses[0];  // the journal copy was written, the license was not
    ahead.SerialNumber = "S1";
    ahead.Mod_timestamp = kRepairTime;
    WriteOnly("license_changes", ahead.Mod_id, ahead);
    User changed = user;
    changed.Status = "Associated";
    changed.Mod_timestamp = kRepairTime;
    WriteOnly("user_changes", user.Mod_id, changed);
    // An insertion cut short after its journal copy.
    auto orphan =
        DatabaseInternals::Engine(db()).Use("user_changes")->Insert(*ConvertTypeToMap(changed));
    ASSERT_TRUE(orphan);

    ASSERT_TRUE(db().RepairAccount());
    EXPECT_EQ(Documents("user_changes"), 1) << "the copy without a user is deleted";
    auto users = UserJournal();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].Status, "Registered");
    for (const License& copy : LicenseJournal()) EXPECT_EQ(copy.SerialNumber, "") << copy.LicenseId;
    EXPECT_EQ(LicenseJournal().size(), 2u);
}

TEST_F(RecoveryTest, AssetTotalsFollowTheLicensesAtOpen) {
    auto licenses = InsertLicenses(3);
    ASSERT_TRUE(
        db().Assets().UpdateAssetsForLicense(licenses[0], 2));  // one license's count was lost
    License other = licenses[0];
    other.LicenseId = 900;
    other.AdamId = kAdamId + 1;  // licenses stored, asset never made
    std::vector<License> batch{other};
    ASSERT_TRUE(db().Licenses().InsertLicenses(batch));

    {
        auto change =
            DatabaseInternals::Engine(db()).Use("licenses")->BeginWork();  // the change cut short
        ReopenStore();
    }
    auto assets = Store().Assets().All();
    ASSERT_TRUE(assets);
    ASSERT_EQ(assets->size(), 2u);
    for (const Asset& asset : *assets)
        EXPECT_EQ(asset.TotalCount, asset.AdamId == std::to_string(kAdamId) ? 3 : 1)
            << asset.AdamId;
}

TEST_F(RecoveryTest, AStoreInStepIsLeftAsItIs) {
    auto licenses = InsertLicenses(2);
    User user = AddUser("u");
    std::vector<User> users{user};
    users[0].Licenses.push_back(licenses[0]);
    ASSERT_TRUE(db().Users().UpdateUser(users));
    std::vector<License> given{licenses[0]};
    given[0].UserId = user.UserId;
    ASSERT_TRUE(db().Licenses().UpdateZOLLicenses(given));
    ASSERT_TRUE(db().Assets().UpdateAssetsForLicense(licenses[0], 2));

    SetNow(kRepairTime + 50);
    ASSERT_TRUE(db().RepairAccount());
    for (const User& copy : UserJournal()) EXPECT_EQ(copy.Mod_timestamp, kRepairTime);
    for (const License& copy : LicenseJournal()) EXPECT_EQ(copy.Mod_timestamp, kRepairTime);
    EXPECT_EQ(db().Assets().All()->front().TotalCount, 2);
}

// Opening repairs the account only when the last process stopped in the
// middle of a change of it.
TEST_F(RecoveryTest, OpeningRepairsOnlyAfterAChangeLeftUnderWay) {
    auto licenses = InsertLicenses(3);
    ASSERT_TRUE(db().Assets().UpdateAssetsForLicense(licenses[0],
                                                     2));  // one short: as a cut change leaves it
    ReopenStore();
    EXPECT_EQ(db().Assets().All()->front().TotalCount, 2) << "no change was under way";

    {
        // A change under way when the store closes, as when the process dies.
        auto change = DatabaseInternals::Engine(db()).Use("licenses")->BeginWork();
        ReopenStore();
    }
    EXPECT_EQ(db().Assets().All()->front().TotalCount, 3);
}

// A write of a change that fails leaves the change half stored: the account
// is repaired before the lock is let go, or, when that repair fails too, at
// the next open.
TEST_F(RecoveryTest, AFailedWriteIsRepairedWhenTheChangeEnds) {
    struct Case {
        const char* what;
        bool repair_fails;
    } cases[] = {{"repaired at once", false}, {"repaired at the next open", true}};
    for (const Case& c : cases) {
        Store().Wipe();
        auto licenses = InsertLicenses(3);
        ASSERT_TRUE(db().Assets().UpdateAssetsForLicense(licenses[0], 2));  // one count lost
        if (c.repair_fails)
            DatabaseInternals::SetRepair(db(),
                                         [] { return Result<>(std::unexpected("disk full")); });
        {
            auto change = db().AccountLock();
            auto nested = db().AccountLock();
            DatabaseInternals::FailWrite(db());
            nested.unlock();
            EXPECT_EQ(db().Assets().All()->front().TotalCount, 2)
                << "repaired before the change ends";
        }
        EXPECT_EQ(db().Assets().All()->front().TotalCount, c.repair_fails ? 2 : 3) << c.what;
        ReopenStore();
        EXPECT_EQ(db().Assets().All()->front().TotalCount, 3) << c.what;
    }
}

// A journal copy whose record cannot be read is kept by the repair: it may
// be the one readable form of that record. With every record readable, a
// copy without one goes.
TEST_F(RecoveryTest, ACopyIsKeptWhileARecordCannotBeRead) {
    auto licenses = InsertLicenses(2);
    // An insertion cut short after its journal copy: a copy without a record.
    std::vector<License> orphan(1);
    orphan[0].LicenseId = 900;
    orphan[0].AdamId = kAdamId;
    ASSERT_TRUE(db().Licenses().InsertLicenses(orphan));
    auto engine_licenses = DatabaseInternals::Engine(db()).Use("licenses");
    ASSERT_TRUE(engine_licenses->Delete(orphan[0].id));
    // A record that no longer reads as a license ("mod_timestamp" a number).
    auto damaged = json::Parse(R"({"licenseId": 100, "mod_timestamp": 5})");
    ASSERT_TRUE(engine_licenses->Update(licenses[0].id, *damaged));
    const std::int64_t copies = Documents("license_changes");
    {
        auto change = engine_licenses->BeginWork();
        ReopenStore();
    }
    EXPECT_EQ(Documents("license_changes"), copies) << "no copy deleted";

    // The record readable again: the copy without a record goes.
    auto restored = ConvertTypeToMap(licenses[0]);
    ASSERT_TRUE(restored);
    ASSERT_TRUE(DatabaseInternals::Engine(db()).Use("licenses")->Update(licenses[0].id, *restored));
    {
        auto change = DatabaseInternals::Engine(db()).Use("licenses")->BeginWork();
        ReopenStore();
    }
    EXPECT_EQ(Documents("license_changes"), copies - 1);
}

// An open after an unclean stop that fails part way (too few open files,
// whichever file it stops at, the repair not reached or not finished)
// leaves the marks of the stop in the files: the first open that succeeds
// repairs the account.
TEST_F(RecoveryTest, AnOpenThatFailsPartWayLeavesTheRepairToTheNextOpen) {
    auto licenses = InsertLicenses(3);
    ASSERT_TRUE(db().Assets().UpdateAssetsForLicense(licenses[0], 2));  // one count lost
    {
        // A change under way when the store closes, as when the process dies.
        auto change = DatabaseInternals::Engine(db()).Use("licenses")->BeginWork();
        auto taken = TakeStore();
    }
    engine::testing::FaultEnv env;
    int failed = 0;
    for (std::int64_t opens = 0;; ++opens) {
        ASSERT_LT(opens, 10'000) << "no open succeeded";
        env.SetOpensLeft(opens);
        auto opened = OpenDatabase(StorePath(), false, nullptr, &env);
        if (!opened) {
            ++failed;
            continue;
        }
        env.SetOpensLeft(engine::testing::FaultEnv::kUnlimited);
        ASSERT_EQ((*opened)->Assets().All()->front().TotalCount, 3)
            << "repaired after " << failed << " failed opens";
        break;
    }
    EXPECT_GT(failed, 10);
    ReopenStore();
    EXPECT_EQ(db().Assets().All()->front().TotalCount, 3);
}

}  // namespace
}  // namespace kelvox::sim
