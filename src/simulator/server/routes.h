// The route table: every path the simulator serves, and what serves it.
// Paths match exactly and any method is served alike.
//   API routes          → the request pipeline (pipeline.h), which runs the
//                         API operation and logs the exchange. The ZOL
//                         endpoints come from api/endpoints.h; add one
//                         there.
//   administrative ones → their handler writes its own reply
//                         (internal_handlers.h, and the simulator's own
//                         content-metadata lookup in lookup_route.h); add
//                         one as a row of routes.cpp.
//   /ui and /ui/api/... → the web view (ui_routes.h), unless turned off
//   any other path      → 404 "UNKNOWN REQUEST", the request printed on
//                         standard output, nothing logged
// Request bodies are limited to kApiBodyLimit bytes, on the administrative
// routes to kAdminBodyLimit (a configuration document is stored whole, so
// the store's document limit plus room for white space); a larger body gets
// a 413 reply before its handler runs. API routes, the content lookup and the
// unknown-request reply run on the I/O thread that read the request; the
// administrative routes, which wait (for their entries to be printed, on
// schedules, on the end of the process) or walk a whole collection, run on
// request threads.
//
// Called once by StartServer before serving; the table is read-only.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

struct Server;

inline constexpr std::size_t kApiBodyLimit = std::size_t{8} << 20;
inline constexpr std::size_t kAdminBodyLimit = kMaxDocumentBytes + (std::size_t{1} << 20);

// Registers every route of the table, and the unknown-request reply, on
// `listener` for `server`.
void RegisterRoutes(Server& server, http::HttpServer& listener);

// The paths of the route table, in its order.
std::vector<std::string_view> RoutePaths();

}  // namespace kelvox::sim
