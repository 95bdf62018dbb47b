// Changes of several documents that fail part way, the file system running
// out of space at one point after another (fault_env.h): the account is
// consistent afterwards, repaired before the account lock is let go (or,
// when that repair is short of space too, at the next open)
// (journal copies = records, asset totals = license documents, user lists =
// licenses held).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/fault_env.h"
#include "simulator/scripting/license.h"
#include "simulator/store/account_consistency.h"
#include "simulator/store/database.h"
#include "temp_dir.h"

namespace kelvox::sim {
namespace {

using engine::testing::FaultEnv;

constexpr std::int64_t kFailingAdamId = 4242;

class PartialFailureTest : public ::testing::Test {
protected:
    void SetUp() override { Reopen(); }

    // Closes the store (as the end of the process) and opens it again on
    // every byte there is: the open repairs what a failed repair left.
    void Reopen() {
        env_.SetSpaceLeft(FaultEnv::kUnlimited);
        db_.reset();
        auto opened = OpenDatabase(dir_.path().string() + "/db", false, nullptr, &env_);
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
    }

    std::vector<License> NewLicenses(std::size_t n) {
        License model;
        model.AdamId = kFailingAdamId;
        model.PricingParam = "STDQ";
        model.ProductTypeName = "Application";
        model.ProductTypeId = 8;
        model.DeviceAssignable = true;
        return LicensesFromTemplate(random_, model, static_cast<std::int64_t>(n));
    }

    void ExpectConsistent(const std::string& when) { test::ExpectAccountConsistent(*db_, when); }

    Random random_;
    test::TempDir dir_;
    FaultEnv env_;
    std::unique_ptr<Database> db_;
};

// add_licenses: the licenses (each a journal copy, then its record) and the
// asset total of each chunk, with the space running out at a growing point.
TEST_F(PartialFailureTest, StoringNewLicensesThatFailsPartWay) {
    int failures = 0;
    for (std::int64_t space = 0; space <= 2 << 20; space += 64 << 10) {
        env_.SetSpaceLeft(space);
        auto licenses = NewLicenses(2000);
        auto stored = StoreNewLicenses(*db_, licenses);
        if (!stored) ++failures;
        // A repair short of space too is left to the next open.
        ASSERT_NO_FATAL_FAILURE(Reopen());
        ExpectConsistent("after a store with " + std::to_string(space) + " bytes left");
    }
    EXPECT_GT(failures, 3);
}

// Association: the user's list, then the license; and the release of the
// bulk operation: the licenses, then the users' lists.
TEST_F(PartialFailureTest, AssociationsAndReleasesThatFailPartWay) {
    auto licenses = NewLicenses(120);
    ASSERT_TRUE(StoreNewLicenses(*db_, licenses));
    std::vector<User> users(1);
    users[0].UserId = 7;
    users[0].ClientUserIdStr = "u7";
    users[0].Status = "Registered";
    ASSERT_TRUE(db_->Users().AddUser(users));
    int failures = 0;
    for (std::size_t i = 0; i < licenses.size(); ++i) {
        env_.SetSpaceLeft(static_cast<std::int64_t>(i % 8) * 4096);
        auto lock = db_->AccountLock();
        auto user = db_->Users().GetUserWithId(7);
        auto license = db_->Licenses().GetZOLLicenseWithId(licenses[i].LicenseId);
        ASSERT_TRUE(user && *user && license && *license);
        std::vector<User> changed{**user};
        changed.front().Licenses.push_back(**license);
        std::vector<License> given{**license};
        given.front().UserId = 7;
        given.front().ClientUserIdStr = "u7";
        bool ok = db_->Users().UpdateUser(changed) && db_->Licenses().UpdateZOLLicenses(given);
        if (ok && i % 3 == 0) {
            // Taken back at once: the license first, then the list.
            given.front().UserId = 0;
            given.front().ClientUserIdStr.clear();
            ok = db_->Licenses().UpdateZOLLicenses(given) &&
                 db_->Users().RemoveLicensesFromUser(changed.front(), {given.front().LicenseId});
        }
        failures += !ok;
        // The repair of a failed change, before the lock is let go, has the
        // space it needs.
        env_.SetSpaceLeft(FaultEnv::kUnlimited);
        lock.unlock();
        if (i % 10 == 0) ExpectConsistent("after association " + std::to_string(i));
    }
    ExpectConsistent("at the end");
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ExpectConsistent("after the next open");
    EXPECT_GT(failures, 3);
}

}  // namespace
}  // namespace kelvox::sim
