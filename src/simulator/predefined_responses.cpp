/*
 * Returns a default PredefinedResponse, whose status 0 lets the operation run.
 */
#include "simulator/predefined_responses.h"

namespace kelvox::sim {

PredefinedResponse handlePredefinedResponse(Server&, const std::string&, const ValidResponses&) {
    return {};
}

}  // namespace kelvox::sim
