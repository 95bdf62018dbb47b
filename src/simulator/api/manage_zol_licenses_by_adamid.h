// "/manageZOLLicensesByAdamIdSrv": for one product (adamId and pricing
// parameter) takes licenses back from a list of devices, users or license
// ids, and gives free licenses to a list of devices or users, answering one
// result entry per list element. Releases are written before grants are
// chosen, so a license freed by a request can be given again by it. Within
// one request a holder gets at most one license of the product and every
// user record is written once per part.
//
// Registered through the request pipeline; runs on any request thread. The
// whole request runs under the store's account lock.
#pragma once

#include "http/message.h"
#include "simulator/api/operation.h"

namespace kelvox::sim {

ApiResult handleManageZOLLicensesByAdamId(ServerContext& server, const http::Request& request);

}  // namespace kelvox::sim
