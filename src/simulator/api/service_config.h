// The service configuration operation ("/ZOLServiceConfigSrv"): tells a
// client the addresses of the API routes (on the host it called), a few
// fixed outside addresses, the batch limits and the full error list.
//
// Its replies cannot be scripted and it needs no token. Called by the
// request pipeline from any I/O or request thread; the reply template is
// built once (on first use or at start-up) and only read.
#pragma once

#include <string_view>

#include "http/message.h"
#include "json/value.h"
#include "simulator/api/endpoint.h"

namespace kelvox::sim {

// The reply template, 18 entries in ascending key order. A text value not
// beginning with "http" is a route name, answered as an address on the
// request's host; "errorCodes" is filled per request.
const json::Object& services();

// The reply object for a request that named `host` in its Host header (as
// sent, port included; empty when the request had none). When the simulator
// answers lookups itself (`lookupServedHere`), "contentMetadataLookupUrl" is
// its own lookup route on that host.
json::Value ServiceConfigReply(std::string_view host, bool lookupServedHere);

// The endpoint (endpoints.h) and its operation: status 200 with the reply
// object; the request body, query and method are not looked at.
extern const Endpoint kServiceConfig;
ApiResult handleServiceConfig(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
