#include "simulator/common/errors.h"

#include <initializer_list>
#include <utility>

#include "simulator/common/api_routes.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {

json::Value Error::toJson() const {
    json::Object out;
    out.push_back("status", Status);
    if (!ErrorMessage.empty()) out.push_back("errorMessage", ErrorMessage);
    if (ErrorCode != 0) out.push_back("errorNumber", ErrorCode);
    return out;
}

json::Value Valid_response::toJson() const {
    json::Value out = Error::toJson();
    if (!LicenseAlreadyAssigned.is_null()) {
        out.as_object().push_back("licenseAlreadyAssigned", LicenseAlreadyAssigned);
    }
    const json::Array* users = RegUsersAlreadyAssigned.if_array();
    if (!RegUsersAlreadyAssigned.is_null() && !(users && users->empty())) {
        out.as_object().push_back("regUserAlreadyAssigned", RegUsersAlreadyAssigned);
    }
    return out;
}

Error ErrorResponse(int errorCode, std::string errorMsg) {
    return ErrorResponseWithStatus(errorCode, std::move(errorMsg), defaultStatus);
}

Error ErrorResponseWithStatus(int errorCode, std::string errorMsg, int status) {
    return Error{status, std::move(errorMsg), errorCode};
}

const Valid_response* ValidResponses::find(std::string_view key) const {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

namespace {

// The account portal's address without its trailing slash.
std::string portalAddress() {
    std::string_view url = kAccountPortalURL;
    if (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::map<int, std::string> buildCatalogue() {
    return {
        {9600, "Missing required argument"},
        {9601, "Login required"},
        {9602, "Invalid argument"},
        {9603, "Internal error"},
        {9604, "Result not found"},
        {9605, "Account storefront incorrect"},
        {9606, "Error constructing token"},
        {9607, "License is irrevocable"},
        {9608, "Empty response from Dovecrest service"},
        {9609, "Registered user not found"},
        {9610, "License not found"},
        {9611, "Admin user not found"},
        {9612, "Failed to create claim job"},
        {9613, "Failed to create unclaim job"},
        {9614, "Invalid date format"},
        {9615, "OrgCountry not found"},
        {9616, "License already assigned"},
        {9617, "The URL has been moved. Please call ZOLServiceConfigSrv to find the new URL."},
        {9618, "The user has already been retired."},
        {9619, "License not associated"},
        {9620, "The user has already been deleted."},
        {9621,
         "The token has expired. You need to generate a new token online using your "
         "organization's account at " +
             portalAddress() + "."},
        {9622, "Invalid authentication token"},
        {9623, "Invalid KRX token"},
        {9624, "License was refunded and is no longer valid."},
        {9625, "The sToken has been revoked"},
        {9626, "License already assigned to other user"},
        {9627, "License disassociation fail due to frequent reassociation"},
        {9628, "License not elegible for device assignment."},
        {9629, "The sToken is inapplicable to batchToken"},
        {9630,
         "Too many recent identical calls were made to assign a license that failed due to "
         "license being already assigned to the user or device"},
        {9631,
         "Too many recent identical calls were made to assign a license that failed due to no "
         "license being being available."},
        {9632, "Too many recent calls to manage licenses with identical requests"},
        {9633, "No batch data recovered for token."},
        {9634, "Service removed."},
        {9635, "Brask ID can't be associated with registered user."},
        {9636, "No registered user found."},
        {9637, "Facilitator operation not allowed."},
        {9638, "Facilitator missing Organization ID."},
        {9639, "Facilitator group member not found."},
        {9640, "Facilitator group member look-up failed."},
        {9641, "Brask ID already associated to registered user."},
    };
}

// A response key with its error number and message; an empty message stands
// for the catalogue message of the number.
struct KeyEntry {
    std::string_view key;
    int number;
    std::string_view message;
};

constexpr KeyEntry kKeyEntries[] = {
    {LOGIN_REQUIRED, 9601, "Login required"},
    {INTERNAL_ERROR, 9603, "Internal error"},
    {URL_HAS_MOVED, 9617, ""},
    {TOKEN_HAS_EXPIRED, 9621, ""},
    {INVALID_AUTHENTICATION_TOKEN, 9622, "Invalid authentication token"},
    {TOKEN_REVOKED, 9625, "The sToken has been revoked"},
    {EMPTY_RESPONSE_FROM_DOVECREST, 9608, "Empty response from Dovecrest service"},
    {LICENSEID_OR_ADAMID_REQUIRED, 9600, "\"licenseId\" or \"adamId\" is required argument."},
    {USERID_OR_CLIENTUSERIDSTR_REQUIRED, 9600,
     "\"userId\" or \"clientUserIdStr\" is required argument."},
    {CLIENTUSERIDSTR_REQUIRED, 9600, "\"clientUserIdStr\" is required argument."},
    {MISSING_LICENSEID_ARGUMENT, 9600, "Missing \"licenseId\" argument."},
    {ADAMIDSTR_REQUIRED, 9600, "\"adamIdStr\" is required."},
    {ADAMIDSTR_INVALID, 9600, "\"adamIdStr\" is invalid."},
    {PRICINGPARAM_INVALID, 9600, "\"pricingParam\" is invalid."},
    {ASSOCIATION_ARRAY_REQUIRED, 9600, "Either an associate or a disassociate array is required."},
    {INVALID_ARGUMENT, 9602, "Invalid argument"},
    {NOTHING_TO_CHANGE, 9602, "Nothing to change"},
    {CLIENTCONTEXT_PARAMETER_EXCEEDED_MAX_WIDTH, 9602,
     "The clientContext parameter exceeded max width of 255"},
    {ONLY_ONE_ASSOCIATE_ARRAY, 9602, "Only one associate array is allowed at a time."},
    {ASSOCIATE_ARRAY_LIMIT, 9602, "Associate array size over the limit of 1000."},
    {ONLY_ONE_DISASSOCIATE_ARRAY, 9602, "Only one disassociate array is allowed at a time."},
    {DISASSOCIATE_ARRAY_LIMIT, 9602, "Disassociate array size over the limit of 1000."},
    {NO_LICENSE_TO_ASSOCIATE, 9602, "No license to associate."},
    {NOT_ENOUGH_LICENSES, 9602, "Not enough license available to associate."},
    {NO_LICENSE_TO_DISASSOCIATE, 9602, "No license to disassociate."},
    {RESULT_NOT_FOUND, 9604, "Result not found"},
    {ACCOUNT_STOREFRONT_MISMATCH, 9605, "Account storefront incorrect"},
    {LICENSE_IS_IRREVOCABLE, 9607, "License is irrevocable"},
    {REGISTERED_USER_NOT_FOUND, 9609, "Registered user not found"},
    {LICENSE_NOT_FOUND, 9610, "License not found"},
    {ADMIN_USER_NOT_FOUND, 9611, "Admin user not found"},
    {FAIL_CREATING_SF_JOB_FOR_CLAIM, 9612, "Failed to create claim job"},
    {FAIL_CREATING_SF_JOB_FOR_UNCLAIM, 9613, "Failed to create unclaim job"},
    {INVALID_DATE_FORMAT, 9614, "Invalid date format"},
    {COUNTRY_NOT_FOUND, 9615, "OrgCountry not found"},
    {LICENSE_ALREADY_ASSIGNED, 9616, "License already assigned"},
    {USER_ALREADY_RETIRED, 9618, "The user has already been retired."},
    {LICENSE_NOT_ASSOCIATED, 9619, "License not associated"},
    {USER_ALREADY_DELETED, 9620, "The user has already been deleted."},
    {INVALID_KRX_TOKEN, 9623, "Invalid KRX token"},
    {LICENSE_REFUNDED, 9624, "License was refunded and is no longer valid."},
    {LICENSE_ALREADY_ASSIGNED_TO_A_DIFFERENT_USER, 9626, "License already assigned to other user"},
    {FREQUENT_REASSOCIATION, 9627, "License disassociation fail due to frequent reassociation"},
    {LICENSE_NOT_ELLIGIBLE, 9628, "License not elegible for device assignment."},
    {BRASKID_CANT_BE_ASSOCIATED, 9635, "Brask ID can't be associated with registered user."},
    {NO_REGISTERED_USER_FOUND, 9636, "No registered user found."},
    {BRASKID_ALREADY_ASSOCIATED, 9641, "Brask ID already associated to registered user."},
};

// The associate-license route words this key's message differently.
constexpr std::string_view kAssociateUserIdMessage =
    "\"userId\" or \"clientUserIdStr\" or \"serialNumber\"is required argument.";

Valid_response entryFor(std::string_view key) {
    Valid_response entry;
    if (key == SERVICE_UNAVAILABLE) {
        static_cast<Error&>(entry) = ErrorResponseWithStatus(0, "", 503);
        return entry;
    }
    if (key == EXPECTED_RESPONSE) return entry;
    for (const KeyEntry& k : kKeyEntries) {
        if (k.key != key) continue;
        std::string message =
            k.message.empty() ? zolErrorMessage(k.number) : std::string(k.message);
        static_cast<Error&>(entry) = ErrorResponse(k.number, std::move(message));
        return entry;
    }
    return entry;  // unreachable for the keys the tables name
}

// A table with the keys every route accepts plus the route's own.
ValidResponses makeTable(std::initializer_list<std::string_view> further) {
    ValidResponses table;
    for (std::string_view key : kCommonResponseKeys)
        table.entries.emplace(std::string(key), entryFor(key));
    table.entries.emplace(std::string(EXPECTED_RESPONSE), entryFor(EXPECTED_RESPONSE));
    for (std::string_view key : further) table.entries.emplace(std::string(key), entryFor(key));
    return table;
}

}  // namespace

const std::map<int, std::string>& zol_errors() {
    static const std::map<int, std::string> catalogue = buildCatalogue();
    return catalogue;
}

const std::string& zolErrorMessage(int number) {
    static const std::string none;
    auto it = zol_errors().find(number);
    return it == zol_errors().end() ? none : it->second;
}

json::Value ErrorReply(int number) { return ErrorReply(number, zolErrorMessage(number)); }

json::Value ErrorReply(int number, std::string message) {
    return ErrorResponse(number, std::move(message)).toJson();
}

json::Array getAllErrors() {
    json::Array list;
    list.reserve(zol_errors().size());
    for (const auto& [number, message] : zol_errors()) {
        json::Object item;
        item.push_back("errorMessage", message);
        item.push_back("errorNumber", number);
        list.emplace_back(std::move(item));
    }
    return list;
}

const ValidResponses& register_zol_user_valid_responses() {
    static const ValidResponses table =
        makeTable({CLIENTUSERIDSTR_REQUIRED, BRASKID_CANT_BE_ASSOCIATED});
    return table;
}

const ValidResponses& get_zol_user_valid_responses() {
    static const ValidResponses table =
        makeTable({INVALID_ARGUMENT, RESULT_NOT_FOUND, USERID_OR_CLIENTUSERIDSTR_REQUIRED});
    return table;
}

const ValidResponses& get_zol_users_valid_responses() {
    static const ValidResponses table =
        makeTable({INVALID_ARGUMENT, RESULT_NOT_FOUND, INVALID_DATE_FORMAT});
    return table;
}

const ValidResponses& retire_zol_user_valid_responses() {
    static const ValidResponses table = makeTable(
        {USERID_OR_CLIENTUSERIDSTR_REQUIRED, INVALID_ARGUMENT, RESULT_NOT_FOUND,
         REGISTERED_USER_NOT_FOUND, ADMIN_USER_NOT_FOUND, FAIL_CREATING_SF_JOB_FOR_UNCLAIM,
         USER_ALREADY_RETIRED});
    return table;
}

const ValidResponses& edit_zol_user_valid_responses() {
    static const ValidResponses table = makeTable(
        {USERID_OR_CLIENTUSERIDSTR_REQUIRED, INVALID_ARGUMENT, NOTHING_TO_CHANGE,
         REGISTERED_USER_NOT_FOUND, FAIL_CREATING_SF_JOB_FOR_CLAIM,
         FAIL_CREATING_SF_JOB_FOR_UNCLAIM, BRASKID_CANT_BE_ASSOCIATED, NO_REGISTERED_USER_FOUND,
         BRASKID_ALREADY_ASSOCIATED});
    return table;
}

const ValidResponses& get_zol_licenses_valid_responses() {
    static const ValidResponses table =
        makeTable({INVALID_ARGUMENT, RESULT_NOT_FOUND, INVALID_DATE_FORMAT});
    return table;
}

const ValidResponses& get_zol_assets_valid_responses() {
    static const ValidResponses table = makeTable({INVALID_ARGUMENT, RESULT_NOT_FOUND});
    return table;
}

const ValidResponses& associate_zol_license_valid_responses() {
    static const ValidResponses table = [] {
        ValidResponses t = makeTable(
            {LICENSEID_OR_ADAMID_REQUIRED, USERID_OR_CLIENTUSERIDSTR_REQUIRED, INVALID_ARGUMENT,
             RESULT_NOT_FOUND, ACCOUNT_STOREFRONT_MISMATCH, REGISTERED_USER_NOT_FOUND,
             LICENSE_NOT_FOUND, ADMIN_USER_NOT_FOUND, FAIL_CREATING_SF_JOB_FOR_CLAIM,
             LICENSE_ALREADY_ASSIGNED, USER_ALREADY_RETIRED, USER_ALREADY_DELETED,
             LICENSE_REFUNDED, LICENSE_ALREADY_ASSIGNED_TO_A_DIFFERENT_USER});
        t.entries.at(std::string(USERID_OR_CLIENTUSERIDSTR_REQUIRED)).ErrorMessage =
            kAssociateUserIdMessage;
        return t;
    }();
    return table;
}

const ValidResponses& disassociate_zol_license_valid_responses() {
    static const ValidResponses table = makeTable(
        {MISSING_LICENSEID_ARGUMENT, INVALID_ARGUMENT, RESULT_NOT_FOUND, LICENSE_IS_IRREVOCABLE,
         REGISTERED_USER_NOT_FOUND, LICENSE_NOT_FOUND, ADMIN_USER_NOT_FOUND,
         FAIL_CREATING_SF_JOB_FOR_UNCLAIM, LICENSE_NOT_ASSOCIATED});
    return table;
}

const ValidResponses& manage_zol_licenses_by_adamid_valid_responses() {
    static const ValidResponses table = makeTable(
        {ADAMIDSTR_REQUIRED, ADAMIDSTR_INVALID, PRICINGPARAM_INVALID, ASSOCIATION_ARRAY_REQUIRED,
         ONLY_ONE_ASSOCIATE_ARRAY, ASSOCIATE_ARRAY_LIMIT, ONLY_ONE_DISASSOCIATE_ARRAY,
         DISASSOCIATE_ARRAY_LIMIT, INVALID_ARGUMENT, NO_LICENSE_TO_ASSOCIATE, NOT_ENOUGH_LICENSES,
         NO_LICENSE_TO_DISASSOCIATE, LICENSE_IS_IRREVOCABLE, REGISTERED_USER_NOT_FOUND,
         LICENSE_NOT_FOUND, LICENSE_ALREADY_ASSIGNED, USER_ALREADY_RETIRED, LICENSE_NOT_ASSOCIATED,
         USER_ALREADY_DELETED, FREQUENT_REASSOCIATION, LICENSE_NOT_ELLIGIBLE});
    return table;
}

const ValidResponses& client_config_valid_responses() {
    static const ValidResponses table = makeTable(
        {CLIENTCONTEXT_PARAMETER_EXCEEDED_MAX_WIDTH, COUNTRY_NOT_FOUND, INVALID_KRX_TOKEN});
    return table;
}

Error CatalogueError(int number) { return ErrorResponse(number, zolErrorMessage(number)); }

Error KeyedError(std::string_view key) {
    Error error = entryFor(key);
    if (error.Status == 0) error.Status = defaultStatus;
    return error;
}

void BuildErrorTables() {
    zol_errors();
#define KELVOX_BUILD_TABLE(Name, name, table, operation) table();
    KELVOX_SCRIPTED_API_ROUTES(KELVOX_BUILD_TABLE)
#undef KELVOX_BUILD_TABLE
}

}  // namespace kelvox::sim
