// "/ZOLClientConfigSrv": a client keeps an opaque context text (at most 255
// bytes) with the service, one record per service token, and reads it back;
// the answer also names the organisation's country and, when "verbose" is
// true, its Brask ID (or a placeholder address when the configuration has
// none). A request that names "clientContext" replaces the stored context; one
// that does not reads the stored context back (and stores its own empty
// context when none is stored yet).
//
// Registered through the request pipeline; runs on any request thread. The
// look-up and replacement of a record run under the store's account lock.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/api/endpoint.h"

namespace kelvox::sim {

// Longest context accepted, in bytes.
inline constexpr std::size_t kMaxClientContextBytes = 255;

struct Client_Config_Request {
    std::string ClientContext;
    std::optional<std::string> SToken;
    bool Verbose = false;

    using R = Client_Config_Request;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("clientContext", &R::ClientContext), json::Field("sToken", &R::SToken),
        json::Field("verbose", &R::Verbose, json::kOmitEmpty));
};

struct Client_Config_Response : Error {
    std::string ClientContext;
    std::string CountryCode;
    std::string BraskId;
    std::string TokenExpDate;

    using R = Client_Config_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("clientContext", &R::ClientContext, json::kOmitEmpty),
                        json::Field("countryCode", &R::CountryCode, json::kOmitEmpty),
                        json::Field("braskId", &R::BraskId, json::kOmitEmpty),
                        json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty)));
};

// The endpoint (endpoints.h) and its operation.
extern const Endpoint kClientConfig;
ApiResult handleClientConfig(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
