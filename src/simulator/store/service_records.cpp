#include "simulator/store/service_records.h"

namespace kelvox::sim {

Result<> ServiceRecords::SetSToken(const TokenKeys& token) {
    auto doc = ConvertTypeToMap(token);
    if (!doc) return Panic(doc.error());
    auto col = docs_.Use(Collection::kStoken);
    if (!col) return std::unexpected(fmt::format("Error while selecting {} column", "stoken"));
    // Held across the delete and the insert, so the collection keeps one
    // document whatever runs at the same time.
    auto lock = docs_.AccountLock();
    std::optional<std::int64_t> previous;
    col->ForEachDoc([&](std::int64_t id, std::string_view) {
        previous = id;
        return false;
    });
    if (previous) (void)col->Delete(*previous);
    if (auto id = col->Insert(*doc); !id) return Panic(id.error());
    return {};
}

Result<> ServiceRecords::SetClientConfig(ClientConfig& context) {
    auto id = docs_.Insert(Collection::kClientConfig, context);
    if (!id) return Panic(id.error());
    context.id = *id;
    return {};
}

void ServiceRecords::DeleteClientConfig(const ClientConfig& context) {
    if (auto col = docs_.Use(Collection::kClientConfig)) (void)col->Delete(context.id);
}

Result<std::optional<ClientConfig>> ServiceRecords::GetClientConfig(const std::string& stoken) {
    auto config = docs_.One<ClientConfig>(Collection::kClientConfig, "sToken", json::Value(stoken));
    if (!config) return Panic(config.error());
    return config;
}

void ServiceRecords::Clear() {
    auto lock = docs_.AccountLock();
    docs_.DeleteAll(Collection::kStoken);
    docs_.DeleteAll(Collection::kClientConfig);
}

}  // namespace kelvox::sim
