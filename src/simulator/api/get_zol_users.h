// "/getZOLUsersSrv": the organisation's users in pages of at most 600. A
// first call lists every user (or, with "includeRetired" 0, only registered
// and associated ones); while users remain the answer carries a batch token
// for the next page, and the last page a since-modified token with which a
// later call lists the users changed since (read from the user change
// journal, both ends of the window included). Tokens carry this process's
// id and are refused (9608) by any other simulator.
//
// Registered through the request pipeline; runs on any request thread and
// only reads the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/api/endpoint.h"
#include "simulator/api/user_api.h"

namespace kelvox::sim {

struct Get_ZOL_Users_Request {
    std::optional<std::string> SToken;
    json::Value IncludeRetired;
    std::string BatchToken;
    std::string SinceModifiedToken;
    json::Value OverrideIndex;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Get_ZOL_Users_Request::SToken),
        json::Field("includeRetired", &Get_ZOL_Users_Request::IncludeRetired, json::kOmitEmpty),
        json::Field("batchToken", &Get_ZOL_Users_Request::BatchToken, json::kOmitEmpty),
        json::Field("sinceModifiedToken", &Get_ZOL_Users_Request::SinceModifiedToken,
                    json::kOmitEmpty),
        json::Field("overrideIndex", &Get_ZOL_Users_Request::OverrideIndex, json::kOmitEmpty));
};

struct Get_ZOL_Users_Response : Error {
    std::string TokenExpDate;
    std::vector<User> Users;
    std::string BatchToken;
    std::string SinceModifiedToken;
    std::int64_t TotalCount = 0;
    std::int64_t BatchCount = 0;
    std::int64_t TotalBatchCount = 0;

    using R = Get_ZOL_Users_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty),
                        json::Field("users", &R::Users, json::kOmitEmpty),
                        json::Field("batchToken", &R::BatchToken, json::kOmitEmpty),
                        json::Field("sinceModifiedToken", &R::SinceModifiedToken, json::kOmitEmpty),
                        json::Field("totalCount", &R::TotalCount, json::kOmitEmpty),
                        json::Field("batchCount", &R::BatchCount),
                        json::Field("totalBatchCount", &R::TotalBatchCount)));
};

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kGetZOLUsers;
ApiResult handleGetZOLUsers(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
