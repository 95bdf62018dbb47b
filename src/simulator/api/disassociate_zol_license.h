// "/disassociateZOLLicenseSrv": takes one license, named by its licenseId,
// back from its holder. A license held by a user leaves the user's license
// list and becomes free, or passes straight to the device the request names
// by serial number; a license held only by a device becomes free.
// Irrevocable licenses are never taken back.
//
// Registered through the request pipeline; runs on any request thread. The
// reads and writes happen under the store's account lock.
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

// "licenseId" arrives as a JSON number or a text holding an integer; it is
// present when its key holds anything but null.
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

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kDisassociateZOLLicense;
ApiResult handleDisassociateZOLLicense(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
