/*
 * Registers a client identifier, reusing its user where possible. Under the account lock the
 * handler looks the identifier up and then adds a new user, revives a retired one or takes the
 * active one as it is. These paths meet in a last step that associates the user when the request
 * brings a managed id. A new user with a managed id is therefore written twice, by AddUser as
 * "Registered" and by UpdateUser as "Associated".
 */
#include "simulator/register_zol_user.h"

#include "simulator/user_api.h"
#include "simulator/utilities.h"

namespace kelvox::sim {
namespace {

constexpr std::string_view kRegistered = "Registered";
constexpr std::string_view kAssociated = "Associated";
constexpr std::string_view kRetired = "Retired";

// Makes and stores a user for the request; the error text names the 503 answer.
std::expected<User, std::pair<std::string, std::string>> addNewUser(
    Database& db, const Register_User_Request& req, const std::string& host) {
    auto user = createUserRecord(host);
    // The pair holds the cause first and the reply text second, in the order serviceUnavailable
    // takes them.
    if (!user) return std::unexpected(std::pair{user.error(), std::string("Error adding data")});
    user->ClientUserIdStr = req.ClientUserIdStr;
    user->Email = req.Email;
    user->ManagedBraskIdStr = req.ManagedBraskIdStr;
    std::vector<User> added{std::move(*user)};
    if (auto stored = db.AddUser(added); !stored)
        return std::unexpected(std::pair{stored.error(), std::string("Error adding data")});
    return std::move(added.front());
}

}  // namespace

// Nothing is stored here, and the client identifier, email and managed id stay unset until the
// caller fills them in.
std::expected<User, std::string> createUserRecord(const std::string& host) {
    auto code = GenerateUUID(9);
    if (!code) return std::unexpected(code.error());
    User user;
    user.UserId = RandomNumber();
    user.Status = kRegistered;
    user.InviteCode = *code;
    user.InviteURL = "http://" + host + "/" + *code;
    return user;
}

ApiResult handleRegisterZOLUser(Server& server, const http::Request& request) {
    Register_User_Request req;
    if (!decodeRequest(request, req)) return malformedRequestBody();

    Register_User_Response resp;
    if (auto refused = authenticate(server, req.SToken, resp.TokenExpDate))
        return answerError(req, resp, *refused);
    if (req.ClientUserIdStr.empty())
        return answerError(req, resp,
                           ErrorResponse(9600, "\"clientUserIdStr\" is required argument."));

    Database& db = storeOf(server);
    // Held from the lookup to the last update; otherwise two requests for the same new identifier
    // could both find no user and both add one.
    auto lock = db.AccountLock();
    auto found = db.GetUserWithClientIdStr(req.ClientUserIdStr);
    if (!found) return serviceUnavailable(req, found.error(), "Error reading data");

    User user;
    const bool retired = *found && (*found)->Status == kRetired;
    // A retired user that was once associated still has its OrbIdHash, because retiring changes
    // only the status. Such a record stays retired and a new user is added beside it, so one
    // client identifier can name several users. A retired user with an empty OrbIdHash is revived
    // below under its old UserId.
    if (!*found || (retired && !(*found)->OrbIdHash.empty())) {
        auto added = addNewUser(db, req, request.host);
        if (!added) return serviceUnavailable(req, added.error().first, added.error().second);
        user = std::move(*added);
    } else if (retired) {
        user = std::move(**found);
        // Going back to "Registered" also lets the association step below apply to the revived
        // user.
        user.Status = kRegistered;
        user.ManagedBraskIdStr = req.ManagedBraskIdStr;
        std::vector<User> changed{user};
        if (auto stored = db.UpdateUser(changed); !stored)
            return serviceUnavailable(req, stored.error(), "Error updating data");
        user = std::move(changed.front());
    } else if ((*found)->Status == kRegistered || (*found)->Status == kAssociated) {
        // Registering an active user again is no error: the stored record is the answer.
        user = std::move(**found);
    } else {
        return serviceUnavailable(req, "user " + std::to_string((*found)->UserId) +
                                           " has status " + (*found)->Status,
                                  "User in a bad state");
    }

    // An associated user skips this step, so registering again does not replace its managed id;
    // handleEditZOLUser can do that.
    if (user.Status != kAssociated && !req.ManagedBraskIdStr.empty()) {
        user.Status = kAssociated;
        user.ManagedBraskIdStr = req.ManagedBraskIdStr;
        user.OrbIdHash = Base64Encode(req.ManagedBraskIdStr);
        std::vector<User> changed{user};
        if (auto stored = db.UpdateUser(changed); !stored)
            return serviceUnavailable(req, stored.error(), "Error updating data");
        user = std::move(changed.front());
    }
    lock.unlock();

    std::vector<User> users{std::move(user)};
    resp.user = std::move(SanitizeUsers(users).front());
    return answer(req, resp);
}

}  // namespace kelvox::sim
