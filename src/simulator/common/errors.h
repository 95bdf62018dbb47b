// Error vocabulary of the ZOL API: the `Error` record that opens every API
// reply, the catalogue of error numbers 9600–9641 with their messages, the
// named response keys that configurations use to script replies with the
// exact reply each one stands for, and the making of a route's table of the
// keys it accepts (each endpoint unit of api/ makes its own).
//
// Used by the API operations (error replies), the scripted-reply check, the
// endpoints' response-key tables and the service configuration. The
// catalogue is built once, on first use or by BuildErrorTables() at
// start-up, and never changes: reading it is thread-safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "json/binding.h"
#include "json/value.h"

namespace kelvox::sim {

// Status of every error reply; a successful reply has status 0.
inline constexpr int defaultStatus = -1;

// The first members of every API reply: "status" (always written),
// "errorMessage" (left out when empty), "errorNumber" (left out when 0).
struct Error {
    int Status = 0;
    std::string ErrorMessage;
    int ErrorCode = 0;

    // Records that open with the error members list these fields first.
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("status", &Error::Status),
                        json::Field("errorMessage", &Error::ErrorMessage, json::kOmitEmpty),
                        json::Field("errorNumber", &Error::ErrorCode, json::kOmitEmpty));

    // Untyped form, numbers as floats like every untyped value.
    json::Value toJson() const;

    bool operator==(const Error&) const = default;
};

// The catalogue's error numbers by name (errors.cpp has their messages).
enum ErrorNumber : int {
    kMissingRequiredArgument = 9600,
    kLoginRequired = 9601,
    kInvalidArgument = 9602,
    kInternalError = 9603,
    kResultNotFound = 9604,
    kAccountStorefrontIncorrect = 9605,
    kErrorConstructingToken = 9606,
    kLicenseIsIrrevocable = 9607,
    kEmptyDovecrestResponse = 9608,
    kRegisteredUserNotFound = 9609,
    kLicenseNotFound = 9610,
    kAdminUserNotFound = 9611,
    kClaimJobFailed = 9612,
    kUnclaimJobFailed = 9613,
    kInvalidDateFormat = 9614,
    kOrgCountryNotFound = 9615,
    kLicenseAlreadyAssigned = 9616,
    kUrlHasMoved = 9617,
    kUserAlreadyRetired = 9618,
    kLicenseNotAssociated = 9619,
    kUserAlreadyDeleted = 9620,
    kTokenExpired = 9621,
    kInvalidAuthenticationToken = 9622,
    kInvalidKrxToken = 9623,
    kLicenseRefunded = 9624,
    kTokenRevoked = 9625,
    kLicenseAssignedToOtherUser = 9626,
    kFrequentReassociation = 9627,
    kLicenseNotEligible = 9628,
    kTokenInapplicableToBatchToken = 9629,
    kTooManyAlreadyAssignedCalls = 9630,
    kTooManyNoLicenseCalls = 9631,
    kTooManyManageCalls = 9632,
    kNoBatchData = 9633,
    kServiceRemoved = 9634,
    kBraskIdCannotBeAssociated = 9635,
    kNoRegisteredUserFound = 9636,
    kFacilitatorNotAllowed = 9637,
    kFacilitatorMissingOrganization = 9638,
    kFacilitatorMemberNotFound = 9639,
    kFacilitatorLookupFailed = 9640,
    kBraskIdAlreadyAssociated = 9641,
};

Error ErrorResponse(int errorCode, std::string errorMsg);
Error ErrorResponseWithStatus(int errorCode, std::string errorMsg, int status);
// The error of a catalogue number with its catalogue message.
Error CatalogueError(int number);
// The error a named response key stands for (below), e.g.
// KeyedError(CLIENTUSERIDSTR_REQUIRED); an unknown key gives status -1 alone.
Error KeyedError(std::string_view key);

// One catalogue entry: the error record, plus the license or users a
// "license already assigned" reply carries.
// LicenseAlreadyAssigned holds a license record ("licenseAlreadyAssigned",
// left out when null); RegUsersAlreadyAssigned a list of user records
// ("regUserAlreadyAssigned", left out when null or an empty list). Both are
// kept in their JSON form, as they come from the configuration's rule.
struct Valid_response : Error {
    json::Value LicenseAlreadyAssigned;
    json::Value RegUsersAlreadyAssigned;

    json::Value toJson() const;

    bool operator==(const Valid_response&) const = default;
};

// The response keys one API route accepts, each with its catalogue entry.
struct ValidResponses {
    std::map<std::string, Valid_response, std::less<>> entries;

    // Exact-key lookup (callers lower-case and trim first); nullptr when the
    // key is not a valid response for this route.
    const Valid_response* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return entries.size(); }
};

// Error number → message, 42 entries (9600–9641), in ascending number order.
const std::map<int, std::string>& zol_errors();
// Message of an error number; empty text for a number outside the catalogue.
const std::string& zolErrorMessage(int number);

// Error reply value {"status": -1, "errorMessage": …, "errorNumber": …}
// with the catalogue message of `number`, or with a message of its own.
json::Value ErrorReply(int number);
json::Value ErrorReply(int number, std::string message);

// Every catalogue entry as {"errorMessage": …, "errorNumber": …}.
json::Array getAllErrors();

// Named response keys.
inline constexpr std::string_view LOGIN_REQUIRED = "login_required";
inline constexpr std::string_view INTERNAL_ERROR = "internal_error";
inline constexpr std::string_view URL_HAS_MOVED = "url_has_moved";
inline constexpr std::string_view TOKEN_HAS_EXPIRED = "token_has_expired";
inline constexpr std::string_view INVALID_AUTHENTICATION_TOKEN = "invalid_authentication_token";
inline constexpr std::string_view TOKEN_REVOKED = "token_revoked";
inline constexpr std::string_view EMPTY_RESPONSE_FROM_DOVECREST = "empty_dovecrest_response";
inline constexpr std::string_view SERVICE_UNAVAILABLE = "service_unavailable";
inline constexpr std::string_view EXPECTED_RESPONSE = "expected_response";
inline constexpr std::string_view LICENSEID_OR_ADAMID_REQUIRED = "licenseid_or_adamid_required";
inline constexpr std::string_view USERID_OR_CLIENTUSERIDSTR_REQUIRED =
    "userid_or_clientuseridstr_required";
inline constexpr std::string_view CLIENTUSERIDSTR_REQUIRED = "clientuseridstr_required";
inline constexpr std::string_view MISSING_LICENSEID_ARGUMENT = "missing_licenseid_argument";
inline constexpr std::string_view ADAMIDSTR_REQUIRED = "adamidstr_required";
inline constexpr std::string_view ADAMIDSTR_INVALID = "adamidstr_invalid";
inline constexpr std::string_view PRICINGPARAM_INVALID = "pricing_param_invalid";
inline constexpr std::string_view ASSOCIATION_ARRAY_REQUIRED =
    "association_disassociation_array_required";
inline constexpr std::string_view INVALID_ARGUMENT = "invalid_argument";
inline constexpr std::string_view NOTHING_TO_CHANGE = "nothing_to_change";
inline constexpr std::string_view CLIENTCONTEXT_PARAMETER_EXCEEDED_MAX_WIDTH =
    "clientcontext_parameter_exceeded_max_width";
inline constexpr std::string_view ONLY_ONE_ASSOCIATE_ARRAY = "one_associate_array_required";
inline constexpr std::string_view ASSOCIATE_ARRAY_LIMIT = "associate_size_exceeded";
inline constexpr std::string_view ONLY_ONE_DISASSOCIATE_ARRAY = "one_disassociate_array_required";
inline constexpr std::string_view DISASSOCIATE_ARRAY_LIMIT = "disassociate_size_exceeded";
inline constexpr std::string_view NO_LICENSE_TO_ASSOCIATE = "no_license_to_associate";
inline constexpr std::string_view NOT_ENOUGH_LICENSES = "not_enough_licenses_to_associate";
inline constexpr std::string_view NO_LICENSE_TO_DISASSOCIATE = "no_license_to_disassociate";
inline constexpr std::string_view RESULT_NOT_FOUND = "result_not_found";
inline constexpr std::string_view ACCOUNT_STOREFRONT_MISMATCH = "account_storefront_mismatch";
inline constexpr std::string_view LICENSE_IS_IRREVOCABLE = "license_is_irrevocable";
inline constexpr std::string_view REGISTERED_USER_NOT_FOUND = "registered_user_not_found";
inline constexpr std::string_view LICENSE_NOT_FOUND = "license_not_found";
inline constexpr std::string_view ADMIN_USER_NOT_FOUND = "admin_user_not_found";
inline constexpr std::string_view FAIL_CREATING_SF_JOB_FOR_CLAIM = "failed_creating_claim_job";
inline constexpr std::string_view FAIL_CREATING_SF_JOB_FOR_UNCLAIM = "failed_creating_unclaim_job";
inline constexpr std::string_view INVALID_DATE_FORMAT = "invalid_date_format";
inline constexpr std::string_view COUNTRY_NOT_FOUND = "org_country_not_found";
inline constexpr std::string_view LICENSE_ALREADY_ASSIGNED = "license_already_assigned";
inline constexpr std::string_view USER_ALREADY_RETIRED = "user_already_retired";
inline constexpr std::string_view LICENSE_NOT_ASSOCIATED = "license_not_associated";
inline constexpr std::string_view USER_ALREADY_DELETED = "user_already_deleted";
inline constexpr std::string_view INVALID_KRX_TOKEN = "invalid_krx_token";
inline constexpr std::string_view LICENSE_REFUNDED = "license_refunded";
inline constexpr std::string_view LICENSE_ALREADY_ASSIGNED_TO_A_DIFFERENT_USER =
    "license_already_assigned_to_a_different_user";
inline constexpr std::string_view FREQUENT_REASSOCIATION = "frequent_reassociation";
inline constexpr std::string_view LICENSE_NOT_ELLIGIBLE = "license_not_elligible";
inline constexpr std::string_view BRASKID_CANT_BE_ASSOCIATED = "braskid_cant_be_associated";
inline constexpr std::string_view NO_REGISTERED_USER_FOUND = "no_registered_user_found";
inline constexpr std::string_view BRASKID_ALREADY_ASSOCIATED = "braskid_already_associated";

// The keys every API route accepts besides "expected_response".
inline constexpr std::string_view kCommonResponseKeys[] = {LOGIN_REQUIRED,
                                                           INTERNAL_ERROR,
                                                           URL_HAS_MOVED,
                                                           TOKEN_HAS_EXPIRED,
                                                           INVALID_AUTHENTICATION_TOKEN,
                                                           TOKEN_REVOKED,
                                                           EMPTY_RESPONSE_FROM_DOVECREST,
                                                           SERVICE_UNAVAILABLE};

// A route's response-key table: the keys every route accepts
// (kCommonResponseKeys and "expected_response") and `route_keys`.
ValidResponses ResponseTable(std::span<const std::string_view> route_keys);

// Builds the catalogue now (start-up); later calls do nothing.
void BuildErrorTables();

}  // namespace kelvox::sim
