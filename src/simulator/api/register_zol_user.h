// "/registerZOLUserSrv": registers a user of the organisation under the
// client's own identifier ("clientUserIdStr"), or returns the registration
// that identifier already has. A new user gets a user number, an invite code
// (18 upper-case hexadecimal digits from the system's random source) and an
// invite URL on the Host the request was sent to; a managed account
// ("managedBraskIDStr") associates the user at once.
//
// Registered through the request pipeline; runs on any request thread. The
// look-up and the writes that follow happen under the store's account lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/api/endpoint.h"
#include "simulator/api/user_api.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

struct Register_User_Request {
    std::optional<std::string> SToken;
    std::string ClientUserIdStr;
    std::string Email;
    std::string ManagedBraskIdStr;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Register_User_Request::SToken),
        json::Field("clientUserIdStr", &Register_User_Request::ClientUserIdStr, json::kOmitEmpty),
        json::Field("email", &Register_User_Request::Email, json::kOmitEmpty),
        json::Field("managedBraskIDStr", &Register_User_Request::ManagedBraskIdStr,
                    json::kOmitEmpty));
};

using Register_User_Response = User_Response;

// A new user: random user number, status "Registered", invite code, invite
// URL "http://" + host + "/" + code; everything else empty. The error of the
// random source when no invite code could be made.
std::expected<User, std::string> createUserRecord(Random& random, const std::string& host);

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kRegisterZOLUser;
ApiResult handleRegisterZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
