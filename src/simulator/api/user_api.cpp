#include "simulator/api/user_api.h"

#include "simulator/common/request_values.h"

namespace kelvox::sim {

std::expected<std::int64_t, Error> readUserIdArguments(const json::Value& userId,
                                                       const std::string& clientUserIdStr) {
    if (userId.is_null() && clientUserIdStr.empty())
        return std::unexpected(KeyedError(USERID_OR_CLIENTUSERIDSTR_REQUIRED));
    // A null userId gets here only with a client identifier; it reads as 0, which sends the
    // default finder to that identifier.
    auto number = GetIntValue(userId);
    if (!number) return std::unexpected(CatalogueError(kInvalidArgument));
    return *number;
}

Result<std::optional<User>> findUserByIdOrClientId(Database& db, std::int64_t userId,
                                                   const std::string& clientUserIdStr) {
    if (userId >= 1) return db.Users().GetUserWithId(userId);
    if (clientUserIdStr.empty()) return std::optional<User>();
    return db.Users().GetUserWithClientIdStr(clientUserIdStr);
}

std::expected<User, Refusal> identifiedUser(Database& db, const json::Value& userId,
                                            const std::string& clientUserIdStr, int not_found,
                                            UserFinder find) {
    auto number = readUserIdArguments(userId, clientUserIdStr);
    if (!number) return Refuse(number.error());
    auto found = find(db, *number, clientUserIdStr);
    if (!found) return Unavailable(found.error(), "Error reading data");
    // With the default finder, a userId of 0 and no client identifier ends here.
    if (!*found) return Refuse(not_found);
    return std::move(**found);
}

}  // namespace kelvox::sim
