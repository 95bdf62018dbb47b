// The service's own records: the token keys in force and the client
// configurations stored by token.
//
// Reached through Database::Service() by the token handling, the service
// configuration endpoint and the configuration route. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "simulator/store/documents.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

class ServiceRecords {
public:
    explicit ServiceRecords(Documents& docs) : docs_(docs) {}

    // Replaces the token keys in force (the collection keeps one document).
    Result<> SetSToken(const TokenKeys& token);
    // Stores a client configuration; the record gets its id.
    Result<> SetClientConfig(ClientConfig& context);
    void DeleteClientConfig(const ClientConfig& context);
    Result<std::optional<ClientConfig>> GetClientConfig(const std::string& stoken);
    // Deletes the token keys and every client configuration.
    void Clear();

private:
    Documents& docs_;
};

}  // namespace kelvox::sim
