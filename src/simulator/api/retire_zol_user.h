// "/retireZOLUserSrv": retires a user found by user number or client
// identifier. The user keeps its record with status "Retired" (managed
// account and "orbIdHash" included); every revocable license assigned to it
// becomes free again and leaves the user's license list; irrevocable ones
// stay assigned.
//
// Registered through the request pipeline; runs on any request thread. The
// look-up and the writes that follow happen under the store's account lock.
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

struct Retire_User_Request {
    std::optional<std::string> SToken;
    json::Value UserId;
    std::string ClientUserIdStr;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Retire_User_Request::SToken),
        json::Field("userId", &Retire_User_Request::UserId, json::kOmitEmpty),
        json::Field("clientUserIdStr", &Retire_User_Request::ClientUserIdStr, json::kOmitEmpty));
};

using Retire_User_Response = User_Response;

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kRetireZOLUser;
ApiResult handleRetireZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
