// Request and response records of the three endpoints that give licenses to
// users and devices and take them back (associate, disassociate, bulk
// management by adamId), and the small steps they share: the pricing
// parameter in force, giving a license to a user, and clearing records for
// a reply.
//
// Used by associate_zol_license, disassociate_zol_license and
// manage_zol_licenses_by_adamid. Records are plain values; the functions
// keep no state and are safe on any request thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.h"
#include "json/value.h"
#include "simulator/common/errors.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// ---- Requests -------------------------------------------------------------

// Identifiers arrive as JSON numbers or texts holding integers; a value is
// present when its key holds anything but null.
struct Associate_License_Request {
    std::optional<std::string> SToken;
    json::Value UserId;
    std::string ClientUserIdStr;
    std::string Serial;
    json::Value AdamId;
    json::Value LicenseId;
    std::string PricingParam;

    using R = Associate_License_Request;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("stoken", &R::SToken),
        json::Field("userId", &R::UserId, json::kOmitEmpty),
        json::Field("clientUserIdStr", &R::ClientUserIdStr, json::kOmitEmpty),
        json::Field("serialNumber", &R::Serial, json::kOmitEmpty),
        json::Field("adamId", &R::AdamId, json::kOmitEmpty),
        json::Field("licenseId", &R::LicenseId, json::kOmitEmpty),
        json::Field("pricingParam", &R::PricingParam, json::kOmitEmpty));
};

struct Disassociate_License_Request {
    std::optional<std::string> SToken;
    json::Value LicenseId;
    std::string Serial;

    using R = Disassociate_License_Request;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("stoken", &R::SToken),
                        json::Field("licenseId", &R::LicenseId, json::kOmitEmpty),
                        json::Field("serialNumber", &R::Serial, json::kOmitEmpty));
};

// A list is present when its key holds an array, an empty one included.
struct Manage_Licenses_Request {
    std::string AdamIdStr;
    std::string PricingParam;
    std::optional<std::string> SToken;
    bool NotifyDisassociation = false;  // accepted, without effect
    std::optional<std::vector<std::string>> AssociateClientUserIdStrs;
    std::optional<std::vector<std::string>> AssociateSerialNumbers;
    std::optional<std::vector<std::string>> DisassociateClientUserIdStrs;
    std::optional<std::vector<std::string>> DisassociateSerialNumbers;
    std::optional<std::vector<std::string>> DisassociateLicenseIdStrs;

    using R = Manage_Licenses_Request;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("adamIdStr", &R::AdamIdStr, json::kOmitEmpty),
        json::Field("pricingParam", &R::PricingParam, json::kOmitEmpty),
        json::Field("sToken", &R::SToken),
        json::Field("NotifyDisassociation", &R::NotifyDisassociation, json::kOmitEmpty),
        json::Field("associateClientUserIdStrs", &R::AssociateClientUserIdStrs),
        json::Field("associateSerialNumbers", &R::AssociateSerialNumbers),
        json::Field("disassociateClientUserIdStrs", &R::DisassociateClientUserIdStrs),
        json::Field("disassociateSerialNumbers", &R::DisassociateSerialNumbers),
        json::Field("disassociateLicenseIdStrs", &R::DisassociateLicenseIdStrs));
};

// ---- Responses ------------------------------------------------------------

struct Associate_License_Response : Error {
    std::string TokenExpDate;
    std::optional<License> license;
    std::optional<License> LicenseAlreadyAssigned;
    std::optional<User> RegUsersAlreadyAssigned;  // never set
    std::optional<User> user;

    using R = Associate_License_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty),
                        json::Field("license", &R::license),
                        json::Field("licenseAlreadyAssigned", &R::LicenseAlreadyAssigned),
                        json::Field("regUsersAlreadyAssigned", &R::RegUsersAlreadyAssigned),
                        json::Field("user", &R::user)));
};

struct Disassociate_License_Response : Error {
    std::string TokenExpDate;
    std::optional<License> license;
    std::optional<User> user;

    using R = Disassociate_License_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty),
                        json::Field("license", &R::license), json::Field("user", &R::user)));
};

// One result entry of the bulk operation: why the element failed, and the
// element itself (or, on a successful association, the license given).
struct license_response {
    std::string ErrorMessage;
    int ErrorCode = 0;
    std::string ClientUserIdStr;
    std::string LicenseIdStr;
    std::string SerialNumber;

    bool operator==(const license_response&) const = default;
    using R = license_response;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("errorMessage", &R::ErrorMessage, json::kOmitEmpty),
                        json::Field("errorNumber", &R::ErrorCode, json::kOmitEmpty),
                        json::Field("clientUserIdStr", &R::ClientUserIdStr, json::kOmitEmpty),
                        json::Field("licenseIdStr", &R::LicenseIdStr, json::kOmitEmpty),
                        json::Field("serialNumber", &R::SerialNumber, json::kOmitEmpty));
};

struct Manage_Licenses_Response : Error {
    std::string AdamIdStr;
    std::string PricingParam;
    std::int64_t ProductTypeId = 0;
    std::string ProductTypeName;
    bool IsIrrevocable = false;
    std::vector<license_response> Associations;
    std::vector<license_response> Disassociations;
    std::string TokenExpDate;

    using R = Manage_Licenses_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("adamIdStr", &R::AdamIdStr, json::kOmitEmpty),
                        json::Field("pricingParam", &R::PricingParam, json::kOmitEmpty),
                        json::Field("productTypeId", &R::ProductTypeId, json::kOmitEmpty),
                        json::Field("productTypeName", &R::ProductTypeName, json::kOmitEmpty),
                        json::Field("isIrrevocable", &R::IsIrrevocable, json::kOmitEmpty),
                        json::Field("associations", &R::Associations, json::kOmitEmpty),
                        json::Field("disassociations", &R::Disassociations, json::kOmitEmpty),
                        json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty)));
};

// ---- Shared steps -----------------------------------------------------------

// "STDQ" or "PLUS" when the text is exactly one of them, otherwise "STDQ".
std::string pricingParamOrStandard(const std::string& pricingParam);

// The license now belongs to the user: its userId, clientUserIdStr and
// orbIdHash become the user's.
void giveToUser(License& license, const User& user);
// The license no longer names a user (its serial number stays).
void takeFromUser(License& license);

// Copies cleared for a reply (SanitizeLicenses, SanitizeUsers).
License sanitized(License license);
User sanitized(User user);

}  // namespace kelvox::sim
