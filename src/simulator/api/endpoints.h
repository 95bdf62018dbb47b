// The registry of the ZOL endpoints: every endpoint unit's `Endpoint`, in
// the order of the route table, the scripted ones in the order of the
// configuration document's scripted-reply lists. A new endpoint is a unit
// of its own plus one line here; one that can be scripted also names its
// list in scripting/configuration.h (KELVOX_RESPONSE_LISTS, same order).
//
// Read by the route table, the API description and the documentation; the
// list is constant: thread-safe.
#pragma once

#include <span>

#include "simulator/api/endpoint.h"

namespace kelvox::sim {

std::span<const Endpoint* const> Endpoints();

// The response-key tables of the scripted endpoints, in the order of the
// configuration's scripted-reply lists (what the configuration check reads).
std::span<const ValidResponses* const> ScriptedResponseTables();

// Builds the error catalogue and every endpoint's response-key table now
// (start-up); later calls do nothing.
void BuildResponseTables();

}  // namespace kelvox::sim
