// The license operations when the file system runs out of space in the
// middle of them (fault_env.h): association (the user's list, then the
// license) and bulk management (the releases, then the grants) answer 503
// or succeed, and either way the account is in step afterwards: repaired
// before the account lock is let go, or at the next open when that repair
// is short of space too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/fault_env.h"
#include "json/json.h"
#include "simulator/api/associate_zol_license.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/server/server.h"
#include "simulator/store/account_consistency.h"
#include "temp_dir.h"

namespace kelvox::sim {
namespace {

using engine::testing::FaultEnv;

constexpr std::int64_t kProduct = 31;
constexpr int kUsers = 6;

class LicenseFailuresTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.configuration.store(NewConfiguration(std::chrono::system_clock::now()));
        token_ = server_.GetConfiguration()->token->text;
        ASSERT_NO_FATAL_FAILURE(Reopen());
        std::vector<License> licenses(30);
        for (auto& license : licenses) {
            license.LicenseId = server_.GetRandom().RandomNumber();
            license.AdamId = kProduct;
            license.PricingParam = "STDQ";
            license.ProductTypeName = "Application";
            license.DeviceAssignable = true;
        }
        ASSERT_TRUE(server_.db->Licenses().InsertLicenses(licenses));
        ASSERT_TRUE(server_.db->Assets().UpdateAssetsForLicense(licenses.front(), 30));
        std::vector<User> users(kUsers);
        for (int i = 0; i < kUsers; ++i) {
            users[i].UserId = 100 + i;
            users[i].ClientUserIdStr = Client(i);
            users[i].Status = "Registered";
        }
        ASSERT_TRUE(server_.db->Users().AddUser(users));
    }

    static std::string Client(int i) { return "user-" + std::to_string(i); }

    // The end of the process and a new start on every byte there is.
    void Reopen() {
        env_.SetSpaceLeft(FaultEnv::kUnlimited);
        server_.db.reset();
        auto opened = OpenDatabase(dir_.path().string() + "/db", false, nullptr, &env_);
        ASSERT_TRUE(opened) << opened.error();
        server_.db = std::move(*opened);
    }

    int Call(ApiOperation operation, const std::string& fields) {
        http::Request request;
        request.method = "POST";
        request.host = "sim.test:8080";
        request.body = R"({"sToken": ")" + token_ + "\", " + fields + "}";
        return operation(server_, request).status;
    }

    test::TempDir dir_;
    FaultEnv env_;
    Server server_;
    std::string token_;
};

TEST_F(LicenseFailuresTest, OperationsThatRunOutOfSpaceLeaveTheAccountInStep) {
    int failed = 0, done = 0;
    for (int i = 0; i < 96; ++i) {
        const std::string user = Client(i % kUsers), next = Client((i + 1) % kUsers);
        env_.SetSpaceLeft(i % 3 == 0 ? 0 : static_cast<std::int64_t>(i % 8) * 4096);
        int status =
            i % 2 == 0
                ? Call(handleAssociateZOLLicense, R"("adamId": )" + std::to_string(kProduct) +
                                                      R"(, "clientUserIdStr": ")" + user + "\"")
                : Call(handleManageZOLLicensesByAdamId,
                       R"("adamIdStr": ")" + std::to_string(kProduct) +
                           R"(", "disassociateClientUserIdStrs": [")" + user +
                           R"("], "associateClientUserIdStrs": [")" + next + R"("])");
        (status == 200 ? done : failed) += 1;
        ASSERT_NO_FATAL_FAILURE(Reopen());
        test::ExpectAccountConsistent(*server_.db, "after request " + std::to_string(i));
    }
    // Space is taken a page or a chunk at a time: only the requests that
    // need a fresh one fail, a few of them.
    EXPECT_GT(failed, 0);
    EXPECT_GT(done, 3);
}

}  // namespace
}  // namespace kelvox::sim
