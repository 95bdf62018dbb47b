// Store operations against a real store on a temporary database directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "simulator/scripting/token.h"
#include "simulator/store/database.h"
#include "simulator/store/database_internals.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

// Seconds since the Unix epoch. Expected change times are built from this value, either as a
// number or as its decimal text.
constexpr std::int64_t kT = 1700000000;

class StoreTest : public test::StoreSuite {
protected:
    void SetUp() override {
        // Returns at once if the base set-up failed fatally, so Store() is not asked for a store
        // that never opened.
        ASSERT_NO_FATAL_FAILURE(StoreSuite::SetUp());
        UseStore();
    }
    // Points db_ at the suite's store and puts it on the test's clock.
    void UseStore() {
        db_ = &Store();
        db_->SetClock(&clock_);
    }

    static License MakeLicense(std::int64_t license_id, std::int64_t adam_id,
                               const std::string& pricing) {
        License l;
        l.LicenseId = license_id;
        l.AdamId = adam_id;
        l.PricingParam = pricing;
        l.ProductTypeId = 7;
        l.ProductTypeName = "Application";
        return l;
    }
    std::vector<License> Insert(std::vector<License> licenses) {
        auto ok = db_->Licenses().InsertLicenses(licenses);
        EXPECT_TRUE(ok) << ok.error();
        return licenses;
    }
    json::Object ReadDoc(const std::string& col, std::int64_t id) {
        auto c = DatabaseInternals::Engine(*db_).Use(col);
        EXPECT_TRUE(c);
        auto doc = c->Read(id);
        EXPECT_TRUE(doc) << doc.error();
        return doc ? doc->as_object() : json::Object{};
    }
    std::int64_t Count(const std::string& col) {
        auto c = DatabaseInternals::Engine(*db_).Use(col);
        std::int64_t n = 0;
        c->ForEachDoc([&](std::int64_t, std::string_view) { return ++n, true; });
        return n;
    }
    static std::set<std::int64_t> LicenseIds(const std::vector<License>& ls) {
        std::set<std::int64_t> out;
        for (const auto& l : ls) out.insert(l.LicenseId);
        return out;
    }

    Database* db_ = nullptr;
    // The clock of change times, standing at kT until moved.
    Clock clock_{SysTime(std::chrono::seconds(kT))};
    // The clock moves by a difference, so the target time is turned into one first: from kT,
    // SetNow(kT + 10) advances it by 10 seconds.
    void SetNow(std::int64_t t) { clock_.Advance(std::chrono::seconds(t - clock_.NowSeconds())); }
};

TEST_F(StoreTest, OpeningCreatesEveryCollectionWithItsIndexes) {
    for (const auto& [name, paths] : DB_COLLECTIONS) {
        auto col = DatabaseInternals::Engine(*db_).Use(name);
        ASSERT_TRUE(col) << name;
        std::set<std::vector<std::string>> want, got;
        for (const auto& p : paths) want.insert({p});
        for (const auto& p : col->AllIndexes()) got.insert(p);
        EXPECT_EQ(got, want) << name;
    }
    EXPECT_EQ(DatabaseInternals::Engine(*db_).AllCols().size(), DB_COLLECTIONS.size());
}

TEST_F(StoreTest, ReopeningKeepsDocuments) {
    auto ls = Insert({MakeLicense(1, 5, "STDQ")});
    ReopenStore();
    UseStore();
    auto found = db_->Licenses().GetZOLLicenseWithId(1);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->id, ls[0].id);
}

TEST_F(StoreTest, SecondOpenOfALockedDirectoryFails) {
    // The fixture still holds the directory open here, which is what makes the second opening
    // fail. The error has to name the directory as well as the reason.
    auto second = OpenDatabase(StorePath());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find(StorePath()), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

TEST_F(StoreTest, IntegerRangeFindsTimestampText) {
    License l = MakeLicense(1, 5, "STDQ");
    l.Mod_timestamp = kT;
    auto doc = ConvertTypeToMap(l);
    ASSERT_TRUE(doc);
    auto col = DatabaseInternals::Engine(*db_).Use("license_changes");
    auto id = col->Insert(*doc);
    ASSERT_TRUE(id);
    EXPECT_EQ(*doc->as_object().find("mod_timestamp"), json::Value(std::to_string(kT)));
    auto found = db_->Licenses().ChangedBetween(kT, kT, {});
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, *id);
}

// One free license, one with a user, one with a serial number, one with both.
class LicenseStateTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        auto ls =
            Insert({MakeLicense(1, 5, "STDQ"), MakeLicense(2, 5, "STDQ"), MakeLicense(3, 5, "STDQ"),
                    MakeLicense(4, 5, "STDQ"), MakeLicense(5, 6, "STDQ")});
        ls[1].UserId = 100, ls[1].ClientUserIdStr = "u";
        ls[2].SerialNumber = "S1";
        ls[3].UserId = 101, ls[3].SerialNumber = "S2";
        ls[4].UserId = 100;
        auto ok = db_->Licenses().UpdateZOLLicenses(ls);
        ASSERT_TRUE(ok) << ok.error();
    }
};

TEST_F(LicenseStateTest, FreeLicensesHaveNeitherUserNorDevice) {
    auto free = db_->Licenses().Find(
        {.adam_id = 5, .pricing_param = "STDQ", .holding = LicenseFilter::Holding::kFree});
    ASSERT_TRUE(free) << free.error();
    EXPECT_EQ(LicenseIds(*free), (std::set<std::int64_t>{1}));
    auto plus = db_->Licenses().Find(
        {.adam_id = 5, .pricing_param = "PLUS", .holding = LicenseFilter::Holding::kFree});
    ASSERT_TRUE(plus) << plus.error();
    EXPECT_TRUE(plus->empty());
}

TEST_F(LicenseStateTest, UsedCountCountsEachHeldLicenseOnce) {
    EXPECT_EQ(db_->Licenses().Count({.adam_id = 5, .holding = LicenseFilter::Holding::kHeld}), 3);
    EXPECT_EQ(db_->Licenses().Count({.adam_id = 6, .holding = LicenseFilter::Holding::kHeld}), 1);
    EXPECT_EQ(db_->Licenses().Count({.adam_id = 999, .holding = LicenseFilter::Holding::kHeld}), 0);
    // Without an adamId: every license of the store.
    EXPECT_EQ(db_->Licenses().Count({.holding = LicenseFilter::Holding::kHeld}), 4);
    EXPECT_EQ(db_->Licenses().Count({.holding = LicenseFilter::Holding::kFree}), 1);
}

TEST_F(LicenseStateTest, LookupsByKey) {
    struct Case {
        const char* name;
        Result<std::vector<License>> got;
        std::set<std::int64_t> want;
    };
    User u100;
    u100.UserId = 100;
    Case cases[] = {
        {"adamId any pricing", db_->Licenses().GetAllZOLLicensesWithAdamId(5, ""), {1, 2, 3, 4}},
        {"adamId STDQ", db_->Licenses().GetAllZOLLicensesWithAdamId(5, "STDQ"), {1, 2, 3, 4}},
        {"adamId PLUS", db_->Licenses().GetAllZOLLicensesWithAdamId(5, "PLUS"), {}},
        {"userId", db_->Licenses().Find({.user_id = 100}), {2, 5}},
        {"user", db_->Licenses().Find({.user_id = (u100).UserId}), {2, 5}},
        {"serial", db_->Licenses().Find({.serial_number = "S2"}), {4}},
        {"adamId and user", db_->Licenses().Find({.adam_id = 5, .user_id = (u100).UserId}), {2}},
        {"adamId and device", db_->Licenses().Find({.adam_id = 5, .serial_number = "S1"}), {3}},
        {"all", db_->Licenses().Find({}), {1, 2, 3, 4, 5}},
        {"all STDQ", db_->Licenses().Find({.pricing_param = "STDQ"}), {1, 2, 3, 4, 5}},
        {"all PLUS", db_->Licenses().Find({.pricing_param = "PLUS"}), {}},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.got) << c.name << ": " << c.got.error();
        EXPECT_EQ(LicenseIds(*c.got), c.want) << c.name;
    }
}

// The free licenses of a product are found whatever their place among many
// held ones (the windows over the adamId's index grow until they are), in
// ascending document order, as many as asked for.
TEST_F(StoreTest, FirstFreeLicensesAmongManyHeldOnes) {
    std::vector<License> licenses;
    for (std::int64_t i = 1; i <= 700; ++i)
        licenses.push_back(MakeLicense(i, 42, i % 2 ? "STDQ" : "PLUS"));
    licenses = Insert(std::move(licenses));
    std::vector<License> held;
    std::set<std::int64_t> free_stdq;
    for (auto& license : licenses) {
        if (license.PricingParam == "STDQ" && free_stdq.size() < 4 && license.LicenseId % 97 == 1) {
            free_stdq.insert(license.LicenseId);
            continue;
        }
        license.UserId = 100 + license.LicenseId;
        held.push_back(license);
    }
    ASSERT_TRUE(db_->Licenses().UpdateZOLLicenses(held));
    struct Case {
        std::int64_t adam_id;
        std::string pricing;
        std::size_t count;
        std::size_t want_free;
        bool want_first;
    };
    for (const Case& c :
         {Case{42, "STDQ", 2, 2, true}, Case{42, "STDQ", 10, 4, true}, Case{42, "STDQ", 0, 0, true},
          Case{42, "PLUS", 3, 0, true}, Case{43, "STDQ", 3, 0, false}}) {
        auto found = db_->Licenses().FirstFree(c.adam_id, c.pricing, c.count);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->free.size(), c.want_free) << c.adam_id << c.pricing << c.count;
        EXPECT_EQ(found->first.has_value(), c.want_first) << c.adam_id << c.pricing;
        EXPECT_TRUE(std::ranges::is_sorted(found->free, {}, &License::id));
        for (const auto& license : found->free) {
            EXPECT_TRUE(free_stdq.contains(license.LicenseId));
            EXPECT_EQ(license.PricingParam, c.pricing);
        }
        if (found->first) EXPECT_EQ(found->first->PricingParam, c.pricing);
    }
}

// A listing's document numbers come in ascending order and select what the
// record queries of the same filters select; reading a run of them gives
// those licenses in that order.
TEST_F(LicenseStateTest, ListingIdsAndThePagesReadFromThem) {
    Insert({MakeLicense(6, 5, "PLUS")});
    struct Case {
        const char* name;
        std::int64_t adam_id;
        std::string pricing;
        Result<std::vector<License>> records;
    };
    Case cases[] = {
        {"every license", 0, "", db_->Licenses().Find({})},
        {"pricing", 0, "PLUS", db_->Licenses().Find({.pricing_param = "PLUS"})},
        {"adamId", 5, "", db_->Licenses().GetAllZOLLicensesWithAdamId(5, "")},
        {"adamId and pricing", 5, "STDQ", db_->Licenses().GetAllZOLLicensesWithAdamId(5, "STDQ")},
        {"nothing", 7, "", db_->Licenses().GetAllZOLLicensesWithAdamId(7, "")},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.records) << c.name << ": " << c.records.error();
        SortLicenses(*c.records);
        std::vector<std::int64_t> want;
        for (const License& l : *c.records) want.push_back(l.id);
        auto ids = db_->Licenses().ListingIds(
            {.adam_id = c.adam_id, .pricing_param = PricingFilter(c.pricing)});
        ASSERT_TRUE(ids) << c.name << ": " << ids.error();
        EXPECT_EQ(*ids, want) << c.name;
        EXPECT_TRUE(std::ranges::is_sorted(*ids)) << c.name;
        auto all = db_->Licenses().WithDocumentIds(*ids);
        ASSERT_TRUE(all) << c.name;
        EXPECT_EQ(*all, *c.records) << c.name;
        if (ids->size() < 3) continue;
        auto middle = db_->Licenses().WithDocumentIds(std::span(*ids).subspan(1, 2));
        ASSERT_TRUE(middle) << c.name;
        EXPECT_EQ(*middle, std::vector<License>(c.records->begin() + 1, c.records->begin() + 3))
            << c.name;
    }
}

TEST_F(StoreTest, UnknownLicenseIdGivesNothing) {
    auto found = db_->Licenses().GetZOLLicenseWithId(12345);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found);
}

TEST_F(StoreTest, TakenLicenseIdIsRedrawn) {
    auto first = Insert({MakeLicense(77, 5, "STDQ")});
    // The insertion does not fail on the collision but draws another id and puts it into the
    // caller's record. The checks below make sure that the stored document carries the new id as
    // well.
    auto second = Insert({MakeLicense(77, 5, "STDQ")});
    EXPECT_NE(second[0].LicenseId, 77);
    EXPECT_GE(second[0].LicenseId, 0);
    auto doc = ReadDoc("licenses", second[0].id);
    EXPECT_EQ(*doc.find("licenseId"), json::Value(static_cast<double>(second[0].LicenseId)));
    EXPECT_EQ(*doc.find("mod_id"), json::Value(std::to_string(second[0].Mod_id)));
    // The change time is kept only in the change record. The license points there through mod_id,
    // and the change record in turn has no mod_id; the caller's own Mod_timestamp stays 0.
    EXPECT_FALSE(doc.contains("mod_timestamp"));
    auto journal = ReadDoc("license_changes", second[0].Mod_id);
    EXPECT_EQ(*journal.find("mod_timestamp"), json::Value(std::to_string(kT)));
    EXPECT_FALSE(journal.contains("mod_id"));
    EXPECT_EQ(second[0].Mod_timestamp, 0);
}

TEST_F(StoreTest, JournalFollowsTheLatestWrite) {
    auto ls = Insert({MakeLicense(1, 5, "STDQ")});
    SetNow(kT + 10);
    ls[0].SerialNumber = "S9";
    ASSERT_TRUE(db_->Licenses().UpdateZOLLicenses(ls));
    auto early = db_->Licenses().ChangedBetween(kT, kT + 5, {});
    ASSERT_TRUE(early) << early.error();
    EXPECT_TRUE(early->empty());
    auto late = db_->Licenses().ChangedBetween(kT + 10, kT + 10, {});
    ASSERT_TRUE(late) << late.error();
    ASSERT_EQ(late->size(), 1u);
    EXPECT_EQ(late->front().SerialNumber, "S9");
    EXPECT_EQ(late->front().Mod_timestamp, kT + 10);
    EXPECT_EQ(late->front().id, ls[0].Mod_id);
    EXPECT_EQ(Count("license_changes"), 1);
    auto filtered = db_->Licenses().ChangedBetween(kT, kT + 10, {.adam_id = 6});
    ASSERT_TRUE(filtered);
    EXPECT_TRUE(filtered->empty());
    auto by_pricing =
        db_->Licenses().ChangedBetween(kT, kT + 10, {.adam_id = 5, .pricing_param = "STDQ"});
    ASSERT_TRUE(by_pricing);
    EXPECT_EQ(by_pricing->size(), 1u);
}

TEST_F(StoreTest, AssetTotalsGrowWithBatches) {
    std::vector<License> five;
    for (int i = 0; i < 5; ++i) five.push_back(MakeLicense(10 + i, 408709785, "STDQ"));
    five[0].DeviceAssignable = true;
    five = Insert(five);
    ASSERT_TRUE(db_->Assets().UpdateAssetsForLicense(five[0], 5));
    auto asset = db_->Assets().GetAssetWithAdamId(408709785);
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ((*asset)->TotalCount, 5);
    EXPECT_EQ((*asset)->AdamId, "408709785");
    EXPECT_TRUE((*asset)->DeviceAssignable);
    auto doc = ReadDoc("assets", (*asset)->id);
    EXPECT_FALSE(doc.contains("adamId"));
    EXPECT_EQ(*doc.find("isIrrevocable"), json::Value(false));

    std::vector<License> three;
    for (int i = 0; i < 3; ++i) three.push_back(MakeLicense(20 + i, 408709785, "PLUS"));
    three = Insert(three);
    ASSERT_TRUE(db_->Assets().UpdateAssetsForLicense(three[0], 3));
    auto all = db_->Assets().All();
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().TotalCount, 8);
    EXPECT_EQ(all->front().PricingParam, "STDQ");
}

TEST_F(StoreTest, UsersAndTheirJournal) {
    User a;
    a.UserId = 50;
    a.Status = "Registered";
    a.ClientUserIdStr = "ca";
    std::vector<User> first{a};
    ASSERT_TRUE(db_->Users().AddUser(first));
    std::vector<User> second{a};
    ASSERT_TRUE(db_->Users().AddUser(second));
    EXPECT_NE(second[0].UserId, 50);

    auto journal = ReadDoc("user_changes", first[0].Mod_id);
    EXPECT_EQ(*journal.find("mod_timestamp"), json::Value(std::to_string(kT)));
    auto doc = ReadDoc("users", first[0].id);
    EXPECT_FALSE(doc.contains("mod_timestamp"));
    EXPECT_EQ(*doc.find("mod_id"), json::Value(std::to_string(first[0].Mod_id)));

    SetNow(kT + 3);
    first[0].Status = "Associated";
    ASSERT_TRUE(db_->Users().UpdateUser(first));
    SetNow(kT + 7);
    second[0].Status = "Retired";
    ASSERT_TRUE(db_->Users().UpdateUser(second));
    EXPECT_EQ(Count("user_changes"), 2);

    auto changed = db_->Users().ChangedBetween(kT + 3, kT + 3);
    ASSERT_TRUE(changed) << changed.error();
    ASSERT_EQ(changed->size(), 1u);
    EXPECT_EQ(changed->front().Status, "Associated");
    EXPECT_EQ(changed->front().Mod_timestamp, kT + 3);

    auto active = db_->Users().Find({.status = UserFilter::Status::kNotRetired});
    ASSERT_TRUE(active);
    EXPECT_EQ(active->size(), 1u);
    auto everyone = db_->Users().Find({});
    ASSERT_TRUE(everyone);
    EXPECT_EQ(everyone->size(), 2u);

    auto by_id = db_->Users().GetUserWithId(50);
    ASSERT_TRUE(by_id && *by_id);
    EXPECT_EQ((*by_id)->id, first[0].id);
    auto none = db_->Users().GetUserWithId(51);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(StoreTest, UserLookupsByClientIdAndStatus) {
    std::vector<User> users(3);
    users[0].UserId = 1, users[0].Status = "Registered", users[0].ClientUserIdStr = "x";
    users[1].UserId = 2, users[1].Status = "Associated", users[1].ClientUserIdStr = "y";
    users[2].UserId = 3, users[2].Status = "Registered", users[2].ClientUserIdStr = "y";
    ASSERT_TRUE(db_->Users().AddUser(users));
    auto registered = db_->Users().Find({.status = UserFilter::Status::kRegistered});
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->size(), 2u);
    auto x =
        db_->Users().Find({.status = UserFilter::Status::kRegistered, .client_user_id_str = "x"});
    ASSERT_TRUE(x);
    ASSERT_EQ(x->size(), 1u);
    EXPECT_EQ(x->front().UserId, 1);
    auto ys = db_->Users().Find({.client_user_id_str = "y"});
    ASSERT_TRUE(ys);
    EXPECT_EQ(ys->size(), 2u);
    auto by_client = db_->Users().GetUserWithClientIdStr("x");
    ASSERT_TRUE(by_client && *by_client);
    EXPECT_EQ((*by_client)->UserId, 1);
    auto missing = db_->Users().GetUserWithClientIdStr("zz");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

// Namesakes that are no longer registered (stored first, and many of them)
// do not hide the registered user of a clientUserIdStr.
TEST_F(StoreTest, RegisteredUserIsFoundAmongRetiredNamesakes) {
    std::vector<User> users(21);
    for (std::size_t i = 0; i < users.size(); ++i) {
        users[i].UserId = static_cast<std::int64_t>(100 + i);
        users[i].ClientUserIdStr = "dup";
        users[i].Status = i + 1 < users.size() ? "Retired" : "Registered";
    }
    ASSERT_TRUE(db_->Users().AddUser(users));
    auto found =
        db_->Users().Find({.status = UserFilter::Status::kRegistered, .client_user_id_str = "dup"});
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().UserId, 120);
    EXPECT_EQ(found->front().Status, "Registered");

    // The single-user lookup takes the namesake in force, not the first stored.
    auto one = db_->Users().GetUserWithClientIdStr("dup");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->UserId, 120);
}

// With no namesake in force, the single-user lookup takes a retired one,
// the same one every time.
TEST_F(StoreTest, AllRetiredNamesakesGiveOneOfThem) {
    std::vector<User> users(3);
    for (std::size_t i = 0; i < users.size(); ++i) {
        users[i].UserId = static_cast<std::int64_t>(200 + i);
        users[i].ClientUserIdStr = "gone";
        users[i].Status = "Retired";
    }
    ASSERT_TRUE(db_->Users().AddUser(users));
    auto one = db_->Users().GetUserWithClientIdStr("gone");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->Status, "Retired");
    EXPECT_GE((*one)->UserId, 200);
    EXPECT_LE((*one)->UserId, 202);
    auto again = db_->Users().GetUserWithClientIdStr("gone");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->id, (*one)->id);
}

TEST_F(StoreTest, WipeEmptiesEverythingAndKeepsIndexes) {
    Insert({MakeLicense(1, 5, "STDQ")});
    std::vector<User> users(1);
    users[0].UserId = 1;
    ASSERT_TRUE(db_->Users().AddUser(users));
    db_->Wipe();
    for (const auto& [name, paths] : DB_COLLECTIONS) EXPECT_EQ(Count(name), 0) << name;
    Insert({MakeLicense(2, 5, "STDQ")});
    auto found = db_->Licenses().GetAllZOLLicensesWithAdamId(5, "");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(LicenseIds(*found), (std::set<std::int64_t>{2}));
}

// Entries stored from several threads at once: those that find another
// being stored wait in the log thread's queue. Reading the log finds every
// entry given before, and a wipe leaves none of them behind to be stored
// after it.
TEST_F(StoreTest, LogEntriesFromManyThreadsAreSeenByReadsAndWipes) {
    constexpr int kThreads = 4, kEach = 150;
    auto store = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    LogEntry entry;
                    entry.Type = "Test";
                    entry.Date = std::to_string(t * kEach + i);
                    db_->EventLog().Store(std::move(entry), 100);
                }
            });
        for (auto& thread : threads) thread.join();
    };
    store();
    auto logs = db_->EventLog().FetchAll();
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(logs->size(), std::size_t{kThreads * kEach});
    store();
    db_->Wipe();
    EXPECT_EQ(Count("event_log"), 0);
    db_->EventLog().Flush();
    EXPECT_EQ(Count("event_log"), 0);
}

// Entries come back in the order they were given, whatever their dates
// say; a limit keeps the newest, also of those stored before it was set,
// and a reopened store numbers its entries on after the stored ones.
TEST_F(StoreTest, LogKeepsTheOrderOfLoggingAndItsLimit) {
    db_->Wipe();
    auto store = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            LogEntry entry;
            entry.Type = "T" + std::to_string(i);
            entry.Date = "2016-10-21T15:11:36-07:00";
            db_->EventLog().Store(std::move(entry), 100);
        }
    };
    auto types = [&] {
        std::string out;
        auto logs = db_->EventLog().FetchAll();
        EXPECT_TRUE(logs) << logs.error();
        for (const auto& entry : *logs) out += entry.Type + " ";
        return out;
    };
    store(0, 5);
    EXPECT_EQ(types(), "T0 T1 T2 T3 T4 ");
    ASSERT_TRUE(db_->EventLog().SetLimit(3));
    EXPECT_EQ(types(), "T2 T3 T4 ");
    store(5, 9);
    EXPECT_EQ(types(), "T6 T7 T8 ");
    ReopenStore();
    UseStore();
    store(9, 10);
    EXPECT_EQ(types(), "T6 T7 T8 T9 ");
    db_->Wipe();
    store(10, 11);
    EXPECT_EQ(types(), "T10 ");
    db_->Wipe();
}

TEST_F(StoreTest, WipeToleratesAMissingCollection) {
    Insert({MakeLicense(1, 5, "STDQ")});
    ASSERT_TRUE(DatabaseInternals::Engine(*db_).Drop("assets"));
    db_->Wipe();
    EXPECT_EQ(Count("licenses"), 0);
}

TEST_F(StoreTest, ClientConfigurations) {
    auto none = db_->Service().GetClientConfig("t1");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    ClientConfig c{"ctx", "t1", true, 0};
    ASSERT_TRUE(db_->Service().SetClientConfig(c));
    EXPECT_NE(c.id, 0);
    auto found = db_->Service().GetClientConfig("t1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->ClientContext, "ctx");
    EXPECT_TRUE((*found)->Verbose);
    EXPECT_EQ((*found)->id, c.id);
    db_->Service().DeleteClientConfig(c);
    auto gone = db_->Service().GetClientConfig("t1");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_F(StoreTest, TokenKeysKeepOneDocument) {
    ASSERT_TRUE(db_->Service().SetSToken(TokenKeys{"first", "2030-01-01T00:00:00Z", "Org"}));
    ASSERT_TRUE(db_->Service().SetSToken(TokenKeys{"second", "", "Org"}));
    auto col = DatabaseInternals::Engine(*db_).Use("stoken");
    std::vector<std::int64_t> ids;
    col->ForEachDoc([&](std::int64_t id, std::string_view) { return ids.push_back(id), true; });
    ASSERT_EQ(ids.size(), 1u);
    auto doc = ReadDoc("stoken", ids[0]);
    EXPECT_EQ(*doc.find("token"), json::Value("second"));
    EXPECT_FALSE(doc.contains("expDate"));
}

// Many threads insert licenses of one adamId under colliding ids and raise
// its asset: no increment is lost and no license id is handed out twice.
TEST_F(StoreTest, ConcurrentInsertionsKeepTotalsAndIdsUnique) {
    constexpr int kThreads = 8, kBatches = 5, kPerBatch = 3;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBatches; ++b) {
                std::vector<License> batch;
                for (int i = 0; i < kPerBatch; ++i)
                    batch.push_back(MakeLicense(1000 + i, 42, "STDQ"));  // same ids everywhere
                if (!db_->Licenses().InsertLicenses(batch) ||
                    !db_->Assets().UpdateAssetsForLicense(batch[0], kPerBatch))
                    ++failures;
            }
            (void)t;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    auto all = db_->Licenses().GetAllZOLLicensesWithAdamId(42, "");
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kBatches * kPerBatch));
    EXPECT_EQ(LicenseIds(*all).size(), all->size());
    auto assets = db_->Assets().All();
    ASSERT_TRUE(assets) << assets.error();
    ASSERT_EQ(assets->size(), 1u);
    EXPECT_EQ(assets->front().TotalCount, kThreads * kBatches * kPerBatch);
}

}  // namespace
}  // namespace kelvox::sim
