#include "simulator/common/errors.h"

#include <utility>

#include "simulator/common/settings.h"

namespace kelvox::sim {

// The fields come out in the order status, errorMessage, errorNumber. Status is written even when
// it is 0, while an empty message and a zero error number are left out, so an Error holding only
// 503 becomes an object with the single field "status".
json::Value Error::toJson() const {
    json::Object out;
    out.push_back("status", Status);
    if (!ErrorMessage.empty()) out.push_back("errorMessage", ErrorMessage);
    if (ErrorCode != 0) out.push_back("errorNumber", ErrorCode);
    return out;
}

// Extends the base reply with up to two further fields, placed after those of Error. Calling
// as_object on the result is valid because Error::toJson returns a value built from an Object.
json::Value Valid_response::toJson() const {
    json::Value out = Error::toJson();
    if (!LicenseAlreadyAssigned.is_null()) {
        out.as_object().push_back("licenseAlreadyAssigned", LicenseAlreadyAssigned);
    }
    // A null value and an empty array are both left out; an array with one element is written, and
    // so is a non-null value that is not an array, since the emptiness test applies to arrays
    // alone.
    const json::Array* users = RegUsersAlreadyAssigned.if_array();
    if (!RegUsersAlreadyAssigned.is_null() && !(users && users->empty())) {
        out.as_object().push_back("regUserAlreadyAssigned", RegUsersAlreadyAssigned);
    }
    return out;
}

// Covers the common case in which the HTTP status is defaultStatus; use ErrorResponseWithStatus
// when the status itself carries meaning, as entryFor does for 503.
Error ErrorResponse(int errorCode, std::string errorMsg) {
    return ErrorResponseWithStatus(errorCode, std::move(errorMsg), defaultStatus);
}

// The arguments come code first, but the braces fill Error by position as status, message, code.
// Reordering the members of Error would swap the two integers here without a compile error.
Error ErrorResponseWithStatus(int errorCode, std::string errorMsg, int status) {
    return Error{status, std::move(errorMsg), errorCode};
}

// Gives null for a key the route does not accept, so callers must test the result. The pointer
// refers into this table and holds only while the table and that entry exist.
const Valid_response* ValidResponses::find(std::string_view key) const {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

namespace {

// The account portal's address without its trailing slash.
std::string portalAddress() {
    // At most one slash is removed, so an address ending in two keeps one. The token-expired
    // message puts a full stop directly after this text, which would otherwise read "/.".
    std::string_view url = kAccountPortalURL;
    if (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

// Built at run time rather than as a constant because the kTokenExpired text is joined with the
// portal address. Numbers must be unique: std::map keeps the first of two equal keys and drops the
// second silently.
std::map<int, std::string> buildCatalogue() {
    return {
        {kMissingRequiredArgument, "Missing required argument"},
        {kLoginRequired, "Login required"},
        {kInvalidArgument, "Invalid argument"},
        {kInternalError, "Internal error"},
        {kResultNotFound, "Result not found"},
        {kAccountStorefrontIncorrect, "Account storefront incorrect"},
        {kErrorConstructingToken, "Error constructing token"},
        {kLicenseIsIrrevocable, "License is irrevocable"},
        {kEmptyDovecrestResponse, "Empty response from Dovecrest service"},
        {kRegisteredUserNotFound, "Registered user not found"},
        {kLicenseNotFound, "License not found"},
        {kAdminUserNotFound, "Admin user not found"},
        {kClaimJobFailed, "Failed to create claim job"},
        {kUnclaimJobFailed, "Failed to create unclaim job"},
        {kInvalidDateFormat, "Invalid date format"},
        {kOrgCountryNotFound, "OrgCountry not found"},
        {kLicenseAlreadyAssigned, "License already assigned"},
        {kUrlHasMoved,
         "The URL has been moved. Please call ZOLServiceConfigSrv to find the new URL."},
        {kUserAlreadyRetired, "The user has already been retired."},
        {kLicenseNotAssociated, "License not associated"},
        {kUserAlreadyDeleted, "The user has already been deleted."},
        {kTokenExpired,
         "The token has expired. You need to generate a new token online using your "
         "organization's account at " +
             portalAddress() + "."},
        {kInvalidAuthenticationToken, "Invalid authentication token"},
        {kInvalidKrxToken, "Invalid KRX token"},
        {kLicenseRefunded, "License was refunded and is no longer valid."},
        {kTokenRevoked, "The sToken has been revoked"},
        {kLicenseAssignedToOtherUser, "License already assigned to other user"},
        {kFrequentReassociation, "License disassociation fail due to frequent reassociation"},
        {kLicenseNotEligible, "License not elegible for device assignment."},
        {kTokenInapplicableToBatchToken, "The sToken is inapplicable to batchToken"},
        {kTooManyAlreadyAssignedCalls,
         "Too many recent identical calls were made to assign a license that failed due to "
         "license being already assigned to the user or device"},
        {kTooManyNoLicenseCalls,
         "Too many recent identical calls were made to assign a license that failed due to no "
         "license being being available."},
        {kTooManyManageCalls, "Too many recent calls to manage licenses with identical requests"},
        {kNoBatchData, "No batch data recovered for token."},
        {kServiceRemoved, "Service removed."},
        {kBraskIdCannotBeAssociated, "Brask ID can't be associated with registered user."},
        {kNoRegisteredUserFound, "No registered user found."},
        {kFacilitatorNotAllowed, "Facilitator operation not allowed."},
        {kFacilitatorMissingOrganization, "Facilitator missing Organization ID."},
        {kFacilitatorMemberNotFound, "Facilitator group member not found."},
        {kFacilitatorLookupFailed, "Facilitator group member look-up failed."},
        {kBraskIdAlreadyAssociated, "Brask ID already associated to registered user."},
    };
}

// A response key with its error number and message; an empty message stands
// for the catalogue message of the number.
struct KeyEntry {
    // Both views point at constant text and own nothing, which lets the whole list be constexpr.
    std::string_view key;
    int number;
    std::string_view message;
};

// Several keys may share one number and differ only in message: eight of them carry
// kMissingRequiredArgument, so a number cannot be mapped back to a key. SERVICE_UNAVAILABLE and
// EXPECTED_RESPONSE have no row because entryFor handles them before searching here. A new key
// needs a row, or entryFor returns a blank entry for it.
constexpr KeyEntry kKeyEntries[] = {
    {LOGIN_REQUIRED, kLoginRequired, "Login required"},
    {INTERNAL_ERROR, kInternalError, "Internal error"},
    {URL_HAS_MOVED, kUrlHasMoved, ""},
    {TOKEN_HAS_EXPIRED, kTokenExpired, ""},
    {INVALID_AUTHENTICATION_TOKEN, kInvalidAuthenticationToken, "Invalid authentication token"},
    {TOKEN_REVOKED, kTokenRevoked, "The sToken has been revoked"},
    {EMPTY_RESPONSE_FROM_DOVECREST, kEmptyDovecrestResponse,
     "Empty response from Dovecrest service"},
    {LICENSEID_OR_ADAMID_REQUIRED, kMissingRequiredArgument,
     "\"licenseId\" or \"adamId\" is required argument."},
    {USERID_OR_CLIENTUSERIDSTR_REQUIRED, kMissingRequiredArgument,
     "\"userId\" or \"clientUserIdStr\" is required argument."},
    {CLIENTUSERIDSTR_REQUIRED, kMissingRequiredArgument,
     "\"clientUserIdStr\" is required argument."},
    {MISSING_LICENSEID_ARGUMENT, kMissingRequiredArgument, "Missing \"licenseId\" argument."},
    {ADAMIDSTR_REQUIRED, kMissingRequiredArgument, "\"adamIdStr\" is required."},
    {ADAMIDSTR_INVALID, kMissingRequiredArgument, "\"adamIdStr\" is invalid."},
    {PRICINGPARAM_INVALID, kMissingRequiredArgument, "\"pricingParam\" is invalid."},
    {ASSOCIATION_ARRAY_REQUIRED, kMissingRequiredArgument,
     "Either an associate or a disassociate array is required."},
    {INVALID_ARGUMENT, kInvalidArgument, "Invalid argument"},
    {NOTHING_TO_CHANGE, kInvalidArgument, "Nothing to change"},
    {CLIENTCONTEXT_PARAMETER_EXCEEDED_MAX_WIDTH, kInvalidArgument,
     "The clientContext parameter exceeded max width of 255"},
    {ONLY_ONE_ASSOCIATE_ARRAY, kInvalidArgument, "Only one associate array is allowed at a time."},
    {ASSOCIATE_ARRAY_LIMIT, kInvalidArgument, "Associate array size over the limit of 1000."},
    {ONLY_ONE_DISASSOCIATE_ARRAY, kInvalidArgument,
     "Only one disassociate array is allowed at a time."},
    {DISASSOCIATE_ARRAY_LIMIT, kInvalidArgument, "Disassociate array size over the limit of 1000."},
    {NO_LICENSE_TO_ASSOCIATE, kInvalidArgument, "No license to associate."},
    {NOT_ENOUGH_LICENSES, kInvalidArgument, "Not enough license available to associate."},
    {NO_LICENSE_TO_DISASSOCIATE, kInvalidArgument, "No license to disassociate."},
    {RESULT_NOT_FOUND, kResultNotFound, "Result not found"},
    {ACCOUNT_STOREFRONT_MISMATCH, kAccountStorefrontIncorrect, "Account storefront incorrect"},
    {LICENSE_IS_IRREVOCABLE, kLicenseIsIrrevocable, "License is irrevocable"},
    {REGISTERED_USER_NOT_FOUND, kRegisteredUserNotFound, "Registered user not found"},
    {LICENSE_NOT_FOUND, kLicenseNotFound, "License not found"},
    {ADMIN_USER_NOT_FOUND, kAdminUserNotFound, "Admin user not found"},
    {FAIL_CREATING_SF_JOB_FOR_CLAIM, kClaimJobFailed, "Failed to create claim job"},
    {FAIL_CREATING_SF_JOB_FOR_UNCLAIM, kUnclaimJobFailed, "Failed to create unclaim job"},
    {INVALID_DATE_FORMAT, kInvalidDateFormat, "Invalid date format"},
    {COUNTRY_NOT_FOUND, kOrgCountryNotFound, "OrgCountry not found"},
    {LICENSE_ALREADY_ASSIGNED, kLicenseAlreadyAssigned, "License already assigned"},
    {USER_ALREADY_RETIRED, kUserAlreadyRetired, "The user has already been retired."},
    {LICENSE_NOT_ASSOCIATED, kLicenseNotAssociated, "License not associated"},
    {USER_ALREADY_DELETED, kUserAlreadyDeleted, "The user has already been deleted."},
    {INVALID_KRX_TOKEN, kInvalidKrxToken, "Invalid KRX token"},
    {LICENSE_REFUNDED, kLicenseRefunded, "License was refunded and is no longer valid."},
    {LICENSE_ALREADY_ASSIGNED_TO_A_DIFFERENT_USER, kLicenseAssignedToOtherUser,
     "License already assigned to other user"},
    {FREQUENT_REASSOCIATION, kFrequentReassociation,
     "License disassociation fail due to frequent reassociation"},
    {LICENSE_NOT_ELLIGIBLE, kLicenseNotEligible, "License not elegible for device assignment."},
    {BRASKID_CANT_BE_ASSOCIATED, kBraskIdCannotBeAssociated,
     "Brask ID can't be associated with registered user."},
    {NO_REGISTERED_USER_FOUND, kNoRegisteredUserFound, "No registered user found."},
    {BRASKID_ALREADY_ASSOCIATED, kBraskIdAlreadyAssociated,
     "Brask ID already associated to registered user."},
};

// Makes the default reply for a key from the key alone, so the same key gives the same entry in
// whichever table asks. RESULT_NOT_FOUND, for example, yields defaultStatus, the number
// kResultNotFound and "Result not found".
Valid_response entryFor(std::string_view key) {
    Valid_response entry;
    if (key == SERVICE_UNAVAILABLE) {
        // Assigns the Error part only, leaving the two already-assigned fields of Valid_response
        // at their defaults. With number 0 and no text, toJson then writes nothing but the status
        // 503.
        static_cast<Error&>(entry) = ErrorResponseWithStatus(0, "", 503);
        return entry;
    }
    // The expected response is no error, so its entry stays as constructed, with no message,
    // number or status set here.
    if (key == EXPECTED_RESPONSE) return entry;
    for (const KeyEntry& k : kKeyEntries) {
        if (k.key != key) continue;
        // URL_HAS_MOVED and TOKEN_HAS_EXPIRED have an empty message in the list and take this path
        // to the catalogue.
        std::string message =
            k.message.empty() ? zolErrorMessage(k.number) : std::string(k.message);
        static_cast<Error&>(entry) = ErrorResponse(k.number, std::move(message));
        return entry;
    }
    return entry;  // unreachable for the keys the tables name
}

}  // namespace

ValidResponses ResponseTable(std::span<const std::string_view> route_keys) {
    ValidResponses table;
    for (std::string_view key : kCommonResponseKeys)
        table.entries.emplace(std::string(key), entryFor(key));
    table.entries.emplace(std::string(EXPECTED_RESPONSE), entryFor(EXPECTED_RESPONSE));
    for (std::string_view key : route_keys) table.entries.emplace(std::string(key), entryFor(key));
    return table;
}

// The catalogue is built on the first call, and the language guarantees that this happens once
// even if several threads arrive together. The reference stays valid until static objects are
// destroyed at exit.
const std::map<int, std::string>& zol_errors() {
    static const std::map<int, std::string> catalogue = buildCatalogue();
    return catalogue;
}

// An unknown number gives a reference to a static empty string rather than failing, so the result
// can always be bound or copied.
const std::string& zolErrorMessage(int number) {
    static const std::string none;
    auto it = zol_errors().find(number);
    return it == zol_errors().end() ? none : it->second;
}

json::Value ErrorReply(int number) {
    return ErrorReply(number, zolErrorMessage(number));
}

// Lets a caller keep the number but word the message itself; the text is not compared with the
// catalogue.
json::Value ErrorReply(int number, std::string message) {
    return ErrorResponse(number, std::move(message)).toJson();
}

// Items follow ascending error number, the iteration order of std::map. They are put together here
// instead of through Error::toJson, so they have no status field and errorMessage precedes
// errorNumber.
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

Error CatalogueError(int number) {
    return ErrorResponse(number, zolErrorMessage(number));
}

// Takes the entry a table would hold by default, so the associate route's own wording does not
// appear here. Copying into Error drops the already-assigned fields.
Error KeyedError(std::string_view key) {
    Error error = entryFor(key);
    // A status of 0 is not a usable HTTP status and becomes defaultStatus; the 503 of
    // SERVICE_UNAVAILABLE is kept.
    if (error.Status == 0) error.Status = defaultStatus;
    return error;
}

void BuildErrorTables() {
    zol_errors();
}

}  // namespace kelvox::sim
