/*
 * Changes the email, the managed id or both of one stored user and answers with the changed
 * record. The handler decodes the request, authenticates it and checks the id arguments before it
 * takes the account lock; findUser and pickUser then choose the record. The lock is held from that
 * lookup until UpdateUser, so no other holder of it can change the user in between.
 */
#include "simulator/edit_zol_user.h"

#include "simulator/user_api.h"
#include "simulator/utilities.h"

namespace kelvox::sim {
namespace {

// The user a client identifier names: the only one, whatever its status, or
// the first of several (in the store's order) that is not retired.
std::optional<User> pickUser(std::vector<User>& users) {
    if (users.size() == 1) return std::move(users.front());
    for (User& user : users)
        if (user.Status != "Retired") return std::move(user);
    // Several matches that are all retired count as no user, which the handler answers with 9609.
    return std::nullopt;
}

Result<std::optional<User>> findUser(Database& db, std::int64_t userId,
                                     const std::string& clientUserIdStr) {
    // A positive userId decides alone, and the client identifier is then not looked at.
    if (userId >= 1) return db.GetUserWithId(userId);
    if (clientUserIdStr.empty()) return std::optional<User>();
    auto users = db.GetAllUsersWithClientIdStr(clientUserIdStr);
    if (!users) return std::unexpected(users.error());
    return pickUser(*users);
}

}  // namespace

ApiResult handleEditZOLUser(Server& server, const http::Request& request) {
    Edit_User_Request req;
    if (!decodeRequest(request, req)) return malformedRequestBody();

    Edit_User_Response resp;
    if (auto refused = authenticate(server, req.SToken, resp.TokenExpDate))
        return answerError(req, resp, *refused);
    auto userId = readUserIdArguments(req.UserId, req.ClientUserIdStr);
    if (!userId) return answerError(req, resp, userId.error());

    Database& db = storeOf(server);
    auto lock = db.AccountLock();
    auto found = findUser(db, *userId, req.ClientUserIdStr);
    // Two layers are tested: a failed read of the store gives 503, while a good read with an empty
    // optional means an unknown user.
    if (!found) return serviceUnavailable(req, found.error(), "Error reading data");
    if (!*found) return answerError(req, resp, ErrorResponse(9609, zolErrorMessage(9609)));
    // This test comes after the lookup, so an unknown user gets 9609 even when the request changes
    // nothing.
    if (req.Email.empty() && req.ManagedBraskIdStr.empty())
        return answerError(req, resp, ErrorResponse(9602, "Nothing to change"));

    std::vector<User> users{std::move(**found)};
    User& user = users.front();
    if (!req.Email.empty()) user.Email = req.Email;
    if (!req.ManagedBraskIdStr.empty() && req.ManagedBraskIdStr != user.ManagedBraskIdStr) {
        user.Status = "Associated";
        // OrbIdHash follows the managed id and must change with it: "abc" is kept as "YWJj".
        user.OrbIdHash = Base64Encode(req.ManagedBraskIdStr);
        user.ManagedBraskIdStr = req.ManagedBraskIdStr;
    } else if (user.Status == "Associated" && user.ManagedBraskIdStr == req.ManagedBraskIdStr) {
        // Returning before UpdateUser leaves the store untouched, including any email set above.
        return answerError(req, resp, ErrorResponse(9641, zolErrorMessage(9641)));
    }
    if (auto stored = db.UpdateUser(users); !stored)
        return serviceUnavailable(req, stored.error(), "Error adding data");
    lock.unlock();

    resp.user = std::move(SanitizeUsers(users).front());
    return answer(req, resp);
}

}  // namespace kelvox::sim
