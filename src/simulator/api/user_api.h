// Request and response records of the five user endpoints (register, look
// up, list, retire, edit) and the reading of the user identifiers that
// look-up, retirement and editing accept. The steps every operation shares
// are the operation frame's (operation.h).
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

// ---- Requests -------------------------------------------------------------

struct Register_User_Request {
    std::optional<std::string> SToken;
    std::string ClientUserIdStr;
    std::string Email;
    std::string ManagedBraskIdStr;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Register_User_Request::SToken),
        json::Field("clientUserIdStr", &Register_User_Request::ClientUserIdStr, json::kOmitEmpty),
        json::Field("email", &Register_User_Request::Email, json::kOmitEmpty),
        json::Field("managedBraskIDStr", &Register_User_Request::ManagedBraskIdStr,
                    json::kOmitEmpty));
};

// "userId" arrives as a JSON number or a text holding an integer.
struct Get_ZOL_User_Request {
    std::optional<std::string> SToken;
    std::string ClientUserIdStr;
    json::Value UserId;
    std::string OrbIdHash;  // accepted, not used

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Get_ZOL_User_Request::SToken),
        json::Field("clientUserIdStr", &Get_ZOL_User_Request::ClientUserIdStr, json::kOmitEmpty),
        json::Field("userId", &Get_ZOL_User_Request::UserId, json::kOmitEmpty),
        json::Field("orbIdHash", &Get_ZOL_User_Request::OrbIdHash, json::kOmitEmpty));
};

struct Get_ZOL_Users_Request {
    std::optional<std::string> SToken;
    json::Value IncludeRetired;
    std::string BatchToken;
    std::string SinceModifiedToken;
    json::Value OverrideIndex;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Get_ZOL_Users_Request::SToken),
        json::Field("includeRetired", &Get_ZOL_Users_Request::IncludeRetired, json::kOmitEmpty),
        json::Field("batchToken", &Get_ZOL_Users_Request::BatchToken, json::kOmitEmpty),
        json::Field("sinceModifiedToken", &Get_ZOL_Users_Request::SinceModifiedToken,
                    json::kOmitEmpty),
        json::Field("overrideIndex", &Get_ZOL_Users_Request::OverrideIndex, json::kOmitEmpty));
};

struct Retire_User_Request {
    std::optional<std::string> SToken;
    json::Value UserId;
    std::string ClientUserIdStr;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Retire_User_Request::SToken),
        json::Field("userId", &Retire_User_Request::UserId, json::kOmitEmpty),
        json::Field("clientUserIdStr", &Retire_User_Request::ClientUserIdStr, json::kOmitEmpty));
};

struct Edit_User_Request {
    std::optional<std::string> SToken;
    json::Value UserId;
    std::string ClientUserIdStr;
    std::string Email;
    std::string ManagedBraskIdStr;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("sToken", &Edit_User_Request::SToken),
        json::Field("userId", &Edit_User_Request::UserId, json::kOmitEmpty),
        json::Field("clientUserIdStr", &Edit_User_Request::ClientUserIdStr, json::kOmitEmpty),
        json::Field("email", &Edit_User_Request::Email, json::kOmitEmpty),
        json::Field("managedBraskIDStr", &Edit_User_Request::ManagedBraskIdStr,
                    json::kOmitEmpty));
};

// ---- Responses ------------------------------------------------------------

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
using Register_User_Response = User_Response;
using Get_ZOL_User_Response = User_Response;
using Retire_User_Response = User_Response;
using Edit_User_Response = User_Response;

struct Get_ZOL_Users_Response : Error {
    std::string TokenExpDate;
    std::vector<User> Users;
    std::string BatchToken;
    std::string SinceModifiedToken;
    std::int64_t TotalCount = 0;
    std::int64_t BatchCount = 0;
    std::int64_t TotalBatchCount = 0;

    using R = Get_ZOL_Users_Response;
    static constexpr auto kJsonFields = std::tuple_cat(
        Error::kJsonFields,
        std::make_tuple(json::Field("tokenExpDate", &R::TokenExpDate, json::kOmitEmpty),
                        json::Field("users", &R::Users, json::kOmitEmpty),
                        json::Field("batchToken", &R::BatchToken, json::kOmitEmpty),
                        json::Field("sinceModifiedToken", &R::SinceModifiedToken, json::kOmitEmpty),
                        json::Field("totalCount", &R::TotalCount, json::kOmitEmpty),
                        json::Field("batchCount", &R::BatchCount),
                        json::Field("totalBatchCount", &R::TotalBatchCount)));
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
