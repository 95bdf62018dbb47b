// What the user endpoints share: the reply record of register, look-up,
// retire and edit, and the reading of the user identifiers that look-up,
// retirement and editing accept. Each endpoint's own request record is in
// its unit; the steps every operation shares are the operation frame's
// (operation.h).
//
// Used by register_zol_user, get_zol_user, get_zol_users, retire_zol_user
// and edit_zol_user. Records are plain values; the functions keep no state
// and are safe on any request thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/message.h"
#include "json/binding.h"
#include "json/value.h"
#include "simulator/api/operation.h"
#include "simulator/common/errors.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

// ---- The user reply ---------------------------------------------------------

// The answer of register, look-up, retire and edit: the error members,
// "tokenExpDate" and "user".
struct User_Response : Error {
    std::string TokenExpDate;
    std::optional<User> user;

    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &User_Response::TokenExpDate, json::kOmitEmpty),
                        json::Field("user", &User_Response::user, json::kOmitEmpty)));
};

// ---- Identifying a user ------------------------------------------------------

// The user identifiers of look-up, retirement and editing: an error record
// (9600 when neither "userId" nor a non-empty "clientUserIdStr" is given,
// 9602 when "userId" does not read as an integer), or the user number (0
// when absent).
std::expected<std::int64_t, Error> readUserIdArguments(const json::Value& userId,
                                                       const std::string& clientUserIdStr);

// The user a look-up or a retirement names: by number when it is at least 1,
// otherwise the first user with the client identifier (an empty identifier
// finds nobody).
Result<std::optional<User>> findUserByIdOrClientId(Database& db, std::int64_t userId,
                                                   const std::string& clientUserIdStr);

using UserFinder = Result<std::optional<User>> (*)(Database& db, std::int64_t userId,
                                                   const std::string& clientUserIdStr);

// The user a look-up, retirement or edit names, found with `find`: or the
// refusal for identifiers that do not read (readUserIdArguments), a store
// failure (503 "Error reading data") or no such user (catalogue error
// `not_found`).
std::expected<User, Refusal> identifiedUser(Database& db, const json::Value& userId,
                                            const std::string& clientUserIdStr, int not_found,
                                            UserFinder find = findUserByIdOrClientId);

}  // namespace kelvox::sim
