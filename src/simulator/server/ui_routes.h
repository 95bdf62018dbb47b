// The web view at /ui: its page and static files (ui_assets.h), answered on
// the I/O thread, and its read endpoints under /ui/api/ (ui_api.h), on
// request threads. Nothing under /ui is an API exchange: nothing is logged.
// Every path is registered exactly, so any other path under /ui gets the
// unknown-request reply.
//
// Called by RegisterRoutes before serving when the server serves the view
// (-ui, on by default).
#pragma once

#include "http/server.h"

namespace kelvox::sim {

struct Server;

void RegisterUiRoutes(Server& server, http::HttpServer& listener);

}  // namespace kelvox::sim
