/*
 * Turns the identity part of a request into either usable values or an error. The token check
 * records an expiry date, the argument reader yields a numeric id, and the lookup takes that id
 * together with the client text to pick one database query. Errors travel as return values.
 */
#include "simulator/user_api.h"

#include "simulator/server.h"
#include "simulator/token.h"

namespace kelvox::sim {

ApiResult malformedRequestBody() {
    return ApiResult{.status = 400,
                     .request = {},
                     .response = json::Value("MALFORMED_REQUEST_BODY"),
                     .error = "malformed request body"};
}

std::optional<Error> authenticate(Server& server, const std::optional<std::string>& sToken,
                                  std::string& tokenExpDate) {
    auto configuration = server.GetConfiguration();
    const SToken* server_token = configuration ? configuration->token.get() : nullptr;
    if (auto refused = verifyToken(server_token, sToken)) return refused;
    // The dereference relies on verifyToken having refused an absent token, so this must stay
    // below that check.
    SToken presented{*sToken};
    if (presented.willExpire()) tokenExpDate = presented.getExpiryDate();
    return std::nullopt;
}

std::expected<std::int64_t, Error> readUserIdArguments(const json::Value& userId,
                                                       const std::string& clientUserIdStr) {
    if (userId.is_null() && clientUserIdStr.empty())
        return std::unexpected(ErrorResponse(
            9600, "\"userId\" or \"clientUserIdStr\" is required argument."));
    auto number = GetIntValue(userId);
    if (!number) return std::unexpected(ErrorResponse(9602, zolErrorMessage(9602)));
    return *number;
}

Database& storeOf(Server& server) { return *server.db; }

// An id of 1 or more wins and the client text is then ignored, even if no user matches. With 0 or
// less the text decides, and an empty text gives no user without a query.
Result<std::optional<User>> findUserByIdOrClientId(Database& db, std::int64_t userId,
                                                   const std::string& clientUserIdStr) {
    if (userId >= 1) return db.GetUserWithId(userId);
    if (clientUserIdStr.empty()) return std::optional<User>();
    return db.GetUserWithClientIdStr(clientUserIdStr);
}

}  // namespace kelvox::sim
