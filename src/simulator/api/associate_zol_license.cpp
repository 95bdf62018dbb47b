#include "simulator/api/associate_zol_license.h"

#include "simulator/api/license_api.h"
#include "simulator/api/user_api.h"
#include "simulator/common/request_values.h"

namespace kelvox::sim {
namespace {

using Req = Associate_License_Request;
using Resp = Associate_License_Response;

constexpr std::string_view kReadingLicenses = "Error reading license data";
constexpr std::string_view kUpdating = "Error updating data";

// The association's numbers as read from the request: adamId and pricing
// parameter (0 and empty without an adamId), licenseId and userId (0 when
// absent).
struct Arguments {
    std::int64_t adamId = 0;
    std::string pricingParam;
    // Zero makes chosenLicense search by adamId and pricing parameter instead.
    std::int64_t licenseId = 0;
    std::int64_t userId = 0;
};

Error holderRequired() {
    return *kAssociateZOLLicense.Responses().find(USERID_OR_CLIENTUSERIDSTR_REQUIRED);
}

std::expected<Arguments, Error> readArguments(const Req& req) {
    // Presence is tested on the raw fields, because after conversion an absent number and a 0 look
    // the same.
    if (req.LicenseId.is_null() && req.AdamId.is_null())
        return std::unexpected(KeyedError(LICENSEID_OR_ADAMID_REQUIRED));
    if (req.UserId.is_null() && req.ClientUserIdStr.empty() && req.Serial.empty())
        return std::unexpected(holderRequired());
    Arguments args;
    if (!req.AdamId.is_null()) {
        auto adamId = GetIntValue(req.AdamId);
        if (!adamId) return std::unexpected(CatalogueError(kInvalidArgument));
        args.adamId = *adamId;
        args.pricingParam = pricingParamOrStandard(req.PricingParam);
    }
    // Converted even when null: a request naming only an adamId relies on null becoming 0 here
    // rather than failing.
    auto licenseId = GetIntValue(req.LicenseId);
    if (!licenseId) return std::unexpected(CatalogueError(kInvalidArgument));
    auto userId = GetIntValue(req.UserId);
    if (!userId) return std::unexpected(CatalogueError(kInvalidArgument));
    args.licenseId = *licenseId;
    args.userId = *userId;
    return args;
}

// The license asked for by its id, or the first free one of the adamId and
// pricing parameter in the store's order.
std::expected<License, Refusal> chosenLicense(Database& db, const Arguments& args) {
    if (args.licenseId != 0) {
        auto found = db.Licenses().GetZOLLicenseWithId(args.licenseId);
        if (!found) return Unavailable(found.error(), kReadingLicenses);
        if (!*found) return Refuse(kLicenseNotFound);
        return std::move(**found);
    }
    auto found = db.Licenses().FirstFree(args.adamId, args.pricingParam, 1);
    if (!found) return Unavailable(found.error(), kReadingLicenses);
    if (found->free.empty()) return Refuse(kLicenseNotFound);
    return std::move(found->free.front());
}

// The user form: the user's list gains the license as it stands, then the
// license gains the user's keys.
Outcome associateToUser(Database& db, const Req& req, std::int64_t userId, License license,
                        Resp& resp) {
    auto found = findUserByIdOrClientId(db, userId, req.ClientUserIdStr);
    if (!found) return Unavailable(found.error(), "Error reading user data");
    if (!*found) return Refuse(kRegisteredUserNotFound);
    std::vector<User> users{std::move(**found)};
    User& user = users.front();
    if (user.Status == kUserRetired) return Refuse(kUserAlreadyRetired);
    if (user.Status == kUserDeleted) return Refuse(kUserAlreadyDeleted);
    if (license.UserId != 0 && license.UserId != user.UserId)
        return Refuse(ErrorResponse(kLicenseAssignedToOtherUser,
                                    "License already assigned to a different user"));
    auto held = db.Licenses().Find({.adam_id = license.AdamId, .user_id = (user).UserId});
    if (!held) return Unavailable(held.error(), kReadingLicenses);
    if (!held->empty()) {
        resp.LicenseAlreadyAssigned = sanitized(std::move(held->front()));
        return Refuse(kLicenseAlreadyAssigned);
    }

    user.Licenses.push_back(license);
    if (auto stored = db.Users().UpdateUser(users); !stored)
        return Unavailable(stored.error(), kUpdating);
    std::vector<License> licenses{std::move(license)};
    giveToUser(licenses.front(), user);
    if (auto stored = db.Licenses().UpdateZOLLicenses(licenses); !stored)
        return Unavailable(stored.error(), kUpdating);
    resp.user = sanitized(std::move(user));
    resp.license = sanitized(std::move(licenses.front()));
    return {};
}

// The device form: a license held by nobody, or already by this device
// alone, goes to a device that holds none of the product.
Outcome associateToDevice(Database& db, const std::string& serial, License license, Resp& resp) {
    if (!license.SerialNumber.empty() && license.SerialNumber != serial)
        return Refuse(kLicenseAlreadyAssigned);
    if (license.UserId != 0) return Refuse(kLicenseAlreadyAssigned);
    auto held = db.Licenses().Find({.adam_id = license.AdamId, .serial_number = serial});
    if (!held) return Unavailable(held.error(), kReadingLicenses);
    if (!held->empty()) return Refuse(kLicenseAlreadyAssigned);

    std::vector<License> licenses{std::move(license)};
    licenses.front().SerialNumber = serial;
    if (auto stored = db.Licenses().UpdateZOLLicenses(licenses); !stored)
        return Unavailable(stored.error(), kUpdating);
    resp.license = sanitized(std::move(licenses.front()));
    return {};
}

}  // namespace

ApiResult handleAssociateZOLLicense(ServerContext& server, const http::Request& request) {
    return RunOperation<Req, Resp>(server, request, [&](const Req& req, Resp& resp) -> Outcome {
        auto args = readArguments(req);
        if (!args) return Refuse(std::move(args.error()));

        Database& db = server.Store();
        auto lock = db.AccountLock();
        auto license = chosenLicense(db, *args);
        if (!license) return std::unexpected(std::move(license.error()));
        if (!req.UserId.is_null() || !req.ClientUserIdStr.empty())
            return associateToUser(db, req, args->userId, std::move(*license), resp);
        return associateToDevice(db, req.Serial, std::move(*license), resp);
    });
}

namespace {

// Its records' members that the schemas describe further.
void NoteMembers(json::SchemaSet& schemas) {
    schemas.Add(IntegerOrTextNote("Associate_License_Request", "userId"));
    schemas.Add(IntegerOrTextNote("Associate_License_Request", "adamId"));
    schemas.Add(IntegerOrTextNote("Associate_License_Request", "licenseId"));
}

}  // namespace

constinit const Endpoint kAssociateZOLLicense =
    MakeEndpoint<Associate_License_Request, Associate_License_Response>(
        "/associateZOLLicenseSrv", &handleAssociateZOLLicense,
        {LICENSEID_OR_ADAMID_REQUIRED, USERID_OR_CLIENTUSERIDSTR_REQUIRED, INVALID_ARGUMENT,
         RESULT_NOT_FOUND, ACCOUNT_STOREFRONT_MISMATCH, REGISTERED_USER_NOT_FOUND,
         LICENSE_NOT_FOUND, ADMIN_USER_NOT_FOUND, FAIL_CREATING_SF_JOB_FOR_CLAIM,
         LICENSE_ALREADY_ASSIGNED, USER_ALREADY_RETIRED, USER_ALREADY_DELETED, LICENSE_REFUNDED,
         LICENSE_ALREADY_ASSIGNED_TO_A_DIFFERENT_USER},
        {"Gives a license to a user or a device.",
         "A free license of \"adamId\" (or the license \"licenseId\") goes to the user "
         "(\"userId\" or \"clientUserIdStr\") or to the device \"serialNumber\".",
         R"({"stoken": "@TOKEN", "adamId": 1180462513, "clientUserIdStr": "pupil-1"})"},
        &NoteMembers,
        {USERID_OR_CLIENTUSERIDSTR_REQUIRED,
         "\"userId\" or \"clientUserIdStr\" or \"serialNumber\"is required argument."});

}  // namespace kelvox::sim
