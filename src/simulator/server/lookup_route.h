// The simulator's own content-metadata lookup, "/lookup?id=<adamId>": the
// answer of the lookup service, made from the built-in catalogue in force,
// so that the system under test (and the control client) can look items up
// at the simulator. It writes its own reply and logs nothing.
//
// Called on the server's I/O threads, side by side with every other route;
// it only reads the server's lookup, which is fixed while the server serves.
#pragma once

#include <string_view>

#include "http/message.h"

namespace kelvox::sim {

struct Server;

// 200 with the compact JSON {"resultCount": 1, "results": [{"adamId",
// "kind", "name"}]} for an item of the catalogue, {"resultCount": 0,
// "results": []} for any other "id" (absent or not a number included).
// Without a built-in catalogue (an outside lookup service in use): 404 with
// a text naming that service.
void handleLookup(Server& server, http::ResponseWriter& writer, const http::Request& request);

}  // namespace kelvox::sim
