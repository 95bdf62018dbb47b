// The user and license listings page through what their first call
// gathered, remembered by the store while nothing is written in between.
// Every page is asked twice with the memory on (gathered or remembered, then
// remembered) and once with it off (gathered afresh, as every page was
// before the store remembered listings); the three replies must be the same
// bytes, across many pages of full and since-modified listings with writes
// between the pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "json/json.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/get_zol_users.h"
#include "simulator/server/server.h"
#include "temp_dir.h"

namespace kelvox::sim {
namespace {

class RememberedListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = (dir_.path() / "db").string();
        std::filesystem::create_directories(path);
        std::ofstream(path + "/number_of_partitions") << 1;
        auto store = OpenDatabase(path);
        ASSERT_TRUE(store.has_value()) << store.error();
        server_.db = std::move(*store);
        server_.db->SetClock(&server_.GetClock());
        server_.configuration.store(NewConfiguration(server_.GetClock().Now()));
        token_ = server_.GetConfiguration()->token->text;
        server_.process_id = ::getpid();
    }
    void TearDown() override { server_.db.reset(); }

    Database& db() { return *server_.db; }
    void Tick(int seconds = 1) { server_.GetClock().Advance(std::chrono::seconds(seconds)); }

    std::string Reply(ApiOperation operation, const std::string& fields) {
        http::Request request;
        request.method = "POST";
        request.host = "sim.test:8080";
        request.body =
            R"({"sToken": ")" + token_ + "\"" + (fields.empty() ? "" : ", ") + fields + "}";
        auto result = operation(server_, request);
        EXPECT_EQ(result.status, 200) << fields;
        return result.response ? json::Write(*result.response) : std::string();
    }

    // One page, checked against the page gathered afresh.
    json::Object Page(ApiOperation operation, const std::string& fields) {
        const std::string first = Reply(operation, fields);
        const std::string again = Reply(operation, fields);
        db().RememberListings(false);
        const std::string afresh = Reply(operation, fields);
        db().RememberListings(true);
        EXPECT_EQ(first, afresh) << fields;
        EXPECT_EQ(again, afresh) << fields;
        auto parsed = json::Parse(first);
        EXPECT_TRUE(parsed && parsed->is_object()) << first;
        return parsed && parsed->is_object() ? parsed->as_object() : json::Object();
    }

    // Follows a listing through its batch tokens, calling `between` before
    // each continuation; the since-modified token of its last page, and the
    // number of pages.
    std::pair<std::string, int> Follow(ApiOperation operation, const std::string& fields,
                                       const std::function<void(int page)>& between) {
        json::Object reply = Page(operation, fields);
        int pages = 1;
        while (const json::Value* batch = reply.find("batchToken")) {
            between(pages);
            std::string next = R"("batchToken": ")" + batch->as_string() + "\"";
            if (!fields.empty() && fields.find("sinceModifiedToken") == std::string::npos)
                next = fields + ", " + next;
            reply = Page(operation, next);
            ++pages;
        }
        const json::Value* smt = reply.find("sinceModifiedToken");
        EXPECT_NE(smt, nullptr);
        return {smt ? smt->as_string() : std::string(), pages};
    }

    std::vector<License> InsertLicenses(int count, std::int64_t adam_id,
                                        const std::string& pricing) {
        std::vector<License> licenses(count);
        for (auto& license : licenses) {
            license.LicenseId = server_.GetRandom().RandomNumber();
            license.AdamId = adam_id;
            license.PricingParam = pricing;
            license.ProductTypeName = "Application";
            license.DeviceAssignable = true;
        }
        EXPECT_TRUE(db().Licenses().InsertLicenses(licenses).has_value());
        return licenses;
    }

    // Gives `count` licenses of the list, from `first` on, to a device.
    void Assign(std::vector<License>& licenses, std::size_t first, std::size_t count) {
        std::vector<License> changed(licenses.begin() + first, licenses.begin() + first + count);
        for (auto& license : changed) license.SerialNumber = "device-" + std::to_string(first);
        EXPECT_TRUE(db().Licenses().UpdateZOLLicenses(changed).has_value());
    }

    std::vector<User> AddUsers(int count) {
        std::vector<User> users(count);
        for (auto& user : users) {
            user.UserId = server_.GetRandom().RandomNumber();
            user.ClientUserIdStr = "client-" + std::to_string(user.UserId);
            user.Status = kUserRegistered;
        }
        EXPECT_TRUE(db().Users().AddUser(users).has_value());
        return users;
    }

    void Retire(std::vector<User>& users, std::size_t first, std::size_t count) {
        std::vector<User> changed(users.begin() + first, users.begin() + first + count);
        for (auto& user : changed) user.Status = kUserRetired;
        EXPECT_TRUE(db().Users().UpdateUser(changed).has_value());
    }

    test::TempDir dir_;
    Server server_{std::make_shared<Clock>(SysTime(std::chrono::seconds(1'800'000'000)))};
    std::string token_;
};

std::string SinceModified(const std::string& token) {
    return R"("sinceModifiedToken": ")" + token + "\"";
}

TEST_F(RememberedListingTest, LicenseListingsWithWritesBetweenPages) {
    auto stdq = InsertLicenses(1500, 7, "STDQ");
    auto plus = InsertLicenses(700, 8, "PLUS");
    Tick();
    // Full listings, unfiltered and filtered: new licenses, assignments and
    // quiet stretches between the pages.
    for (const std::string fields : {"", R"("adamId": 7, "pricingParam": "STDQ")"}) {
        auto [smt, pages] = Follow(handleGetZOLLicenses, fields, [&](int page) {
            if (page == 1) InsertLicenses(40, 7, "STDQ");
            if (page == 2) Assign(stdq, 100, 30);
            Tick();
        });
        EXPECT_GE(pages, 3) << fields;
    }
    auto [smt, pages] = Follow(handleGetZOLLicenses, "", [&](int) {});
    // Since-modified listings: changes before the listing, then between its
    // pages changes of licenses it lists, in the same second as its end
    // (they move to its end) and after it (they leave it).
    Tick(5);
    Assign(stdq, 0, 900);
    Assign(plus, 0, 400);
    Tick();
    auto [next, changed_pages] = Follow(handleGetZOLLicenses, SinceModified(smt), [&](int page) {
        if (page == 1) Assign(stdq, 650, 20);
        if (page == 2) Tick();
        if (page == 2) Assign(stdq, 850, 10);
    });
    EXPECT_GE(changed_pages, 3);
    Tick();
    Follow(handleGetZOLLicenses, SinceModified(next), [&](int) {});
}

TEST_F(RememberedListingTest, UserListingsWithWritesBetweenPages) {
    auto users = AddUsers(1500);
    Tick();
    for (const std::string fields : {"", R"("includeRetired": 0)"}) {
        auto [smt, pages] = Follow(handleGetZOLUsers, fields, [&](int page) {
            if (page == 1) AddUsers(30);
            if (page == 2) Retire(users, 200, 20);
            Tick();
        });
        EXPECT_GE(pages, 3) << fields;
    }
    auto [smt, pages] = Follow(handleGetZOLUsers, "", [&](int) {});
    Tick(5);
    Retire(users, 300, 1000);
    Tick();
    auto [next, changed_pages] = Follow(handleGetZOLUsers, SinceModified(smt), [&](int page) {
        if (page == 1) Retire(users, 400, 20);
        Tick();
    });
    EXPECT_EQ(changed_pages, 2);
    Follow(handleGetZOLUsers, SinceModified(next), [&](int) {});
}

}  // namespace
}  // namespace kelvox::sim
