// "/getZOLAssetsSrv": the organisation's assets, one per adamId, in the
// store's order. With "includeLicenseCounts" true each asset carries its
// license counts: "totalCount" (licenses ever inserted), "assignedCount"
// (licenses now held by a user or a device, each once) and
// "availableCount" (the difference); without it the count keys are left
// out. With no assets at all "assets" is null.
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

namespace kelvox::sim {

// The key of the counts choice is matched without regard to letter case,
// like every key.
struct Get_ZOL_Assets_Request {
    std::optional<std::string> SToken;
    bool IncludeLicenseCounts = false;

    using R = Get_ZOL_Assets_Request;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &R::SToken),
        json::Field("IncludeLicenseCounts", &R::IncludeLicenseCounts, json::kOmitEmpty));
};

// "assets" holds the list of asset records (with or without counts), or
// null when there are none.
struct Get_ZOL_Assets_Response : Error {
    std::string TokenExpDate;
    json::Value Assets;

    using R = Get_ZOL_Assets_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty),
                        json::Field("assets", &R::Assets)));
};

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kGetZOLAssets;
ApiResult handleGetZOLAssets(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
