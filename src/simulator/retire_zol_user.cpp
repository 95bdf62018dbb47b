/*
 * Retires a user and frees the revocable licenses assigned to it. The handler finds the user,
 * stores the new status, then reads the assigned licenses, lets releaseRevocable clear them and
 * stores the ones that changed. The account lock covers all these steps, so other holders of it do
 * not see a retired user whose licenses are still being freed.
 */
#include "simulator/retire_zol_user.h"

#include "simulator/user_api.h"
#include "simulator/utilities.h"

namespace kelvox::sim {
namespace {

// Frees every revocable license of the list in place; the licenses changed.
std::vector<License> releaseRevocable(std::vector<License>& licenses) {
    std::vector<License> released;
    for (License& license : licenses) {
        // An irrevocable license stays assigned to the retired user and is left out of the result:
        // of three licenses with one irrevocable, two are returned.
        if (license.IsIrrevocable) continue;
        license.UserId = 0;
        license.ClientUserIdStr.clear();
        license.OrbIdHash.clear();
        // The copy is made after the three user fields are cleared, since the returned list is
        // what gets stored.
        released.push_back(license);
    }
    return released;
}

}  // namespace

ApiResult handleRetireZOLUser(Server& server, const http::Request& request) {
    Retire_User_Request req;
    if (!decodeRequest(request, req)) return malformedRequestBody();

    Retire_User_Response resp;
    if (auto refused = authenticate(server, req.SToken, resp.TokenExpDate))
        return answerError(req, resp, *refused);
    auto userId = readUserIdArguments(req.UserId, req.ClientUserIdStr);
    if (!userId) return answerError(req, resp, userId.error());

    Database& db = storeOf(server);
    auto lock = db.AccountLock();
    auto found = findUserByIdOrClientId(db, *userId, req.ClientUserIdStr);
    if (!found) return serviceUnavailable(req, found.error(), "Error reading data");
    if (!*found) return answerError(req, resp, ErrorResponse(9609, zolErrorMessage(9609)));
    // A second retirement is refused here, before anything is written.
    if ((*found)->Status == "Retired")
        return answerError(req, resp, ErrorResponse(9618, zolErrorMessage(9618)));

    std::vector<User> users{std::move(**found)};
    users.front().Status = "Retired";
    // The status is stored before the licenses are read, so an error from the steps below leaves
    // the user retired.
    if (auto stored = db.UpdateUser(users); !stored)
        return serviceUnavailable(req, stored.error(), "Error updating data");

    auto licenses = db.GetAllLicensesAssignedToUser(users.front());
    if (!licenses) return serviceUnavailable(req, licenses.error(), "Error fetching license data");
    std::vector<License> released = releaseRevocable(*licenses);
    // A user without revocable licenses needs no license update.
    if (!released.empty()) {
        if (auto stored = db.UpdateZOLLicenses(released); !stored)
            return serviceUnavailable(req, stored.error(), "Error updating licenses");
    }
    lock.unlock();

    resp.user = std::move(SanitizeUsers(users).front());
    return answer(req, resp);
}

}  // namespace kelvox::sim
