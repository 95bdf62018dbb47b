#include "simulator/api/retire_zol_user.h"

#include "simulator/api/user_api.h"

namespace kelvox::sim {
namespace {

// Frees every revocable license of the list in place; the licenses changed.
std::vector<License> releaseRevocable(std::vector<License>& licenses) {
    std::vector<License> released;
    for (License& license : licenses) {
        // An irrevocable license stays untouched and out of the result: given 11 revocable and 12
        // irrevocable, only 11 is returned.
        if (license.IsIrrevocable) continue;
        license.UserId = 0;
        license.ClientUserIdStr.clear();
        license.OrbIdHash.clear();
        // Copied after the clearing, so the returned record is the freed one to store.
        released.push_back(license);
    }
    return released;
}

std::vector<std::int64_t> licenseIds(const std::vector<License>& licenses) {
    std::vector<std::int64_t> ids;
    for (const License& license : licenses) ids.push_back(license.LicenseId);
    return ids;
}

}  // namespace

ApiResult handleRetireZOLUser(ServerContext& server, const http::Request& request) {
    return RunOperation<Retire_User_Request, Retire_User_Response>(
        server, request,
        [&](const Retire_User_Request& req, Retire_User_Response& resp) -> Outcome {
            Database& db = server.Store();
            auto lock = db.AccountLock();
            auto found =
                identifiedUser(db, req.UserId, req.ClientUserIdStr, kRegisteredUserNotFound);
            if (!found) return std::unexpected(std::move(found.error()));
            if (found->Status == kUserRetired) return Refuse(kUserAlreadyRetired);

            std::vector<User> users{std::move(*found)};
            users.front().Status = kUserRetired;
            if (auto stored = db.Users().UpdateUser(users); !stored)
                return Unavailable(stored.error(), "Error updating data");

            auto licenses = db.Licenses().Find({.user_id = (users.front()).UserId});
            if (!licenses) return Unavailable(licenses.error(), "Error fetching license data");
            std::vector<License> released = releaseRevocable(*licenses);
            if (!released.empty()) {
                if (auto stored = db.Licenses().UpdateZOLLicenses(released); !stored)
                    return Unavailable(stored.error(), "Error updating licenses");
                if (auto stored =
                        db.Users().RemoveLicensesFromUser(users.front(), licenseIds(released));
                    !stored)
                    return Unavailable(stored.error(), "Error updating data");
            }
            lock.unlock();

            resp.user = std::move(SanitizeUsers(users).front());
            return {};
        });
}

namespace {

// Its records' members that the schemas describe further.
void NoteMembers(json::SchemaSet& schemas) {
    schemas.Add(IntegerOrTextNote("Retire_User_Request", "userId"));
}

}  // namespace

constinit const Endpoint kRetireZOLUser = MakeEndpoint<Retire_User_Request, Retire_User_Response>(
    "/retireZOLUserSrv", &handleRetireZOLUser,
    {USERID_OR_CLIENTUSERIDSTR_REQUIRED, INVALID_ARGUMENT, RESULT_NOT_FOUND,
     REGISTERED_USER_NOT_FOUND, ADMIN_USER_NOT_FOUND, FAIL_CREATING_SF_JOB_FOR_UNCLAIM,
     USER_ALREADY_RETIRED},
    {"Retires a user.",
     "The user (by \"userId\" or \"clientUserIdStr\") becomes \"Retired\" and its licenses "
     "are taken back.",
     R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1"})"},
    &NoteMembers);

}  // namespace kelvox::sim
