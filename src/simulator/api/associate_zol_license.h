// "/associateZOLLicenseSrv": gives one license to a user or to a device. The
// license is named by its licenseId, or is the first free license of an
// adamId and pricing parameter; the holder is a user (by user number or
// client identifier) or, when no user is named, a device by serial number.
// A user or device holds at most one license of a product.
//
// Registered through the request pipeline; runs on any request thread. The
// reads and writes happen under the store's account lock, so two requests
// never give one license to two holders.
#pragma once

#include "http/message.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {

ApiResult handleAssociateZOLLicense(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
