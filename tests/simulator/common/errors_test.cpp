#include "simulator/common/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

// Keeps the order in which the object holds its members, so comparing with a vector also pins the
// order of writing. The overload for tables returns a set instead, where order plays no part.
std::vector<std::string> keysOf(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.as_object()) keys.push_back(key);
    return keys;
}

// A catalogue entry without license or users.
Valid_response entry(int number, std::string message) {
    Valid_response v;
    // Assigning through a reference to the Error base replaces only the error members; the license
    // and user members keep their defaults, which is what the equality checks against table
    // entries rely on.
    static_cast<Error&>(v) = ErrorResponse(number, std::move(message));
    return v;
}

TEST(ErrorCatalogue, HoldsTheFortyTwoNumbersInOrder) {
    ASSERT_EQ(zol_errors().size(), 42u);
    // With 42 entries the numbers run from 9600 to 9641. The post-increment in the loop moves on
    // by one per entry, so a gap, a repeat or a swapped pair fails.
    int expected = 9600;
    for (const auto& [number, message] : zol_errors()) {
        EXPECT_EQ(number, expected++);
        EXPECT_FALSE(message.empty()) << number;
    }
}

TEST(ErrorCatalogue, Messages) {
    // The expected sentence adds its own full stop after the address, so the constant's last
    // character, a slash, is cut off first.
    const std::string portal(kAccountPortalURL.substr(0, kAccountPortalURL.size() - 1));
    const std::pair<int, std::string> cases[] = {
        {9600, "Missing required argument"},
        {9601, "Login required"},
        {9602, "Invalid argument"},
        {9608, "Empty response from Dovecrest service"},
        {9615, "OrgCountry not found"},
        {9617, "The URL has been moved. Please call ZOLServiceConfigSrv to find the new URL."},
        {9621,
         "The token has expired. You need to generate a new token online using your "
         "organization's account at " +
             portal + "."},
        {9622, "Invalid authentication token"},
        {9628, "License not elegible for device assignment."},
        {9630,
         "Too many recent identical calls were made to assign a license that failed due to "
         "license being already assigned to the user or device"},
        {9631,
         "Too many recent identical calls were made to assign a license that failed due to no "
         "license being being available."},
        {9635, "Brask ID can't be associated with registered user."},
        {9641, "Brask ID already associated to registered user."},
    };
    // Texts are compared byte for byte, including spelling and closing full stops, so rewording a
    // catalogue message means changing it here too.
    for (const auto& [number, message] : cases) EXPECT_EQ(zolErrorMessage(number), message);
    // 9599 and 9642 lie just outside the two ends of the catalogue; an unknown number gives an
    // empty message, not a failure.
    EXPECT_EQ(zolErrorMessage(9599), "");
    EXPECT_EQ(zolErrorMessage(9642), "");
}

TEST(ErrorCatalogue, PortalAddressInTokenExpiredMessageHasNoTrailingSlash) {
    const std::string& message = zolErrorMessage(9621);
    ASSERT_TRUE(kAccountPortalURL.ends_with('/'));
    EXPECT_TRUE(message.ends_with(
        std::string(kAccountPortalURL.substr(0, kAccountPortalURL.size() - 1)) + "."));
    EXPECT_FALSE(message.ends_with("/."));
}

TEST(ErrorCatalogue, AllErrorsListsEveryEntryWithTwoMembers) {
    json::Array all = getAllErrors();
    ASSERT_EQ(all.size(), 42u);
    std::set<int> numbers;
    for (const json::Value& item : all) {
        // The full member list is compared, so a catalogue listing has no status member, unlike
        // the error records written for replies.
        EXPECT_EQ(keysOf(item), (std::vector<std::string>{"errorMessage", "errorNumber"}));
        int number = static_cast<int>(item.as_object().find("errorNumber")->as_number());
        numbers.insert(number);
        EXPECT_EQ(item.as_object().find("errorMessage")->as_string(), zolErrorMessage(number));
    }
    // The array's size alone would accept one number listed twice while another is absent; 42
    // distinct numbers rule that out.
    EXPECT_EQ(numbers.size(), 42u);
}

// Status is written even when it is 0, while an empty message and a number of 0 are left out. A
// default Error therefore becomes {"status":0}, and one with only a status of 503 becomes
// {"status":503}.
TEST(ErrorRecord, WritesStatusAlwaysAndLeavesOutEmptyMembers) {
    const std::string login = R"({"status":-1,"errorMessage":"Login required","errorNumber":9601})";
    EXPECT_EQ(json::Write(ErrorReply(9601)), login);
    EXPECT_EQ(json::Write(ErrorResponse(9601, "Login required").toJson()), login);
    // The capital R differs from the catalogue's "Login required", which shows that a message
    // passed in takes the place of the one looked up by number.
    EXPECT_EQ(json::Write(ErrorReply(9601, "Login Required")),
              R"({"status":-1,"errorMessage":"Login Required","errorNumber":9601})");
    EXPECT_EQ(json::Write(Error{}.toJson()), R"({"status":0})");
    EXPECT_EQ(json::Write(ErrorResponseWithStatus(0, "", 503).toJson()), R"({"status":503})");
    EXPECT_EQ(ErrorReply(9601).as_object().find("errorNumber")->as_number(), 9601);

    // The OneSpace layout puts each member on its own line, indented by one space, with a space
    // after the colon; the order of members is the same as in the compact form.
    EXPECT_EQ(json::Write(ErrorReply(9601), json::Layout::OneSpace),
              "{\n \"status\": -1,\n \"errorMessage\": \"Login required\",\n"
              " \"errorNumber\": 9601\n}");
}

// An API reply record opening with the error members.
struct UserReply : Error {
    std::string TokenExpDate;
    // This member hides the one in Error, so the base's fields have to be joined in explicitly or
    // the error members would not be written. They come first in the tuple and so first in the
    // JSON.
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &UserReply::TokenExpDate, json::kOmitEmpty)));
};

TEST(ErrorRecord, OpensRecordsThatExtendIt) {
    UserReply reply;
    reply.TokenExpDate = "2030-01-02T03:04:05Z";
    EXPECT_EQ(json::Write(json::ToValue(reply)),
              R"({"status":0,"tokenExpDate":"2030-01-02T03:04:05Z"})");
    // Only the Error part is overwritten. TokenExpDate keeps its value, and the expected text
    // shows it after the error members.
    static_cast<Error&>(reply) = ErrorResponse(9622, zolErrorMessage(9622));
    EXPECT_EQ(json::Write(json::ToValue(reply)),
              R"({"status":-1,"errorMessage":"Invalid authentication token",)"
              R"("errorNumber":9622,"tokenExpDate":"2030-01-02T03:04:05Z"})");
}

TEST(ResponseTable, HoldsTheCommonKeysAndTheRoutesOwn) {
    constexpr std::string_view kOwn[] = {NOTHING_TO_CHANGE, INVALID_ARGUMENT};
    const ValidResponses table = ResponseTable(kOwn);
    EXPECT_EQ(table.size(), std::size(kCommonResponseKeys) + 3);
    for (std::string_view key : kCommonResponseKeys) EXPECT_TRUE(table.contains(key)) << key;
    EXPECT_EQ(json::Write(table.find(EXPECTED_RESPONSE)->toJson()), R"({"status":0})");
    EXPECT_EQ(*table.find(NOTHING_TO_CHANGE), entry(9602, "Nothing to change"));
    EXPECT_FALSE(table.contains(LICENSE_ALREADY_ASSIGNED));
}

TEST(ValidResponse, LicenseAndUsersAreLeftOutWhenEmpty) {
    constexpr std::string_view kOwn[] = {LICENSE_ALREADY_ASSIGNED};
    Valid_response entry = *ResponseTable(kOwn).find(LICENSE_ALREADY_ASSIGNED);
    EXPECT_EQ(keysOf(entry.toJson()),
              (std::vector<std::string>{"status", "errorMessage", "errorNumber"}));

    entry.RegUsersAlreadyAssigned = json::Array{};
    EXPECT_EQ(keysOf(entry.toJson()).size(), 3u);

    json::Object license;
    license.push_back("licenseId", 17);
    entry.LicenseAlreadyAssigned = license;
    json::Object user;
    user.push_back("userId", 5);
    entry.RegUsersAlreadyAssigned = json::Array{user};
    json::Value v = entry.toJson();
    EXPECT_EQ(keysOf(v),
              (std::vector<std::string>{"status", "errorMessage", "errorNumber",
                                        "licenseAlreadyAssigned", "regUserAlreadyAssigned"}));
    EXPECT_EQ(*v.as_object().find("licenseAlreadyAssigned"), json::Value(license));
}

}  // namespace
}  // namespace kelvox::sim
