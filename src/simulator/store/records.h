// The records of the store: licenses, users, assets, their list forms,
// client configurations and the service token keys, with the conversions
// between a record and its stored document, the sort order of listings and
// the clean-up applied before records leave the simulator.
//
// One JSON form serves as stored document, as wire form in API replies and
// as form in configuration files; the hidden document number `id` is never
// part of it. Plain values and pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/binding.h"
#include "json/json.h"
#include "json/value.h"
#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

// Registration states of a user.
inline constexpr std::string_view kUserRegistered = "Registered";
inline constexpr std::string_view kUserAssociated = "Associated";
inline constexpr std::string_view kUserRetired = "Retired";
inline constexpr std::string_view kUserDeleted = "Deleted";

// Pricing params of a license.
inline constexpr std::string_view kPricingStandard = "STDQ";
inline constexpr std::string_view kPricingPlus = "PLUS";

template <typename T = void>
using Result = std::expected<T, std::string>;

// A license of an app or book. Free when UserId is 0 and SerialNumber is
// empty; assigned to a user when UserId is set, to a device when
// SerialNumber is set.
struct License {
    std::int64_t LicenseId = 0;
    std::int64_t AdamId = 0;
    std::int64_t ProductTypeId = 0;
    std::string PricingParam;
    std::string ProductTypeName;
    bool IsIrrevocable = false;
    std::string SerialNumber;
    std::int64_t UserId = 0;
    std::string ClientUserIdStr;
    std::string OrbIdHash;
    bool DeviceAssignable = false;
    std::int64_t Mod_timestamp = 0;  // seconds since 1970, written as text
    std::int64_t Mod_id = 0;         // journal document number, written as text
    std::int64_t id = 0;             // hidden document number

    bool operator==(const License&) const = default;

    // The keys before "deviceAssignable", and those after it.
    static constexpr auto kLeadingFields =
        std::make_tuple(json::Field("licenseId", &License::LicenseId, json::kOmitEmpty),
                        json::Field("adamId", &License::AdamId, json::kOmitEmpty),
                        json::Field("productTypeId", &License::ProductTypeId, json::kOmitEmpty),
                        json::Field("pricingParam", &License::PricingParam, json::kOmitEmpty),
                        json::Field("productTypeName", &License::ProductTypeName, json::kOmitEmpty),
                        json::Field("isIrrevocable", &License::IsIrrevocable),
                        json::Field("serialNumber", &License::SerialNumber, json::kOmitEmpty),
                        json::Field("userId", &License::UserId, json::kOmitEmpty),
                        json::Field("clientUserIdStr", &License::ClientUserIdStr, json::kOmitEmpty),
                        json::Field("orbIdHash", &License::OrbIdHash, json::kOmitEmpty));
    static constexpr auto kTrailingFields = std::make_tuple(
        json::Field("mod_timestamp", &License::Mod_timestamp, json::kOmitEmpty | json::kNumberText),
        json::Field("mod_id", &License::Mod_id, json::kOmitEmpty | json::kNumberText));
    static constexpr auto kJsonFields =
        std::tuple_cat(kLeadingFields,
                       std::make_tuple(json::Field("deviceAssignable", &License::DeviceAssignable)),
                       kTrailingFields);
};

// A user registered by a client. Status is "Registered", "Associated",
// "Retired" or "Deleted".
struct User {
    std::int64_t UserId = 0;
    std::string Email;
    std::string Status;
    std::string InviteURL;
    std::string InviteCode;
    std::string ClientUserIdStr;
    std::string OrbIdHash;
    std::vector<License> Licenses;
    std::string ManagedBraskIdStr;
    std::int64_t Mod_timestamp = 0;
    std::int64_t Mod_id = 0;
    std::int64_t id = 0;

    bool operator==(const User&) const = default;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("userId", &User::UserId, json::kOmitEmpty),
        json::Field("email", &User::Email, json::kOmitEmpty),
        json::Field("status", &User::Status, json::kOmitEmpty),
        json::Field("inviteUrl", &User::InviteURL, json::kOmitEmpty),
        json::Field("inviteCode", &User::InviteCode, json::kOmitEmpty),
        json::Field("clientUserIdStr", &User::ClientUserIdStr, json::kOmitEmpty),
        json::Field("orbIdHash", &User::OrbIdHash, json::kOmitEmpty),
        json::Field("licenses", &User::Licenses, json::kOmitEmpty),
        json::Field("managedBraskIDStr", &User::ManagedBraskIdStr, json::kOmitEmpty),
        json::Field("mod_timestamp", &User::Mod_timestamp, json::kOmitEmpty | json::kNumberText),
        json::Field("mod_id", &User::Mod_id, json::kOmitEmpty | json::kNumberText));
};

// One asset per adamId: the fields of a license (whose own
// "deviceAssignable" is neither written nor read), the counts, the asset's
// "deviceAssignable" and the adamId as decimal text. The license's numeric
// AdamId ("adamId") and the asset's text AdamId ("adamIdStr") are distinct.
struct Asset : License {
    std::int64_t AssignedCount = 0;
    std::int64_t AvailableCount = 0;
    std::int64_t TotalCount = 0;
    bool DeviceAssignable = false;
    std::int64_t id = 0;
    std::string AdamId;  // "adamIdStr"

    bool operator==(const Asset&) const = default;

    static constexpr auto kLicenseFields =
        std::tuple_cat(License::kLeadingFields, License::kTrailingFields);
    static constexpr auto kJsonFields =
        std::tuple_cat(kLicenseFields,
                       std::make_tuple(json::Field("assignedCount", &Asset::AssignedCount),
                                       json::Field("availableCount", &Asset::AvailableCount),
                                       json::Field("totalCount", &Asset::TotalCount),
                                       json::Field("deviceAssignable", &Asset::DeviceAssignable),
                                       json::Field("adamIdStr", &Asset::AdamId, json::kOmitEmpty)));
};

// An asset in a listing without counts: the asset's counts are neither
// written nor read; these three are written only when not 0.
struct Countless_Asset : Asset {
    std::int64_t AssignedCount = 0;
    std::int64_t AvailableCount = 0;
    std::int64_t TotalCount = 0;

    bool operator==(const Countless_Asset&) const = default;
    static constexpr auto kJsonFields = std::tuple_cat(
        Asset::kLicenseFields,
        std::make_tuple(
            json::Field("deviceAssignable", &Asset::DeviceAssignable),
            json::Field("adamIdStr", &Asset::AdamId, json::kOmitEmpty),
            json::Field("assignedCount", &Countless_Asset::AssignedCount, json::kOmitEmpty),
            json::Field("availableCount", &Countless_Asset::AvailableCount, json::kOmitEmpty),
            json::Field("totalCount", &Countless_Asset::TotalCount, json::kOmitEmpty)));
};

// List records of event-log entries, dumps and listings.
struct Licenses {
    std::vector<License> Licenses;
    std::int64_t Count = 0;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("licenses", &Licenses::Licenses, json::kOmitEmpty),
                        json::Field("count", &Licenses::Count, json::kOmitEmpty));
};

struct Users {
    std::vector<User> Users;
    std::int64_t Count = 0;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("users", &Users::Users, json::kOmitEmpty),
                        json::Field("count", &Users::Count, json::kOmitEmpty));
};

// A client configuration record; one per service token.
struct ClientConfig {
    std::string ClientContext;
    std::string Token;  // "sToken"
    bool Verbose = false;
    std::int64_t id = 0;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("clientContext", &ClientConfig::ClientContext),
                        json::Field("sToken", &ClientConfig::Token),
                        json::Field("verbose", &ClientConfig::Verbose, json::kOmitEmpty));
};

// Orders by ascending Mod_timestamp, ties by ascending id.
void SortLicenses(std::vector<License>& licenses);
void SortUsers(std::vector<User>& users);

namespace detail {
// A stored object with its numbers repaired (numbers that are object members
// lose their fractions), as its compact text would read back with every
// number kept as its decimal text.
Result<json::Value> WithRepairedNumbers(json::Value object);
}  // namespace detail

// The document form of a record: its JSON form decoded again as an untyped
// object (every number a 64-bit float, members in key order).
template <typename T>
Result<json::Value> ConvertTypeToMap(const T& record) {
    return json::RoundTrip(json::ToValue(record));
}

// Fills a record from a document read back from the store; the hidden id is
// left alone.
template <typename T>
Result<> ConvertMapToType(json::Value object, T& target) {
    auto value = detail::WithRepairedNumbers(std::move(object));
    if (!value) return std::unexpected(value.error());
    return json::FromValue(*value, target);
}
Result<> ConvertUserMapToType(const json::Value& object, User& user);
Result<> ConvertLicenseMapToType(const json::Value& object, License& license);
// Fills an event-log entry from its stored document: numbers that are object
// members lose their fractions, and the info keeps every number as its exact
// decimal text.
Result<> ConvertLogMapToType(const json::Value& document, LogEntry& entry);

// The service token's keys, stored as the one document of "stoken" and
// encoded as the token text (scripting/token.h).
struct TokenKeys {
    std::string Token;     // "token"
    std::string Exp_date;  // "expDate", RFC 3339 time text
    std::string Org_name;  // "orgName"

    bool operator==(const TokenKeys&) const = default;

    // {"token", "expDate", "orgName"}, empty keys left out.
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("token", &TokenKeys::Token, json::kOmitEmpty),
                        json::Field("expDate", &TokenKeys::Exp_date, json::kOmitEmpty),
                        json::Field("orgName", &TokenKeys::Org_name, json::kOmitEmpty));
};

// Clear the fields that never leave the simulator, in place, before records
// go into a response or a log entry: users lose their licenses,
// "managedBraskIDStr", "mod_timestamp", "mod_id" and document number;
// licenses lose "mod_timestamp", "mod_id" and document number.
std::vector<User>& SanitizeUsers(std::vector<User>& users);
std::vector<License>& SanitizeLicenses(std::vector<License>& licenses);

}  // namespace kelvox::sim
