// "/getZOLUserSrv": one user, found by user number ("userId", at least 1) or
// else by the client's identifier ("clientUserIdStr"), with every license
// assigned to it. Unlike the other user endpoints the answer keeps the
// user's "managedBraskIDStr" and the licenses as stored.
//
// Registered through the request pipeline; runs on any request thread and
// only reads the store.
#pragma once

#include "http/message.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {


ApiResult handleGetZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
