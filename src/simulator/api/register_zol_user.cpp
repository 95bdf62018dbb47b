#include "simulator/api/register_zol_user.h"

#include "simulator/api/user_api.h"
#include "simulator/common/base64.h"
#include "simulator/common/random.h"

namespace kelvox::sim {
namespace {

// Makes and stores a user for the request.
std::expected<User, Refusal> addNewUser(Database& db, Random& random,
                                        const Register_User_Request& req, const std::string& host) {
    auto user = createUserRecord(random, host);
    if (!user) return Unavailable(user.error(), "Error adding data");
    user->ClientUserIdStr = req.ClientUserIdStr;
    user->Email = req.Email;
    user->ManagedBraskIdStr = req.ManagedBraskIdStr;
    std::vector<User> added{std::move(*user)};
    if (auto stored = db.Users().AddUser(added); !stored)
        return Unavailable(stored.error(), "Error adding data");
    return std::move(added.front());
}

// Writes a changed user back; the stored record.
std::expected<User, Refusal> storeUser(Database& db, User user, std::string_view failure_text) {
    std::vector<User> changed{std::move(user)};
    if (auto stored = db.Users().UpdateUser(changed); !stored)
        return Unavailable(stored.error(), failure_text);
    return std::move(changed.front());
}

// The registration the request ends with, before a managed account is
// associated: a new user, a retired user registered again, or the user the
// identifier already has.
std::expected<User, Refusal> registration(Database& db, Random& random,
                                          const Register_User_Request& req,
                                          const std::string& host) {
    auto found = db.Users().GetUserWithClientIdStr(req.ClientUserIdStr);
    if (!found) return Unavailable(found.error(), "Error reading data");
    if (!*found) return addNewUser(db, random, req, host);
    User user = std::move(**found);
    if (user.Status == kUserRetired) {
        if (!user.OrbIdHash.empty()) return addNewUser(db, random, req, host);
        user.Status = kUserRegistered;
        user.ManagedBraskIdStr = req.ManagedBraskIdStr;
        return storeUser(db, std::move(user), "Error updating data");
    }
    if (user.Status == kUserRegistered || user.Status == kUserAssociated) return user;
    return Unavailable("user " + std::to_string(user.UserId) + " has status " + user.Status,
                       "User in a bad state");
}

}  // namespace

std::expected<User, std::string> createUserRecord(Random& random, const std::string& host) {
    auto code = random.GenerateUUID(9);
    if (!code) return std::unexpected(code.error());
    User user;
    user.UserId = random.RandomNumber();
    user.Status = kUserRegistered;
    user.InviteCode = *code;
    user.InviteURL = "http://" + host + "/" + *code;
    return user;
}

ApiResult handleRegisterZOLUser(ServerContext& server, const http::Request& request) {
    return RunOperation<Register_User_Request, Register_User_Response>(
        server, request,
        [&](const Register_User_Request& req, Register_User_Response& resp) -> Outcome {
            if (req.ClientUserIdStr.empty()) return Refuse(CLIENTUSERIDSTR_REQUIRED);

            Database& db = server.Store();
            auto lock = db.AccountLock();
            auto user = registration(db, server.GetRandom(), req, request.host);
            if (!user) return std::unexpected(std::move(user.error()));
            if (user->Status != kUserAssociated && !req.ManagedBraskIdStr.empty()) {
                user->Status = kUserAssociated;
                user->ManagedBraskIdStr = req.ManagedBraskIdStr;
                user->OrbIdHash = Base64Encode(req.ManagedBraskIdStr);
                user = storeUser(db, std::move(*user), "Error updating data");
                if (!user) return std::unexpected(std::move(user.error()));
            }
            lock.unlock();

            std::vector<User> users{std::move(*user)};
            resp.user = std::move(SanitizeUsers(users).front());
            return {};
        });
}

constinit const Endpoint kRegisterZOLUser =
    MakeEndpoint<Register_User_Request, Register_User_Response>(
        "/registerZOLUserSrv", &handleRegisterZOLUser,
        {CLIENTUSERIDSTR_REQUIRED, BRASKID_CANT_BE_ASSOCIATED},
        {"Registers a user of the organisation.",
         "The new user is \"Registered\" and gets an invitation address and code; "
         "\"clientUserIdStr\" is required and must not name a user already registered.",
         R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1", "email": "pupil-1@example.org"})"});

}  // namespace kelvox::sim
