// "/disassociateZOLLicenseSrv": takes one license, named by its licenseId,
// back from its holder. A license held by a user leaves the user's license
// list and becomes free, or passes straight to the device the request names
// by serial number; a license held only by a device becomes free.
// Irrevocable licenses are never taken back.
//
// Registered through the request pipeline; runs on any request thread. The
// reads and writes happen under the store's account lock.
#pragma once

#include "http/message.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {

ApiResult handleDisassociateZOLLicense(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
