#include "simulator/scripting/configuration.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json/binding.h"
#include "json/json.h"
#include "simulator/common/messages.h"
#include "simulator/scripting/configuration_keys.h"

namespace kelvox::sim {

const std::vector<ResponseListField>& ResponseListFields() {
#define KELVOX_RESPONSE_LIST(Name, name) \
    {&Configuration::Name##_responses, #name "_responses", "/" #name},
    static const std::vector<ResponseListField> fields{KELVOX_RESPONSE_LISTS(KELVOX_RESPONSE_LIST)};
#undef KELVOX_RESPONSE_LIST
    return fields;
}

const std::vector<NetworkListField>& NetworkListFields() {
#define KELVOX_NETWORK_LIST(Name, name) \
    {&Configuration::Name##_network, #name "_network", "/" #name},
    static const std::vector<NetworkListField> fields{KELVOX_RESPONSE_LISTS(KELVOX_NETWORK_LIST)};
#undef KELVOX_NETWORK_LIST
    return fields;
}

std::shared_ptr<NetworkRuleList> NetworkRulesForRoute(const Configuration& config,
                                                      std::string_view route) {
    for (const auto& f : NetworkListFields())
        if (f.route == route) return config.*f.field;
    return nullptr;
}

std::shared_ptr<ResponseList> Configuration::PredefinedResponseForRequest(
    std::string_view route) const {
    for (const auto& f : ResponseListFields())
        if (f.route == route) return this->*f.field;
    return nullptr;
}

std::shared_ptr<Configuration> NewConfiguration(SysTime now) {
    auto config = std::make_shared<Configuration>();
    config->Token_Config = std::make_shared<TokenConfiguration>();
    // Assigning through the base class sets the token keys alone; the section's other two fields
    // stay empty.
    static_cast<TokenKeys&>(*config->Token_Config) = NewToken(now);
    if (auto token = encode_token(*config->Token_Config))
        config->token = std::make_shared<const SToken>(std::move(*token));
    return config;
}

// ---- Decoding ---------------------------------------------------------------

std::expected<std::shared_ptr<Configuration>, std::string> NewConfigurationWithData(
    std::string_view data) {
    auto config = std::make_shared<Configuration>();
    if (auto read = json::DecodeInto(data, *config); !read) {
        dlog("Failed to parse JSON file");
        dpanic(read.error());
        return std::unexpected(read.error());
    }
    std::size_t rules = (config->License_insertions ? config->License_insertions->size() : 0) +
                        (config->User_associations ? 1 : 0);
    if (rules > kMaxScheduleRules)
        return std::unexpected(fmt::format(
            "Too many schedule rules: {} (license_insertions and associate_users together hold "
            "at most {})",
            rules, kMaxScheduleRules));
    // A null element of the insertion list reads as a rule with no values.
    if (config->License_insertions)
        for (auto& action : *config->License_insertions)
            if (!action) action = std::make_shared<LicenseConcurrentAction>();
    return config;
}

void MergeConfiguration(Configuration& target, const Configuration& source) {
    if (source.Token_Config) {
        if (auto token = encode_token(*source.Token_Config))
            target.token = std::make_shared<const SToken>(std::move(*token));
        else
            dpanic(token.error());
        target.Token_Config = source.Token_Config;
    }
    if (source.License_insertions) target.License_insertions = source.License_insertions;
    if (source.User_associations) target.User_associations = source.User_associations;
    for (const auto& f : ResponseListFields())
        if (source.*f.field) target.*f.field = source.*f.field;
    for (const auto& f : NetworkListFields())
        if (source.*f.field) target.*f.field = source.*f.field;
}

std::expected<std::string, std::string> ReadFileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::ostringstream text;
    // An empty file inserts no characters, which sets the fail bit of `text` but not the bad bit
    // of `file`, so it returns an empty string and no read error.
    text << file.rdbuf();
    if (file.bad()) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
    return text.str();
}

std::expected<std::shared_ptr<Configuration>, std::string> parseConfigurationFiles(
    const std::vector<std::string>& paths, ScriptedListTables tables) {
    auto combined = std::make_shared<Configuration>();
    for (const auto& path : paths) {
        auto text = ReadFileText(path);
        if (!text) return std::unexpected(text.error());
        auto config = NewConfigurationWithData(*text);
        if (!config) return std::unexpected(config.error());
        for (const UnknownName& unknown : UnknownConfigurationNames(*text, tables))
            warn(fmt::format("{}: {}", path, unknown.Message()));
        MergeConfiguration(*combined, **config);
    }
    return combined;
}

// ---- JSON form --------------------------------------------------------------

json::Value ConfigurationToJson(const Configuration& config) {
    return json::ToValue(config);
}

}  // namespace kelvox::sim
