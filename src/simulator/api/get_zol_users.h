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

#include "http/message.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {

ApiResult handleGetZOLUsers(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
