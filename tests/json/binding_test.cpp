#include "json/binding.h"

#include <gtest/gtest.h>

namespace kelvox::json {
namespace {

struct License {
    std::int64_t LicenseId = 0;
    std::int64_t AdamId = 0;
    std::string PricingParam;
    bool IsIrrevocable = false;
    std::string SerialNumber;
    bool DeviceAssignable = false;
    std::int64_t Mod_timestamp = 0;
    std::int64_t Mod_id = 0;
    std::int64_t id = 0;  // not part of the JSON form

    static constexpr std::string_view kJsonName = "License";
    static constexpr auto kLicenseFields =
        std::make_tuple(Field("licenseId", &License::LicenseId, kOmitEmpty),
                        Field("adamId", &License::AdamId, kOmitEmpty),
                        Field("pricingParam", &License::PricingParam, kOmitEmpty),
                        Field("isIrrevocable", &License::IsIrrevocable),
                        Field("serialNumber", &License::SerialNumber, kOmitEmpty));
    static constexpr auto kJsonFields = std::tuple_cat(
        kLicenseFields,
        std::make_tuple(Field("deviceAssignable", &License::DeviceAssignable),
                        Field("mod_timestamp", &License::Mod_timestamp, kOmitEmpty | kNumberText),
                        Field("mod_id", &License::Mod_id, kOmitEmpty | kNumberText)));
};

struct User {
    std::int64_t UserId = 0;
    std::string Email;
    std::vector<License> Licenses;
    int Count = 0;

    // Count is the one entry without kOmitEmpty, which is why a default User encodes as
    // {"count":0} and not as {}.
    static constexpr auto kJsonFields = std::make_tuple(
        Field("userId", &User::UserId, kOmitEmpty), Field("email", &User::Email, kOmitEmpty),
        Field("licenses", &User::Licenses, kOmitEmpty), Field("count", &User::Count));
};

// Extends License; its own DeviceAssignable hides the license's, which is
// neither written nor read.
struct Asset : License {
    std::int64_t TotalCount = 0;
    bool DeviceAssignable = false;
    std::string AdamIdStr;

    static constexpr auto kJsonFields =
        std::tuple_cat(License::kLicenseFields,
                       std::make_tuple(Field("totalCount", &Asset::TotalCount),
                                       Field("deviceAssignable", &Asset::DeviceAssignable),
                                       Field("adamIdStr", &Asset::AdamIdStr, kOmitEmpty)));
};

struct Section {
    std::string Token;
    double Ratio = 0;
    std::optional<std::int64_t> Limit;
    static constexpr auto kJsonFields = std::make_tuple(Field("token", &Section::Token),
                                                        Field("ratio", &Section::Ratio, kOmitEmpty),
                                                        Field("limit", &Section::Limit));
};

// Writes itself as a bare text.
struct Tag {
    std::string name;
};
Value ToJson(const Tag& t) {
    return "tag:" + t.name;
}
std::expected<void, std::string> FromJson(const Value& v, Tag& t) {
    const std::string* s = v.if_string();
    if (!s || !s->starts_with("tag:")) return std::unexpected(std::string("bad tag"));
    t.name = s->substr(4);
    return {};
}

struct Config {
    std::shared_ptr<Section> Stoken;
    // The optional separates an absent list from an empty one when reading: "license_insertions":
    // [] yields an engaged, empty vector. In writing, kOmitEmpty drops both.
    std::optional<std::vector<std::shared_ptr<License>>> Insertions;
    std::map<std::string, std::int64_t> Counts;
    Value Extra;
    std::vector<Tag> Tags;
    // Not in kJsonFields, so it is neither written nor read.
    std::string hidden;

    static constexpr auto kJsonFields = std::make_tuple(
        Field("stoken", &Config::Stoken, kOmitEmpty),
        Field("license_insertions", &Config::Insertions, kOmitEmpty),
        Field("counts", &Config::Counts, kOmitEmpty), Field("extra", &Config::Extra, kOmitEmpty),
        Field("tags", &Config::Tags, kOmitEmpty));
};

// ---------------------------------------------------------------------------
// Writing

License FullLicense() {
    License l;
    l.LicenseId = 17;
    l.AdamId = 408709785;
    l.PricingParam = "STDQ";
    l.IsIrrevocable = false;
    l.SerialNumber = "SN<1>";
    l.DeviceAssignable = true;
    l.Mod_timestamp = 1476999096;
    // This is -(2^53 + 1), which a double cannot hold; a detour through floating point would give
    // -9007199254740992 and fail the comparisons.
    l.Mod_id = -9007199254740993;
    l.id = 99;
    return l;
}

TEST(BindingWriteTest, WritesFieldsInOrder) {
    EXPECT_EQ(Encode(FullLicense()),
              R"({"licenseId":17,"adamId":408709785,"pricingParam":"STDQ","isIrrevocable":false,)"
              R"("serialNumber":"SN\u003c1\u003e","deviceAssignable":true,)"
              R"("mod_timestamp":"1476999096","mod_id":"-9007199254740993"})");
}

TEST(BindingWriteTest, LeavesOutEmptyFields) {
    EXPECT_EQ(Encode(License{}), R"({"isIrrevocable":false,"deviceAssignable":false})");
    EXPECT_EQ(Encode(User{}), R"({"count":0})");
    EXPECT_EQ(Encode(Config{}), "{}");
    Config c;
    c.Insertions.emplace();                  // present but empty
    c.Stoken = std::make_shared<Section>();  // a record is never empty
    EXPECT_EQ(Encode(c), R"({"stoken":{"token":""}})");
}

TEST(BindingWriteTest, WritesNestedValuesIndented) {
    Config c;
    c.Stoken = std::make_shared<Section>(Section{"t", 0.5, 1000000});
    c.Insertions.emplace().push_back(std::make_shared<License>());
    // Given as b, a but expected as a, b, because std::map iterates in key order.
    c.Counts = {{"b", 2}, {"a", 1}};
    // The same magnitude takes two forms in this test: the double 1e6 inside a Value is written as
    // 1e+06, while the integer Limit is written as 1000000.
    c.Extra = Array{1e6, "x"};
    c.Tags = {Tag{"q"}};
    EXPECT_EQ(Encode(c, Layout::OneSpace),
              "{\n"
              " \"stoken\": {\n  \"token\": \"t\",\n  \"ratio\": 0.5,\n  \"limit\": 1000000\n },\n"
              " \"license_insertions\": [\n  {\n   \"isIrrevocable\": false,\n"
              "   \"deviceAssignable\": false\n  }\n ],\n"
              " \"counts\": {\n  \"a\": 1,\n  \"b\": 2\n },\n"
              " \"extra\": [\n  1e+06,\n  \"x\"\n ],\n"
              " \"tags\": [\n  \"tag:q\"\n ]\n"
              "}");
}

TEST(BindingWriteTest, ExtendedRecordWritesOneDeviceAssignable) {
    Asset a;
    a.AdamId = 5;
    a.License::DeviceAssignable = false;
    a.DeviceAssignable = true;
    a.TotalCount = 3;
    a.AdamIdStr = "5";
    EXPECT_EQ(
        Encode(a),
        R"({"adamId":5,"isIrrevocable":false,"totalCount":3,"deviceAssignable":true,"adamIdStr":"5"})");
}

TEST(BindingWriteTest, ToValueKeepsFieldOrder) {
    Value v = ToValue(FullLicense());
    // Integer fields stay exact decimal text, so a record's value writes as
    // the record does.
    EXPECT_EQ(Write(v),
              R"({"licenseId":17,"adamId":408709785,"pricingParam":"STDQ","isIrrevocable":false,)"
              R"("serialNumber":"SN\u003c1\u003e","deviceAssignable":true,)"
              R"("mod_timestamp":"1476999096","mod_id":"-9007199254740993"})");
    // A plain integer field becomes a RawNumber holding its digits, whereas a kNumberText field
    // becomes an ordinary string value.
    EXPECT_EQ(*v.as_object().find("adamId"), Value(RawNumber{"408709785"}));
    EXPECT_EQ(*v.as_object().find("mod_timestamp"), Value("1476999096"));
    // ... and read back into integers.
    auto back = Decode<License>(Write(v));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->AdamId, 408709785);
}

struct Exchange {
    std::string Type;
    std::optional<User> Holder;
    Value Body;
    std::vector<License> Licenses;

    static constexpr auto kJsonFields = std::make_tuple(
        Field("type", &Exchange::Type, kOmitEmpty), Field("holder", &Exchange::Holder),
        Field("body", &Exchange::Body, kOmitEmpty), Field("licenses", &Exchange::Licenses));
};

TEST(BindingWriteTest, ToValueOfARecordGivenUpEqualsToValueOfItsCopy) {
    Exchange full;
    // Long enough to exceed the in-object buffer of common std::string implementations, so moving
    // it hands over the allocation.
    full.Type = "a type longer than a short text";
    full.Holder = User{7, "a@b.c", {FullLicense()}, 2};
    full.Body = *Parse(R"({"k":[1,"x",{"n":null}]})");
    full.Licenses = {FullLicense(), License{}};
    // The loop covers a filled and a default record. Each is copied first because the move may
    // empty its source, while record must stay intact for the comparison.
    for (const Exchange& record : {full, Exchange{}}) {
        Exchange given_up = record;
        EXPECT_EQ(ToValue(std::move(given_up)), ToValue(record)) << Write(ToValue(record));
    }
    Exchange given_up = full;
    (void)ToValue(std::move(given_up));
    // A copying conversion would leave the 31 characters in place, so emptiness shows that the
    // rvalue path was taken.
    EXPECT_TRUE(given_up.Type.empty()) << "the text was moved, not copied";
}

// ---------------------------------------------------------------------------
// Reading

TEST(BindingReadTest, RoundTrips) {
    auto l = Decode<License>(Encode(FullLicense()));
    ASSERT_TRUE(l) << l.error();
    License want = FullLicense();
    want.id = 0;
    // License defines no equality operator, so the encoded texts stand in for it. They do not
    // contain id, which is therefore checked separately.
    EXPECT_EQ(Encode(*l), Encode(want));
    EXPECT_EQ(l->Mod_id, -9007199254740993);
    EXPECT_EQ(l->id, 0);
}

TEST(BindingReadTest, MatchesKeysWithoutLetterCase) {
    auto l = Decode<License>(R"({"LICENSEID": 3, "AdamId": 4, "adamid": 5, "unknown": [1]})");
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->LicenseId, 3);
    EXPECT_EQ(l->AdamId, 5);  // the later of two inexact matches

    // An exact key wins wherever it stands: 2 replaces the earlier inexact 1 and is not replaced
    // by the later inexact 3. The unknown key in the previous input is skipped without an error.
    auto exact = Decode<License>(R"({"ADAMID": 1, "adamId": 2, "Adamid": 3})");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->AdamId, 2);
}

TEST(BindingReadTest, NullAndAbsentLeaveFields) {
    User u;
    u.Email = "keep@x";
    u.UserId = 7;
    u.Licenses.resize(2);
    // Null is accepted for a text and a list and changes neither, and userId is missing
    // altogether; only count is assigned.
    ASSERT_TRUE(DecodeInto(R"({"email": null, "licenses": null, "count": 4})", u));
    EXPECT_EQ(u.Email, "keep@x");
    EXPECT_EQ(u.UserId, 7);
    EXPECT_EQ(u.Licenses.size(), 2u);
    EXPECT_EQ(u.Count, 4);

    Config c;
    ASSERT_TRUE(DecodeInto(R"({"stoken": null})", c));
    EXPECT_FALSE(c.Stoken);
    EXPECT_TRUE(DecodeInto("null", c));
}

TEST(BindingReadTest, ReadsNestedAndOptionalValues) {
    // An integer field accepts exponent notation when the value is whole, so 1e3 is read as 1000.
    auto c = Decode<Config>(R"({"STOKEN": {"token": "t", "ratio": 2.5e-1, "limit": 9},
        "license_insertions": [], "counts": {"a": 1, "b": 1e3},
        "extra": {"n": 12345678901234567890, "l": [1.5]}, "tags": ["tag:q"]})");
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->Stoken);
    EXPECT_EQ(c->Stoken->Token, "t");
    EXPECT_EQ(c->Stoken->Ratio, 0.25);
    EXPECT_EQ(c->Stoken->Limit, 9);
    ASSERT_TRUE(c->Insertions);  // an empty list counts as present
    EXPECT_TRUE(c->Insertions->empty());
    EXPECT_EQ(c->Counts, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1000}}));
    // Numbers in a free-form Value are held as doubles here, so the 20-digit integer comes back
    // rounded. Its members also come out as l, n although the input had n first.
    EXPECT_EQ(Write(c->Extra), R"({"l":[1.5],"n":1.2345678901234567e+19})");
    ASSERT_EQ(c->Tags.size(), 1u);
    EXPECT_EQ(c->Tags[0].name, "q");
}

TEST(BindingReadTest, ExtendedRecordReadsOwnDeviceAssignable) {
    auto a = Decode<Asset>(R"({"adamId": 5, "deviceAssignable": true, "adamIdStr": "5"})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->DeviceAssignable);
    EXPECT_FALSE(a->License::DeviceAssignable);
    EXPECT_EQ(a->AdamId, 5);
    EXPECT_EQ(a->AdamIdStr, "5");
}

TEST(BindingReadTest, FromValueAcceptsFloats) {
    Object o;
    // A double is accepted for an integer field if it is whole; 1e6 becomes 1000000. The text "42"
    // suits mod_timestamp because of kNumberText.
    o.push_back("licenseId", 1e6);
    o.push_back("mod_timestamp", "42");
    License l;
    ASSERT_TRUE(FromValue(o, l));
    EXPECT_EQ(l.LicenseId, 1000000);
    EXPECT_EQ(l.Mod_timestamp, 42);
}

struct BadCase {
    // Becomes the suffix of the generated test's name, so it must be unique within the suite and
    // use only letters, digits and underscores.
    const char* name;
    const char* text;
    const char* message;
};

class BindingErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BindingErrorTest, Fails) {
    auto c = Decode<Config>(GetParam().text);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), GetParam().message);
}

// Paths start at the root type and add JSON keys, [index] for list elements and map keys, as in
// Config.counts.a. They use the declared key, so input "Mod_Timestamp" is reported as
// mod_timestamp. A number's digits are quoted when its value is at fault, as with 2.5 or
// 9223372036854775808, one above the int64 maximum, but not when a number is the wrong kind
// altogether. Syntax offsets count from zero: in {"a" 1} the unexpected 1 is at offset 5.
INSTANTIATE_TEST_SUITE_P(
    Bad, BindingErrorTest,
    ::testing::Values(
        BadCase{"text_for_integer", R"({"stoken": {"limit": "5"}})",
                "json: cannot unmarshal string into field Config.stoken.limit of type int64"},
        BadCase{"fraction_for_integer", R"({"stoken": {"limit": 2.5}})",
                "json: cannot unmarshal number 2.5 into field Config.stoken.limit of type int64"},
        BadCase{"integer_out_of_range", R"({"stoken": {"limit": 9223372036854775808}})",
                "json: cannot unmarshal number 9223372036854775808 into field Config.stoken.limit "
                "of type int64"},
        BadCase{"number_for_list", R"({"license_insertions": 3})",
                "json: cannot unmarshal number into field Config.license_insertions of type array"},
        BadCase{"number_for_text", R"({"stoken": {"token": 3}})",
                "json: cannot unmarshal number into field Config.stoken.token of type string"},
        BadCase{"text_for_float", R"({"stoken": {"ratio": "x"}})",
                "json: cannot unmarshal string into field Config.stoken.ratio of type float64"},
        BadCase{"number_for_record", R"({"stoken": 1})",
                "json: cannot unmarshal number into field Config.stoken of type Section"},
        BadCase{"plain_number_for_number_text", R"({"license_insertions": [{}, {"mod_id": 5}]})",
                "json: cannot unmarshal number into field Config.license_insertions[1].mod_id of "
                "type int64 in a decimal text"},
        BadCase{"fraction_in_number_text", R"({"license_insertions": [{"mod_id": "5.0"}]})",
                "json: cannot unmarshal string \"5.0\" into field "
                "Config.license_insertions[0].mod_id of type int64 in a decimal text"},
        BadCase{"blank_in_number_text", R"({"license_insertions": [{"Mod_Timestamp": " 5"}]})",
                "json: cannot unmarshal string \" 5\" into field "
                "Config.license_insertions[0].mod_timestamp of type int64 in a decimal text"},
        BadCase{"bool_for_bool_text", R"({"license_insertions": [{"isIrrevocable": "true"}]})",
                "json: cannot unmarshal string into field "
                "Config.license_insertions[0].isIrrevocable of type bool"},
        BadCase{"map_element", R"({"counts": {"a": true}})",
                "json: cannot unmarshal bool into field Config.counts.a of type int64"},
        BadCase{"custom", R"({"tags": ["x"]})", "bad tag (field Config.tags[0])"},
        BadCase{"top_level_array", "[]", "json: cannot unmarshal array into value of type Config"},
        BadCase{"empty_text", "", "unexpected end of JSON input"},
        BadCase{"syntax", "{\"a\" 1}", "invalid JSON at offset 5: syntax error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BindingReadTest, SmallIntegerRange) {
    auto u = Decode<User>(R"({"count": 3000000000})");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(),
              "json: cannot unmarshal number 3000000000 into field User.count of type int");
}

}  // namespace
}  // namespace kelvox::json
