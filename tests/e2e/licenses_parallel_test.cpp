// Many clients at once giving the same licenses to different users or
// devices and releasing them again, against the real binary: exactly one
// client wins each license, the losers get the refusal of a taken license,
// and afterwards the licenses, the users' license lists, the asset counts
// and the change journal agree with each other and with every success
// reply.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/account_fixture.h"

namespace kelvox::test {
namespace {

constexpr int kClients = 24;
constexpr std::int64_t kPoolSize = 6;

// What one client was answered.
struct Answer {
    int client = 0;
    std::int64_t errorNumber = 0;  // 0 for a success
    json::Object license;          // the reply's license on a success
};

// Runs ask(client) on kClients threads released together; the answers by
// client.
template <typename Ask>
std::vector<Answer> AllAtOnce(Ask ask) {
    std::vector<Answer> answers(kClients);
    std::latch start(kClients);
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                start.arrive_and_wait();
                auto body = UserSimulator::Body(ask(i));
                answers[i].client = i;
                if (Int(body, "status") != 0) answers[i].errorNumber = Int(body, "errorNumber");
                if (const json::Value* license = body.find("license");
                    license && license->is_object())
                    answers[i].license = license->as_object();
            });
    }
    return answers;
}

std::vector<Answer> Successes(const std::vector<Answer>& answers) {
    std::vector<Answer> out;
    for (const auto& a : answers)
        if (a.errorNumber == 0) out.push_back(a);
    return out;
}

std::map<std::int64_t, int> ErrorCounts(const std::vector<Answer>& answers) {
    std::map<std::int64_t, int> counts;
    for (const auto& a : answers)
        if (a.errorNumber != 0) ++counts[a.errorNumber];
    return counts;
}

std::string UserName(int client) {
    return "pu" + std::to_string(client);
}
std::string DeviceName(int client) {
    return "pd" + std::to_string(client);
}

class ParallelAssociationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_.Admin("/internal/add_licenses", AddBody(kMacSoftwareId, 1)).status, 200);
        ASSERT_EQ(sim_.Admin("/internal/add_licenses", AddBody(kAppId, kPoolSize)).status, 200);
        for (int i = 0; i < kClients; ++i)
            userIds_[UserName(i)] = Int(sim_.Register(UserName(i)), "userId");
        for (const auto& license : sim_.Dump("/internal/dump_licenses")) {
            const auto& object = license.as_object();
            if (Int(object, "adamId") == kMacSoftwareId) single_ = Int(object, "licenseId");
        }
        ASSERT_NE(single_, 0);
    }

    // The licenses as stored, by licenseId.
    std::map<std::int64_t, json::Object> Licenses() {
        std::map<std::int64_t, json::Object> out;
        for (const auto& license : sim_.Dump("/internal/dump_licenses"))
            out[Int(license.as_object(), "licenseId")] = license.as_object();
        return out;
    }

    // A since-modified token of this moment.
    std::string SinceNow() {
        auto body = UserSimulator::Body(sim_.Post("/getZOLLicensesSrv"));
        return Text(body, "sinceModifiedToken");
    }

    // Every license has at most one holding user, and that user's list holds
    // it; every user's list holds only licenses that name the user; the
    // asset counts count the held licenses; the journal copies written since
    // `since` agree with the licenses.
    void ExpectConsistent(const std::string& since) {
        const auto licenses = Licenses();
        std::map<std::int64_t, std::set<std::int64_t>> listedBy;  // licenseId → userIds
        for (const auto& value : sim_.Dump("/internal/dump_users")) {
            const auto& user = value.as_object();
            const json::Value* list = user.find("licenses");
            if (!list || !list->is_array()) continue;
            for (const auto& entry : list->as_array()) {
                const std::int64_t id = Int(entry.as_object(), "licenseId");
                listedBy[id].insert(Int(user, "userId"));
                ASSERT_TRUE(licenses.contains(id)) << id;
                EXPECT_EQ(Int(licenses.at(id), "userId"), Int(user, "userId")) << id;
            }
        }
        std::map<std::int64_t, std::int64_t> held, total;  // by adamId
        for (const auto& [id, license] : licenses) {
            const std::int64_t userId = Int(license, "userId");
            if (userId != 0)
                EXPECT_EQ(listedBy[id], std::set<std::int64_t>{userId}) << id;
            else
                EXPECT_TRUE(listedBy[id].empty()) << id;
            ++total[Int(license, "adamId")];
            if (userId != 0 || !Text(license, "serialNumber").empty())
                ++held[Int(license, "adamId")];
        }
        auto assets =
            UserSimulator::Body(sim_.Post("/getZOLAssetsSrv", R"("includeLicenseCounts": true)"));
        ASSERT_TRUE(assets.find("assets") && assets.find("assets")->is_array());
        for (const auto& value : assets.find("assets")->as_array()) {
            const auto& asset = value.as_object();
            const std::int64_t adamId = Int(asset, "adamIdStr");
            EXPECT_EQ(Int(asset, "totalCount"), total[adamId]) << adamId;
            EXPECT_EQ(Int(asset, "assignedCount"), held[adamId]) << adamId;
            EXPECT_EQ(Int(asset, "availableCount"), total[adamId] - held[adamId]) << adamId;
        }
        auto journal = UserSimulator::Body(
            sim_.Post("/getZOLLicensesSrv", R"("sinceModifiedToken": ")" + since + "\""));
        ASSERT_TRUE(journal.find("licenses") && journal.find("licenses")->is_array());
        for (const auto& value : journal.find("licenses")->as_array()) {
            const auto& copy = value.as_object();
            auto stored = licenses.find(Int(copy, "licenseId"));
            ASSERT_NE(stored, licenses.end()) << json::Write(value);
            const auto& license = stored->second;
            EXPECT_EQ(Int(copy, "userId"), Int(license, "userId"));
            EXPECT_EQ(Text(copy, "clientUserIdStr"), Text(license, "clientUserIdStr"));
            EXPECT_EQ(Text(copy, "serialNumber"), Text(license, "serialNumber"));
        }
    }

    AccountSimulator sim_;
    std::map<std::string, std::int64_t> userIds_;
    std::int64_t single_ = 0;
};

TEST_F(ParallelAssociationTest, EachLicenseHasOneWinnerAndIsReleasedOnce) {
    struct Case {
        std::string name;
        bool byLicenseId;     // the single license by its id, or the pool by adamId
        bool toDevice;        // devices by serial number, or users by clientUserIdStr
        std::int64_t losing;  // refusal of the clients that lose
    };
    const std::vector<Case> cases = {
        {"one license to users", true, false, 9626},
        {"one license to devices", true, true, 9616},
        {"pool to users", false, false, 9610},
        {"pool to devices", false, true, 9610},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string since = SinceNow();
        auto associations = AllAtOnce([&](int i) {
            std::string members = c.byLicenseId ? R"("licenseId": )" + std::to_string(single_)
                                                : R"("adamId": ")" + std::to_string(kAppId) + "\"";
            members += c.toDevice ? R"(, "serialNumber": ")" + DeviceName(i) + "\""
                                  : R"(, "clientUserIdStr": ")" + UserName(i) + "\"";
            return sim_.Post("/associateZOLLicenseSrv", members);
        });
        const auto winners = Successes(associations);
        const std::int64_t expected = c.byLicenseId ? 1 : kPoolSize;
        ASSERT_EQ(static_cast<std::int64_t>(winners.size()), expected);
        EXPECT_EQ(ErrorCounts(associations),
                  (std::map<std::int64_t, int>{{c.losing, kClients - expected}}));

        // Each success reply is what the store holds now.
        const auto licenses = Licenses();
        std::set<std::int64_t> won;
        for (const Answer& w : winners) {
            const std::int64_t id = Int(w.license, "licenseId");
            EXPECT_TRUE(won.insert(id).second) << "license " << id << " won twice";
            ASSERT_TRUE(licenses.contains(id));
            const auto& stored = licenses.at(id);
            if (c.toDevice) {
                EXPECT_EQ(Text(w.license, "serialNumber"), DeviceName(w.client));
                EXPECT_EQ(Text(stored, "serialNumber"), DeviceName(w.client));
                EXPECT_EQ(Int(stored, "userId"), 0);
            } else {
                EXPECT_EQ(Int(w.license, "userId"), userIds_.at(UserName(w.client)));
                EXPECT_EQ(Int(stored, "userId"), userIds_.at(UserName(w.client)));
                EXPECT_EQ(Text(stored, "clientUserIdStr"), UserName(w.client));
            }
        }
        ExpectConsistent(since);

        // Every client releases one won license: one release each succeeds.
        std::vector<std::int64_t> ids(won.begin(), won.end());
        auto releases = AllAtOnce([&](int i) {
            return sim_.Post("/disassociateZOLLicenseSrv",
                             R"("licenseId": )" + std::to_string(ids[i % ids.size()]));
        });
        const auto released = Successes(releases);
        ASSERT_EQ(released.size(), ids.size());
        EXPECT_EQ(ErrorCounts(releases),
                  (std::map<std::int64_t, int>{{9619, kClients - static_cast<int>(ids.size())}}));
        std::set<std::int64_t> releasedIds;
        for (const Answer& r : released) {
            releasedIds.insert(Int(r.license, "licenseId"));
            EXPECT_FALSE(r.license.contains("userId") || r.license.contains("serialNumber"));
        }
        EXPECT_EQ(releasedIds, won);
        for (const auto& [id, license] : Licenses())
            EXPECT_TRUE(Int(license, "userId") == 0 && Text(license, "serialNumber").empty()) << id;
        ExpectConsistent(since);
    }
}

}  // namespace
}  // namespace kelvox::test
