// "/editZOLUserSrv": changes a user's e-mail address and ties it to a managed
// account ("managedBraskIDStr"), which associates it. A retired user is
// edited like any other; naming the managed account an associated user
// already has is refused (9641) and changes nothing.
//
// Registered through the request pipeline; runs on any request thread. The
// look-up and the write happen under the store's account lock.
#pragma once

#include "http/message.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {


ApiResult handleEditZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
