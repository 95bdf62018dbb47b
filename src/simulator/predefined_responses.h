// Scripted replies: decides, before an API operation runs, whether the
// request gets an answer scripted by the configuration in force (error
// replies a given number of times, service-unavailable windows with
// Retry-After).
//
// Called by the request pipeline from any request thread.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace kelvox::sim {

struct Server;
struct ValidResponses;

struct PredefinedResponse {
    int httpstatus = 0;               // HTTP status to send
    int status = 0;                   // 0: no scripted answer, run the operation
    std::optional<json::Value> body;  // reply body, when any
    std::string header;               // Retry-After text for a 503
};

PredefinedResponse handlePredefinedResponse(Server& server, const std::string& resource,
                                            const ValidResponses& valid_responses);

}  // namespace kelvox::sim
