// "/getZOLLicensesSrv" and "/getZOLAssetsSrv" against the real binary on an
// account without licenses: reply forms and key order, and the checks in
// their order.
#include "e2e/users_fixture.h"
#include "simulator/api/paging_token.h"

namespace kelvox::test {
namespace {

TEST(ListLicensesTest, EmptyAccount) {
    UserSimulator s;
    auto reply = s.Post("/getZOLLicensesSrv");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(InKeyOrder(reply.body, {"status", "sinceModifiedToken", "totalBatchCount"}))
        << reply.body;
    auto body = UserSimulator::Body(reply);
    for (const char* absent : {"licenses", "totalCount", "batchCount", "batchToken"})
        EXPECT_FALSE(body.contains(absent)) << absent;
    auto smt = sim::decodeLicenseSMTToken(Text(body, "sinceModifiedToken"));
    ASSERT_TRUE(smt);
    EXPECT_EQ(smt->pid, s.pid());
    EXPECT_NEAR(smt->timestamp, std::time(nullptr), 5);

    auto assets = s.Post("/getZOLAssetsSrv", R"("includeLicenseCounts": true)");
    EXPECT_EQ(assets.body, "{\n \"status\": 0,\n \"assets\": null\n}");
}

TEST(ListLicensesTest, ChecksRunInOrder) {
    UserSimulator s;
    const std::string foreign = sim::encodeLicenseSMTToken({1476000000, 0, "", s.pid() + 1});
    struct Case {
        std::string members;
        int number;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"("adamId": [7], "batchToken": "!")", 9602, "Invalid argument"},
        {R"("overrideIndex": {}, "batchToken": "!")", 9602, "Invalid argument"},
        {R"("batchToken": "!", "overrideIndex": 1)", 9608, "Empty response from Dovecrest service"},
        {R"("sinceModifiedToken": ")" + foreign + "\"", 9608,
         "Empty response from Dovecrest service"},
        {R"("overrideIndex": 1, "serialNumber": "")", 9603, "Internal Error"},
    };
    for (const Case& c : cases) {
        auto reply = s.Post("/getZOLLicensesSrv", c.members);
        EXPECT_TRUE(
            InKeyOrder(reply.body, {"status", "errorMessage", "errorNumber", "totalBatchCount"}))
            << reply.body;
        auto body = UserSimulator::Body(reply);
        EXPECT_EQ(Int(body, "errorNumber"), c.number) << c.members;
        EXPECT_EQ(Text(body, "errorMessage"), c.message) << c.members;
    }
    EXPECT_EQ(s.PostText("/getZOLLicensesSrv", R"({"adamId": 1, "batchToken": 5})").body,
              "\"MALFORMED_REQUEST_BODY\"");
    EXPECT_EQ(s.PostText("/getZOLAssetsSrv", R"({"includeLicenseCounts": "yes"})").body,
              "\"MALFORMED_REQUEST_BODY\"");
    for (const char* path : {"/getZOLLicensesSrv", "/getZOLAssetsSrv"})
        EXPECT_EQ(Int(UserSimulator::Body(s.PostText(path, R"({"sToken": " "})")), "errorNumber"),
                  9622)
            << path;
}

}  // namespace
}  // namespace kelvox::test
