// JSON forms of the store's records: written form, document form and reading.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/binding.h"
#include "json/json.h"
#include "simulator/store/database.h"
#include "simulator/store/record_samples.h"

namespace kelvox::sim {
namespace {

using samples::FullLicense;

// The base License::AdamId stays 0, so the numeric adamId key is absent unless a case sets it. The
// id is set to show that it does not reach the written form.
Asset SampleAsset() {
    Asset a;
    a.ProductTypeId = 7;
    a.PricingParam = "STDQ";
    a.ProductTypeName = "Application";
    a.TotalCount = 5;
    a.DeviceAssignable = true;
    a.AdamId = "408709785";
    a.id = 3;
    return a;
}

// The case holds a function instead of the encoded text, so encoding runs inside the test that
// checks it. The name becomes part of the test's name and therefore has to be unique and free of
// spaces.
struct FormCase {
    const char* name;
    std::function<std::string()> encode;
    const char* json;
};

class RecordForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(RecordForm, WritesExactJson) {
    // The comparison is byte for byte, so key order, spacing and escaping count as much as the
    // values.
    EXPECT_EQ(GetParam().encode(), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordForm,
    ::testing::Values(
        FormCase{"EmptyLicense", [] { return json::Encode(License{}); },
                 R"({"isIrrevocable":false,"deviceAssignable":false})"},
        FormCase{"FullLicense", [] { return json::Encode(FullLicense()); },
                 R"({"licenseId":17,"adamId":408709785,"productTypeId":7,"pricingParam":"STDQ",)"
                 R"("productTypeName":"Application","isIrrevocable":true,"serialNumber":"C02X",)"
                 R"("userId":5,"clientUserIdStr":"u1","orbIdHash":"h\u003c\u0026\u003e",)"
                 R"("deviceAssignable":true,"mod_timestamp":"1700000000","mod_id":"42"})"},
        FormCase{"UserWithoutLicenses",
                 [] {
                     User u;
                     u.UserId = 3;
                     u.Email = "a@b.c";
                     u.Status = "Registered";
                     u.ClientUserIdStr = "u1";
                     u.Mod_id = 9;
                     u.id = 4;
                     return json::Encode(u);
                 },
                 R"({"userId":3,"email":"a@b.c","status":"Registered","clientUserIdStr":"u1",)"
                 R"("mod_id":"9"})"},
        FormCase{
            "UserWithEverything",
            [] {
                User u;
                u.UserId = 3;
                u.Email = "a@b.c";
                u.Status = "Associated";
                u.InviteURL = "https://x/i?c=1";
                u.InviteCode = "C1";
                u.ClientUserIdStr = "u1";
                u.OrbIdHash = "o";
                License l;
                l.LicenseId = 1;
                u.Licenses = {l};
                u.ManagedBraskIdStr = "m";
                u.Mod_timestamp = 10;
                u.Mod_id = 11;
                return json::Encode(u);
            },
            R"({"userId":3,"email":"a@b.c","status":"Associated","inviteUrl":"https://x/i?c=1",)"
            R"("inviteCode":"C1","clientUserIdStr":"u1","orbIdHash":"o","licenses":[)"
            R"({"licenseId":1,"isIrrevocable":false,"deviceAssignable":false}],)"
            R"("managedBraskIDStr":"m","mod_timestamp":"10","mod_id":"11"})"},
        FormCase{"Asset", [] { return json::Encode(SampleAsset()); },
                 R"({"productTypeId":7,"pricingParam":"STDQ","productTypeName":"Application",)"
                 R"("isIrrevocable":false,"assignedCount":0,"availableCount":0,"totalCount":5,)"
                 R"("deviceAssignable":true,"adamIdStr":"408709785"})"},
        FormCase{"AssetWithLicenseAdamId",
                 [] {
                     Asset a = SampleAsset();
                     a.License::AdamId = 12;
                     a.License::DeviceAssignable = false;
                     a.DeviceAssignable = true;
                     return json::Encode(a);
                 },
                 R"({"adamId":12,"productTypeId":7,"pricingParam":"STDQ",)"
                 R"("productTypeName":"Application","isIrrevocable":false,"assignedCount":0,)"
                 R"("availableCount":0,"totalCount":5,"deviceAssignable":true,)"
                 R"("adamIdStr":"408709785"})"},
        FormCase{"CountlessAsset",
                 [] {
                     Countless_Asset c;
                     static_cast<Asset&>(c) = SampleAsset();
                     return json::Encode(c);
                 },
                 R"({"productTypeId":7,"pricingParam":"STDQ","productTypeName":"Application",)"
                 R"("isIrrevocable":false,"deviceAssignable":true,"adamIdStr":"408709785"})"},
        FormCase{"CountlessAssetWithCounts",
                 [] {
                     Countless_Asset c;
                     static_cast<Asset&>(c) = SampleAsset();
                     c.AssignedCount = 1;
                     c.AvailableCount = 2;
                     c.TotalCount = 3;
                     return json::Encode(c);
                 },
                 R"({"productTypeId":7,"pricingParam":"STDQ","productTypeName":"Application",)"
                 R"("isIrrevocable":false,"deviceAssignable":true,"adamIdStr":"408709785",)"
                 R"("assignedCount":1,"availableCount":2,"totalCount":3})"},
        FormCase{"EmptyLicenses", [] { return json::Encode(Licenses{}); }, "{}"},
        FormCase{"Licenses",
                 [] {
                     License l;
                     l.LicenseId = 2;
                     return json::Encode(Licenses{{l}, 1});
                 },
                 R"({"licenses":[{"licenseId":2,"isIrrevocable":false,"deviceAssignable":false}],)"
                 R"("count":1})"},
        FormCase{"EmptyUsers", [] { return json::Encode(Users{}); }, "{}"},
        FormCase{"UsersWithoutCount",
                 [] {
                     User u;
                     u.UserId = 1;
                     return json::Encode(Users{{u}, 0});
                 },
                 R"({"users":[{"userId":1}]})"},
        FormCase{"ClientConfig", [] { return json::Encode(ClientConfig{}); },
                 R"({"clientContext":"","sToken":""})"},
        FormCase{"VerboseClientConfig",
                 [] {
                     return json::Encode(ClientConfig{"ctx", "tok", true, 5});
                 },
                 R"({"clientContext":"ctx","sToken":"tok","verbose":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordDocument, LeavesOutEmptyFieldsAndWritesTimesAsText) {
    License l;
    l.AdamId = 5;
    l.Mod_timestamp = 1700000000;
    auto doc = ConvertTypeToMap(l);
    ASSERT_TRUE(doc) << doc.error();
    const auto& obj = doc->as_object();
    EXPECT_FALSE(obj.contains("serialNumber"));
    EXPECT_FALSE(obj.contains("userId"));
    // The lookups below dereference what find() returns, so the presence of this key is settled
    // first with a check that ends the test.
    ASSERT_TRUE(obj.contains("isIrrevocable"));
    EXPECT_EQ(*obj.find("isIrrevocable"), json::Value(false));
    EXPECT_EQ(*obj.find("mod_timestamp"), json::Value("1700000000"));
    // The adamId stays a JSON number, in contrast to the change time above, which turns into text.
    EXPECT_EQ(*obj.find("adamId"), json::Value(5.0));
}

TEST(RecordDocument, UserWithoutLicensesHasNoLicensesKey) {
    User u;
    u.UserId = 1;
    auto doc = ConvertTypeToMap(u);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_FALSE(doc->as_object().contains("licenses"));
}

TEST(RecordSorting, ByModTimestampThenId) {
    std::vector<License> ls(4);
    // The two records with time 5 stand in the wrong id order, 2 before 1. A stable sort by time
    // alone would keep them so and give 7, 9, 2, 1; only the second key id yields 7, 9, 1, 2.
    ls[0].Mod_timestamp = 5, ls[0].id = 2;
    ls[1].Mod_timestamp = 1, ls[1].id = 9;
    ls[2].Mod_timestamp = 5, ls[2].id = 1;
    ls[3].Mod_timestamp = 0, ls[3].id = 7;
    SortLicenses(ls);
    std::vector<std::int64_t> ids;
    for (const auto& l : ls) ids.push_back(l.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 9, 1, 2}));
}

TEST(SanitizeTest, ClearsInternalFieldsInPlace) {
    License license;
    license.LicenseId = 7;
    license.Mod_timestamp = 100;
    license.Mod_id = 3;
    license.id = 9;
    User user;
    user.UserId = 5;
    user.ManagedBraskIdStr = "m";
    user.Licenses = {license};
    user.Mod_timestamp = 100;
    user.id = 4;

    std::vector<User> users{user};
    EXPECT_EQ(&SanitizeUsers(users), &users);
    EXPECT_EQ(json::Encode(users[0]), R"({"userId":5})");
    EXPECT_EQ(users[0].id, 0);

    std::vector<License> licenses{license};
    SanitizeLicenses(licenses);
    EXPECT_EQ(json::Encode(licenses[0]),
              R"({"licenseId":7,"isIrrevocable":false,"deviceAssignable":false})");
    EXPECT_EQ(licenses[0].id, 0);
}

}  // namespace
}  // namespace kelvox::sim
