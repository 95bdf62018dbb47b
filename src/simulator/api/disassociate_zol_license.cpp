#include "simulator/api/disassociate_zol_license.h"

#include "simulator/api/license_api.h"
#include "simulator/common/request_values.h"

namespace kelvox::sim {
namespace {

using Req = Disassociate_License_Request;
using Resp = Disassociate_License_Response;

constexpr std::string_view kUpdating = "Error updating license";

std::expected<License, Refusal> heldLicense(Database& db, const json::Value& licenseId) {
    if (licenseId.is_null()) return Refuse(MISSING_LICENSEID_ARGUMENT);
    auto id = GetIntValue(licenseId);
    if (!id) return Refuse(kInvalidArgument);
    auto found = db.Licenses().GetZOLLicenseWithId(*id);
    if (!found) return Unavailable(found.error(), "Error reading data");
    if (!*found) return Refuse(kLicenseNotFound);
    License& license = **found;
    if (license.UserId == 0 && license.SerialNumber.empty()) return Refuse(kLicenseNotAssociated);
    if (license.IsIrrevocable) return Refuse(kLicenseIsIrrevocable);
    return std::move(license);
}

// The license leaves its user's list (the user is stored first) and loses
// the user's keys; it passes to the request's device, if one is named.
Outcome takeFromItsUser(Database& db, const Req& req, License& license, Resp& resp) {
    auto found = db.Users().GetUserWithId(license.UserId);
    if (!found) return Unavailable(found.error(), "Error finding user");
    if (!*found) return Refuse(kRegisteredUserNotFound);
    User& user = **found;
    if (auto stored = db.Users().RemoveLicensesFromUser(user, {license.LicenseId}); !stored)
        return Unavailable(stored.error(), kUpdating);
    takeFromUser(license);
    if (req.Serial.empty())
        resp.user = sanitized(std::move(user));
    else
        license.SerialNumber = req.Serial;
    return {};
}

}  // namespace

ApiResult handleDisassociateZOLLicense(ServerContext& server, const http::Request& request) {
    return RunOperation<Req, Resp>(server, request, [&](const Req& req, Resp& resp) -> Outcome {
        Database& db = server.Store();
        auto lock = db.AccountLock();
        auto license = heldLicense(db, req.LicenseId);
        if (!license) return std::unexpected(std::move(license.error()));

        std::vector<License> licenses{std::move(*license)};
        if (licenses.front().UserId != 0) {
            if (auto taken = takeFromItsUser(db, req, licenses.front(), resp); !taken) return taken;
        } else {
            licenses.front().SerialNumber.clear();
        }
        if (auto stored = db.Licenses().UpdateZOLLicenses(licenses); !stored)
            return Unavailable(stored.error(), kUpdating);
        resp.license = sanitized(std::move(licenses.front()));
        return {};
    });
}

namespace {

// Its records' members that the schemas describe further.
void NoteMembers(json::SchemaSet& schemas) {
    schemas.Add(IntegerOrTextNote("Disassociate_License_Request", "licenseId"));
}

}  // namespace

constinit const Endpoint kDisassociateZOLLicense =
    MakeEndpoint<Disassociate_License_Request, Disassociate_License_Response>(
        "/disassociateZOLLicenseSrv", &handleDisassociateZOLLicense,
        {MISSING_LICENSEID_ARGUMENT, INVALID_ARGUMENT, RESULT_NOT_FOUND, LICENSE_IS_IRREVOCABLE,
         REGISTERED_USER_NOT_FOUND, LICENSE_NOT_FOUND, ADMIN_USER_NOT_FOUND,
         FAIL_CREATING_SF_JOB_FOR_UNCLAIM, LICENSE_NOT_ASSOCIATED},
        {"Takes a license back from a user or a device.",
         "\"licenseId\" is required; an irrevocable license cannot be taken back (9607).",
         R"({"stoken": "@TOKEN", "licenseId": 1})"},
        &NoteMembers);

}  // namespace kelvox::sim
