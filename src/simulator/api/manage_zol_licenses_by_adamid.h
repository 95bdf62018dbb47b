// "/manageZOLLicensesByAdamIdSrv": for one product (adamId and pricing
// parameter) takes licenses back from a list of devices, users or license
// ids, and gives free licenses to a list of devices or users, answering one
// result entry per list element. Releases are written before grants are
// chosen, so a license freed by a request can be given again by it. Within
// one request a holder gets at most one license of the product and every
// user record is written once per part.
//
// Registered through the request pipeline; runs on any request thread. The
// whole request runs under the store's account lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/api/endpoint.h"

namespace kelvox::sim {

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

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kManageZOLLicensesByAdamId;
ApiResult handleManageZOLLicensesByAdamId(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
