// Reading records back from stored documents.
#include <gtest/gtest.h>

#include "json/json.h"
#include "simulator/store/database.h"
#include "simulator/store/record_samples.h"

namespace kelvox::sim {
namespace {

using samples::FullLicense;

TEST(RecordDocument, LicenseRoundTripsWithoutId) {
    License in = FullLicense();
    auto doc = ConvertTypeToMap(in);
    ASSERT_TRUE(doc) << doc.error();
    License out;
    // A nonzero id set before the read shows that reading leaves the field alone instead of
    // resetting it to 0.
    out.id = 1234;
    ASSERT_TRUE(ConvertLicenseMapToType(*doc, out));
    in.id = 1234;  // the id is the caller's, never part of the document
    EXPECT_EQ(out, in);
}

TEST(RecordDocument, UserRoundTripsWithLicenses) {
    User in;
    // This is 2^52 - 1, below the 2^53 up to which a double holds every integer exactly, so it
    // loses nothing as a JSON number.
    in.UserId = 4503599627370495;  // largest value RandomNumber gives
    in.Status = "Associated";
    in.Licenses = {FullLicense()};
    // Nested licenses have no id in the document either and come back with 0, so the expected
    // record must hold 0 too.
    in.Licenses[0].id = 0;
    in.Mod_id = 77;
    auto doc = ConvertTypeToMap(in);
    ASSERT_TRUE(doc) << doc.error();
    User out;
    ASSERT_TRUE(ConvertUserMapToType(*doc, out));
    EXPECT_EQ(out, in);
}

TEST(RecordDocument, AssetRoundTripKeepsBothAdamIds) {
    Asset in;
    in.ProductTypeId = 7;
    in.PricingParam = "STDQ";
    in.TotalCount = 5;
    in.DeviceAssignable = true;
    in.AdamId = "408709785";
    // Asset has a text AdamId that hides the numeric one of its License base. They are stored
    // under different keys, adamIdStr and adamId, so both survive.
    in.License::AdamId = 12;
    in.id = 0;
    auto doc = ConvertTypeToMap(in);
    ASSERT_TRUE(doc) << doc.error();
    Asset out;
    ASSERT_TRUE(ConvertMapToType(*doc, out));
    EXPECT_EQ(out.License::AdamId, 12);
    EXPECT_EQ(out.AdamId, "408709785");
    EXPECT_TRUE(out.DeviceAssignable);
    // There is one deviceAssignable key for two fields of that name. It fills the outer field, and
    // the base field keeps its default.
    EXPECT_FALSE(out.License::DeviceAssignable);
    EXPECT_EQ(out.TotalCount, 5);
}

TEST(RecordReading, KeysAreCaseInsensitiveAndUnknownKeysIgnored) {
    auto doc = json::Parse(R"({"LICENSEID":3,"AdamID":4,"whatever":1,"Mod_Id":"8"})");
    ASSERT_TRUE(doc);
    License out;
    ASSERT_TRUE(ConvertLicenseMapToType(*doc, out));
    EXPECT_EQ(out.LicenseId, 3);
    EXPECT_EQ(out.AdamId, 4);
    EXPECT_EQ(out.Mod_id, 8);
    EXPECT_EQ(out.SerialNumber, "");
}

TEST(RecordReading, FractionsOfStoredNumbersAreDropped) {
    // The fraction is cut towards zero, not rounded down: -2.5 gives -2, not -3.
    auto doc = json::Parse(R"({"licenseId":3.9,"userId":-2.5})");
    ASSERT_TRUE(doc);
    License out;
    ASSERT_TRUE(ConvertLicenseMapToType(*doc, out));
    EXPECT_EQ(out.LicenseId, 3);
    EXPECT_EQ(out.UserId, -2);
}

TEST(RecordReading, TimestampGivenAsNumberIsAnError) {
    // Both fields are written as text, and the reader refuses a plain number for them rather than
    // converting it.
    for (const char* text : {R"({"mod_timestamp":1700000000})", R"({"mod_id":5})"}) {
        auto doc = json::Parse(text);
        ASSERT_TRUE(doc);
        User user;
        EXPECT_FALSE(ConvertUserMapToType(*doc, user)) << text;
    }
}

TEST(RecordReading, CountlessAssetTakesTheCountKeys) {
    auto doc = json::Parse(R"({"totalCount":4,"deviceAssignable":true,"adamIdStr":"9"})");
    ASSERT_TRUE(doc);
    Countless_Asset out;
    ASSERT_TRUE(ConvertMapToType(*doc, out));
    // Countless_Asset declares its own count fields over those of Asset. The key fills the
    // outermost one, so the count inside the Asset base stays 0.
    EXPECT_EQ(out.TotalCount, 4);
    EXPECT_EQ(out.Asset::TotalCount, 0);
    EXPECT_TRUE(out.DeviceAssignable);
    EXPECT_EQ(out.AdamId, "9");
}

}  // namespace
}  // namespace kelvox::sim
