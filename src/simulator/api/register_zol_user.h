// "/registerZOLUserSrv": registers a user of the organisation under the
// client's own identifier ("clientUserIdStr"), or returns the registration
// that identifier already has. A new user gets a user number, an invite code
// (18 upper-case hexadecimal digits from the system's random source) and an
// invite URL on the Host the request was sent to; a managed account
// ("managedBraskIDStr") associates the user at once.
//
// Registered through the request pipeline; runs on any request thread. The
// look-up and the writes that follow happen under the store's account lock.
#pragma once

#include <expected>
#include <string>

#include "http/message.h"
#include "simulator/api/operation.h"
#include "simulator/store/database.h"

namespace kelvox::sim {


// A new user: random user number, status "Registered", invite code, invite
// URL "http://" + host + "/" + code; everything else empty. The error of the
// random source when no invite code could be made.
std::expected<User, std::string> createUserRecord(Random& random, const std::string& host);

ApiResult handleRegisterZOLUser(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
