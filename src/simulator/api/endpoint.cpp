#include "simulator/api/endpoint.h"

#include <map>
#include <string>

#include "simulator/api/endpoints.h"

namespace kelvox::sim {
namespace {

ValidResponses TableOf(const Endpoint& endpoint) {
    if (!endpoint.scripted) return {};
    ValidResponses table = ResponseTable(endpoint.OwnKeys());
    const Rewording& reworded = endpoint.reworded;
    if (!reworded.key.empty())
        table.entries.at(std::string(reworded.key)).ErrorMessage = reworded.message;
    return table;
}

}  // namespace

json::SchemaSet::Note IntegerOrTextNote(std::string_view record, std::string_view key,
                                        std::string_view description) {
    json::Object schema;
    schema.push_back("type", json::Array{"number", "string"});
    schema.push_back("pattern", "^-?[0-9]+$");
    return {record, key, json::Value(std::move(schema)), description};
}

const ValidResponses& Endpoint::Responses() const {
    static const std::map<const Endpoint*, ValidResponses> tables = [] {
        std::map<const Endpoint*, ValidResponses> built;
        for (const Endpoint* endpoint : Endpoints()) built.emplace(endpoint, TableOf(*endpoint));
        return built;
    }();
    static const ValidResponses unregistered = ResponseTable(std::span<const std::string_view>());
    auto found = tables.find(this);
    return found == tables.end() ? unregistered : found->second;
}

}  // namespace kelvox::sim
