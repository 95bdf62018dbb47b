// "/associateZOLLicenseSrv": gives one license to a user or to a device. The
// license is named by its licenseId, or is the first free license of an
// adamId and pricing parameter; the holder is a user (by user number or
// client identifier) or, when no user is named, a device by serial number.
// A user or device holds at most one license of a product.
//
// Registered through the request pipeline; runs on any request thread. The
// reads and writes happen under the store's account lock, so two requests
// never give one license to two holders.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/api/endpoint.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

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
        json::Field("stoken", &R::SToken), json::Field("userId", &R::UserId, json::kOmitEmpty),
        json::Field("clientUserIdStr", &R::ClientUserIdStr, json::kOmitEmpty),
        json::Field("serialNumber", &R::Serial, json::kOmitEmpty),
        json::Field("adamId", &R::AdamId, json::kOmitEmpty),
        json::Field("licenseId", &R::LicenseId, json::kOmitEmpty),
        json::Field("pricingParam", &R::PricingParam, json::kOmitEmpty));
};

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

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kAssociateZOLLicense;
ApiResult handleAssociateZOLLicense(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
