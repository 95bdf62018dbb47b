// "/getZOLLicensesSrv": the organisation's licenses in pages of at most 600.
// A first call lists every license (or those of one adamId, optionally of
// one pricing); while licenses remain the answer carries a batch token for
// the next page, and the last page a since-modified token with which a
// later call lists the licenses written since (read from the license change
// journal, both ends of the window included). A "serialNumber" lists the
// licenses of one device instead, in one answer without tokens. Tokens carry
// this process's id and are refused (9608) by any other simulator. A full
// listing takes its order and counts from the store's indexes and reads only
// the licenses of the page it answers; a since-modified listing reads every
// journal copy of its window.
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
#include "simulator/store/records.h"

namespace kelvox::sim {

// "adamId" and "overrideIndex" arrive as JSON numbers or texts holding an
// integer; "pricingParam" counts only together with "adamId".
struct Get_ZOL_Licenses_Request {
    std::optional<std::string> SToken;
    std::string BatchToken;
    std::string SinceModifiedToken;
    json::Value AdamId;
    std::string PricingParam;
    json::Value OverrideIndex;
    std::string Serial;

    using R = Get_ZOL_Licenses_Request;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("sToken", &R::SToken),
                        json::Field("batchToken", &R::BatchToken, json::kOmitEmpty),
                        json::Field("sinceModifiedToken", &R::SinceModifiedToken, json::kOmitEmpty),
                        json::Field("adamId", &R::AdamId, json::kOmitEmpty),
                        json::Field("pricingParam", &R::PricingParam, json::kOmitEmpty),
                        json::Field("overrideIndex", &R::OverrideIndex, json::kOmitEmpty),
                        json::Field("serialNumber", &R::Serial, json::kOmitEmpty));
};

struct Get_ZOL_Licenses_Response : Error {
    std::string TokenExpDate;
    std::string BatchToken;
    std::string SinceModifiedToken;
    std::vector<License> Licenses;
    std::int64_t TotalCount = 0;
    std::int64_t BatchCount = 0;
    std::int64_t TotalBatchCount = 0;

    using R = Get_ZOL_Licenses_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty),
                        json::Field("batchToken", &R::BatchToken, json::kOmitEmpty),
                        json::Field("sinceModifiedToken", &R::SinceModifiedToken, json::kOmitEmpty),
                        json::Field("licenses", &R::Licenses, json::kOmitEmpty),
                        json::Field("totalCount", &R::TotalCount, json::kOmitEmpty),
                        json::Field("batchCount", &R::BatchCount, json::kOmitEmpty),
                        json::Field("totalBatchCount", &R::TotalBatchCount)));
};

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kGetZOLLicenses;
ApiResult handleGetZOLLicenses(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
