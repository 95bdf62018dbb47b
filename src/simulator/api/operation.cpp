#include "simulator/api/operation.h"

#include "simulator/common/request_values.h"
#include "simulator/scripting/token.h"

namespace kelvox::sim {

std::expected<std::optional<std::int64_t>, Error> optionalInt(const json::Value& value) {
    // Null succeeds without a value, which keeps an absent argument distinct from 0.
    if (value.is_null()) return std::nullopt;
    auto number = GetIntValue(value);
    if (!number) return std::unexpected(CatalogueError(kInvalidArgument));
    return *number;
}

ApiResult malformedRequestBody() {
    return ApiResult{.status = 400,
                     .request = {},
                     .response = json::Value("MALFORMED_REQUEST_BODY"),
                     .error = "malformed request body"};
}

std::optional<Error> authenticate(ServerContext& server, const std::optional<std::string>& sToken,
                                  std::string& tokenExpDate) {
    auto configuration = server.GetConfiguration();
    const SToken* server_token = configuration ? configuration->token.get() : nullptr;
    const SysTime now = server.GetClock().Now();
    // server_token may be null here and is dereferenced below, so verifyToken has to refuse a null
    // one.
    if (auto refused = verifyToken(server_token, sToken, now)) return refused;
    // Past the check the request presents the server's token text.
    if (server_token->willExpire(now)) tokenExpDate = server_token->getExpiryDate();
    return std::nullopt;
}

}  // namespace kelvox::sim
