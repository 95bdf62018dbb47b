// Fuzz target: configuration documents, as the start and configure commands
// and the /configure route take them. The input is one document: it is
// decoded, merged onto the default configuration, its scripted replies'
// Retry-After texts are checked, and the result is written back.
//
// Properties: nothing crashes; a decoded document that names a token makes
// it the token in force; the written configuration decodes again and writes
// the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json/json.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/settings.h"
#include "simulator/scripting/configuration.h"
#include "simulator/scripting/predefined_responses.h"

namespace {

using namespace kelvox;
using namespace kelvox::sim;
using fuzz::Require;

void CheckRules(const Configuration& config) {
    for (const auto& field : ResponseListFields()) {
        auto rules = config.PredefinedResponseForRequest(field.route);
        Require(rules == config.*field.field, "a route finds its own rule list");
        if (!rules) continue;
        for (const auto& rule : *rules)
            (void)checkRetryAfter(rule.RetryAfter, std::chrono::system_clock::now());
    }
}

std::string Written(const Configuration& config) {
    return json::Write(ConfigurationToJson(config), json::Layout::TwoSpaces);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvox::sim::OutputStream::StandardOutput().ShowDebugLines(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = NewConfigurationWithData(text);
    if (!document) return 0;
    auto config = NewConfiguration(std::chrono::system_clock::now());
    MergeConfiguration(*config, **document);
    if ((*document)->Token_Config) {
        auto token = encode_token(*(*document)->Token_Config);
        Require(token && config->token && *token == *config->token,
                "a document's token is the token in force");
    }
    CheckRules(*config);
    std::string written = Written(*config);
    auto again = NewConfigurationWithData(written);
    Require(again.has_value(), "a written configuration decodes");
    Require(Written(**again) == written, "a written configuration writes the same again");
    return 0;
}
