// "/getZOLUserSrv": one user, found by user number ("userId", at least 1) or
// else by the client's identifier ("clientUserIdStr"), with every license
// assigned to it. Unlike the other user endpoints the answer keeps the
// user's "managedBraskIDStr" and the licenses as stored.
//
// Registered through the request pipeline; runs on any request thread and
// only reads the store.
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

// "userId" arrives as a JSON number or a text holding an integer.
struct Get_ZOL_User_Request {
    std::optional<std::string> SToken;
    std::string ClientUserIdStr;
    json::Value UserId;
    std::string OrbIdHash;  // accepted, not used

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Get_ZOL_User_Request::SToken),
        json::Field("clientUserIdStr", &Get_ZOL_User_Request::ClientUserIdStr, json::kOmitEmpty),
        json::Field("userId", &Get_ZOL_User_Request::UserId, json::kOmitEmpty),
        json::Field("orbIdHash", &Get_ZOL_User_Request::OrbIdHash, json::kOmitEmpty));
};

using Get_ZOL_User_Response = User_Response;

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kGetZOLUser;
ApiResult handleGetZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
