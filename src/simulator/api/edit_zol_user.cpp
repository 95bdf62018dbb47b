#include "simulator/api/edit_zol_user.h"

#include "simulator/api/user_api.h"
#include "simulator/common/base64.h"

namespace kelvox::sim {
namespace {

// The user a client identifier names: the only one, whatever its status, or
// the first of several (in the store's order) that is not retired.
std::optional<User> pickUser(std::vector<User>& users) {
    if (users.size() == 1) return std::move(users.front());
    for (User& user : users)
        if (user.Status != kUserRetired) return std::move(user);
    // Reached with no users at all, or with several that are all retired.
    return std::nullopt;
}

Result<std::optional<User>> findUser(Database& db, std::int64_t userId,
                                     const std::string& clientUserIdStr) {
    if (userId >= 1) return db.Users().GetUserWithId(userId);
    if (clientUserIdStr.empty()) return std::optional<User>();
    auto users = db.Users().Find({.client_user_id_str = clientUserIdStr});
    if (!users) return std::unexpected(users.error());
    return pickUser(*users);
}

}  // namespace

ApiResult handleEditZOLUser(ServerContext& server, const http::Request& request) {
    return RunOperation<Edit_User_Request, Edit_User_Response>(
        server, request, [&](const Edit_User_Request& req, Edit_User_Response& resp) -> Outcome {
            Database& db = server.Store();
            auto lock = db.AccountLock();
            auto found = identifiedUser(db, req.UserId, req.ClientUserIdStr,
                                        kRegisteredUserNotFound, findUser);
            if (!found) return std::unexpected(std::move(found.error()));
            if (req.Email.empty() && req.ManagedBraskIdStr.empty())
                return Refuse(NOTHING_TO_CHANGE);

            std::vector<User> users{std::move(*found)};
            User& user = users.front();
            if (!req.Email.empty()) user.Email = req.Email;
            if (!req.ManagedBraskIdStr.empty() && req.ManagedBraskIdStr != user.ManagedBraskIdStr) {
                user.Status = kUserAssociated;
                user.OrbIdHash = Base64Encode(req.ManagedBraskIdStr);
                user.ManagedBraskIdStr = req.ManagedBraskIdStr;
            } else if (user.Status == kUserAssociated &&
                       user.ManagedBraskIdStr == req.ManagedBraskIdStr) {
                return Refuse(kBraskIdAlreadyAssociated);
            }
            if (auto stored = db.Users().UpdateUser(users); !stored)
                return Unavailable(stored.error(), "Error adding data");
            lock.unlock();

            resp.user = std::move(SanitizeUsers(users).front());
            return {};
        });
}

namespace {

// Its records' members that the schemas describe further.
void NoteMembers(json::SchemaSet& schemas) {
    schemas.Add(IntegerOrTextNote("Edit_User_Request", "userId"));
}

}  // namespace

constinit const Endpoint kEditZOLUser = MakeEndpoint<Edit_User_Request, Edit_User_Response>(
    "/editZOLUserSrv", &handleEditZOLUser,
    {USERID_OR_CLIENTUSERIDSTR_REQUIRED, INVALID_ARGUMENT, NOTHING_TO_CHANGE,
     REGISTERED_USER_NOT_FOUND, FAIL_CREATING_SF_JOB_FOR_CLAIM, FAIL_CREATING_SF_JOB_FOR_UNCLAIM,
     BRASKID_CANT_BE_ASSOCIATED, NO_REGISTERED_USER_FOUND, BRASKID_ALREADY_ASSOCIATED},
    {"Changes a user's email or managed Brask ID.",
     "The user is named by \"userId\" or \"clientUserIdStr\".",
     R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1", "email": "pupil.one@example.org"})"},
    &NoteMembers);

}  // namespace kelvox::sim
