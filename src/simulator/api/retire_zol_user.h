// "/retireZOLUserSrv": retires a user found by user number or client
// identifier. The user keeps its record with status "Retired" (managed
// account and "orbIdHash" included); every revocable license assigned to it
// becomes free again and leaves the user's license list; irrevocable ones
// stay assigned.
//
// Registered through the request pipeline; runs on any request thread. The
// look-up and the writes that follow happen under the store's account lock.
#pragma once

#include "http/message.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {


ApiResult handleRetireZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
