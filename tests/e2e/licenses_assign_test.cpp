// "/associateZOLLicenseSrv", "/disassociateZOLLicenseSrv" and
// "/manageZOLLicensesByAdamIdSrv" against the real binary on an account
// without licenses: the request checks in their order with their exact
// replies, and the answers that need no license.
#include "e2e/users_fixture.h"

namespace kelvox::test {
namespace {

// Drives the three license-changing endpoints through rows of request members and expected
// refusals, sent one after another to a single simulator. With no license on the account, a
// request that passes the argument checks still ends in a refusal. Rows with a second obstacle
// show which check comes first: a wrongly typed "userId" beside an unknown license gives 9602, not
// 9610.
struct Case {
    std::string members;  // besides the token
    int number;           // expected "errorNumber"
    std::string message;
};

// These refusals travel as HTTP 200 with status -1 in the body, so the HTTP code alone tells a
// client nothing. The reply must also not echo the license, user or product that was asked for.
void ExpectErrors(UserSimulator& s, std::string_view path, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto reply = s.Post(path, c.members);
        EXPECT_EQ(reply.status, 200) << path << " " << c.members;
        auto body = UserSimulator::Body(reply);
        EXPECT_EQ(Int(body, "status"), -1) << reply.body;
        EXPECT_EQ(Int(body, "errorNumber"), c.number) << path << " " << c.members;
        EXPECT_EQ(Text(body, "errorMessage"), c.message) << path << " " << c.members;
        EXPECT_FALSE(body.contains("license") || body.contains("user") ||
                     body.contains("adamIdStr"))
            << reply.body;
    }
}

TEST(LicenseAssignTest, MalformedBodiesAndRefusedTokens) {
    UserSimulator s;
    for (const char* path : {"/associateZOLLicenseSrv", "/disassociateZOLLicenseSrv",
                             "/manageZOLLicensesByAdamIdSrv"}) {
        auto malformed = s.PostText(path, R"({"licenseId": )");
        EXPECT_EQ(malformed.status, 400) << path;
        EXPECT_EQ(malformed.body, "\"MALFORMED_REQUEST_BODY\"") << path;
        auto refused =
            UserSimulator::Body(s.PostText(path, R"({"licenseId": 1, "adamIdStr": "1"})"));
        EXPECT_EQ(Int(refused, "errorNumber"), 9601) << path;
    }
    EXPECT_EQ(
        s.PostText("/manageZOLLicensesByAdamIdSrv", R"({"associateSerialNumbers": "d1"})").status,
        400);
}

TEST(LicenseAssignTest, AssociationChecksRunInOrder) {
    UserSimulator s;
    s.Register("u1");
    const std::string holder =
        "\"userId\" or \"clientUserIdStr\" or \"serialNumber\"is required argument.";
    ExpectErrors(
        s, "/associateZOLLicenseSrv",
        {
            {R"("serialNumber": "d1")", 9600, "\"licenseId\" or \"adamId\" is required argument."},
            {R"("licenseId": 5, "clientUserIdStr": "")", 9600, holder},
            {R"("adamId": {}, "serialNumber": "d1")", 9602, "Invalid argument"},
            {R"("licenseId": "5x", "userId": 1)", 9602, "Invalid argument"},
            {R"("licenseId": 5, "userId": false)", 9602, "Invalid argument"},
            {R"("licenseId": 5, "clientUserIdStr": "u1")", 9610, "License not found"},
            {R"("adamId": "7", "pricingParam": "PLUS", "serialNumber": "d1")", 9610,
             "License not found"},
        });
}

TEST(LicenseAssignTest, ReleaseChecksRunInOrder) {
    UserSimulator s;
    // A serial number cannot stand in for "licenseId" here. The id may be a numeric string: "5"
    // gets as far as the lookup and gives 9610, whereas the array [5] stops at 9602.
    ExpectErrors(s, "/disassociateZOLLicenseSrv",
                 {
                     {R"("serialNumber": "d1")", 9600, "Missing \"licenseId\" argument."},
                     {R"("licenseId": [5])", 9602, "Invalid argument"},
                     {R"("licenseId": "5")", 9610, "License not found"},
                 });
}

TEST(LicenseAssignTest, BulkChecksRunInOrder) {
    UserSimulator s;
    const std::string eleven = R"(["1","2","3","4","5","6","7","8","9","10","11"])";
    ExpectErrors(
        s, "/manageZOLLicensesByAdamIdSrv",
        {
            {R"("adamIdStr": "", "associateSerialNumbers": ["d1"])", 9600,
             "\"adamIdStr\" is required."},
            {R"("adamIdStr": "7", "pricingParam": "Plus")", 9600, "\"pricingParam\" is invalid."},
            {R"("adamIdStr": "7", "associateSerialNumbers": [], "associateClientUserIdStrs": ["u1"])",
             9600, "Only one associate array is allowed at a time."},
            {R"("adamIdStr": "7", "associateClientUserIdStrs": )" + eleven, 9600,
             "Associate array size over the limit of 1000."},
            {R"("adamIdStr": "7", "disassociateClientUserIdStrs": [], "disassociateSerialNumbers": [], "disassociateLicenseIdStrs": [])",
             9600, "Only one disassociate array is allowed at a time."},
            {R"("adamIdStr": "7", "disassociateLicenseIdStrs": )" + eleven, 9600,
             "Disassociate array size over the limit of 1000."},
            {R"("adamIdStr": "7", "disassociateSerialNumbers": null)", 9600,
             "Either an associate or a disassociate array is required."},
            {R"("adamIdStr": "0x7", "associateSerialNumbers": ["d1"])", 9602,
             "\"adamIdStr\" is invalid."},
        });
}

TEST(LicenseAssignTest, BulkRequestWithoutLicensesOfTheProduct) {
    UserSimulator s;
    auto reply = s.Post("/manageZOLLicensesByAdamIdSrv",
                        R"("adamIdStr": "7", "notifydisassociation": true, )"
                        R"("disassociateSerialNumbers": ["d1"], "associateSerialNumbers": ["d2"])");
    EXPECT_EQ(reply.status, 200);
    // Associations come first in the reply although the request names the disassociation first.
    // The error keys appear twice because each list's entry carries its own pair.
    EXPECT_TRUE(InKeyOrder(reply.body, {"status", "associations", "errorMessage", "errorNumber",
                                        "disassociations", "errorMessage", "errorNumber"}))
        << reply.body;
    auto body = UserSimulator::Body(reply);
    EXPECT_EQ(Int(body, "status"), -1);
    // This looks at top-level keys only: the overall status is -1, but the error details stay
    // inside the entries.
    EXPECT_FALSE(body.contains("errorNumber") || body.contains("adamIdStr")) << reply.body;
    const auto& associations = body.find("associations")->as_array();
    // Stops the test before entry 0 of an empty array is read; the same guard precedes the
    // disassociation entry.
    ASSERT_EQ(associations.size(), 1u);
    EXPECT_EQ(Text(associations[0].as_object(), "errorMessage"), "No license to associate.");
    const auto& disassociations = body.find("disassociations")->as_array();
    ASSERT_EQ(disassociations.size(), 1u);
    EXPECT_EQ(Text(disassociations[0].as_object(), "errorMessage"), "No license to disassociate.");
    EXPECT_EQ(Int(disassociations[0].as_object(), "errorNumber"), 9602);
}

}  // namespace
}  // namespace kelvox::test
