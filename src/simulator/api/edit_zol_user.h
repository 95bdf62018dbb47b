// "/editZOLUserSrv": changes a user's e-mail address and ties it to a managed
// account ("managedBraskIDStr"), which associates it. A retired user is
// edited like any other; naming the managed account an associated user
// already has is refused (9641) and changes nothing.
//
// Registered through the request pipeline; runs on any request thread. The
// look-up and the write happen under the store's account lock.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/api/endpoint.h"
#include "simulator/api/user_api.h"

namespace kelvox::sim {

struct Edit_User_Request {
    std::optional<std::string> SToken;
    json::Value UserId;
    std::string ClientUserIdStr;
    std::string Email;
    std::string ManagedBraskIdStr;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Edit_User_Request::SToken),
        json::Field("userId", &Edit_User_Request::UserId, json::kOmitEmpty),
        json::Field("clientUserIdStr", &Edit_User_Request::ClientUserIdStr, json::kOmitEmpty),
        json::Field("email", &Edit_User_Request::Email, json::kOmitEmpty),
        json::Field("managedBraskIDStr", &Edit_User_Request::ManagedBraskIdStr, json::kOmitEmpty));
};

using Edit_User_Response = User_Response;

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kEditZOLUser;
ApiResult handleEditZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
