// The check of a configuration document for what the simulator does not
// know: keys that no section or record has (at any depth), and scripted
// responses whose "response" names no response key of their API. The
// document is installed all the same (unknown keys are ignored, unknown
// responses never used); the check only finds what to warn about, each
// with the nearest known name.
//
// Called by parseConfigurationFiles (start, the configure command) for
// every file read, with the response-key tables of the scripted lists that
// the API units give (api/endpoints.h). Pure functions, thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/common/errors.h"

namespace kelvox::sim {

// The response-key table of each scripted-reply list of a document, in the
// order of the lists (KELVOX_RESPONSE_LISTS).
using ScriptedListTables = std::span<const ValidResponses* const>;

// One thing of the document the simulator does not know: where it is
// ("license_insertions[0].licence", or "getZOLUserSrv_responses[1].response"
// for a response name), what it says and the nearest known name.
struct UnknownName {
    enum class Kind { kKey, kResponse } kind = Kind::kKey;
    std::string where;
    std::string name;
    std::string nearest;

    // "unknown configuration key <where> (did you mean "<nearest>"?)" or
    // "unknown response "<name>" at <where> (did you mean "<nearest>"?)".
    std::string Message() const;
};

// What `document` (a configuration document's text) holds that the
// simulator does not know, by place (members in ascending key order). A
// text that is not a JSON object gives nothing (decoding reports it).
// The response names of a list are checked against its table in `tables`.
std::vector<UnknownName> UnknownConfigurationNames(std::string_view document,
                                                   ScriptedListTables tables);

// The known name nearest to `name` (fewest single-character edits, letter
// case aside; the first of equals); empty when `known` is.
std::string NearestName(std::string_view name, const std::vector<std::string>& known);

}  // namespace kelvox::sim
