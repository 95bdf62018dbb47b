// Configuration documents: which service token the simulator accepts, which
// licenses it inserts and which users it associates on a schedule, and which
// scripted replies each ZOL endpoint gives before behaving normally.
//
// A document is one JSON object; every key is optional, keys match without
// regard to letter case (an exact match wins), unknown keys are ignored and
// null leaves a section absent ("license", "user_list" and "users" hold the
// license and user records of the store):
//   {"stoken": {"token", "expDate", "orgName", "braskId", "countryCode"},
//    "license_insertions": [{"initial_delay_in_seconds", "interval_in_seconds",
//                            "max_event_count", "license", "licenses_per_event"}],
//    "associate_users": {"interval_in_seconds", "initial_delay_in_seconds",
//                        "max_event_count", "user_list", "users_per_event"},
//    "<endpoint>_responses": [{"license", "users", "response", "count",
//                              "retry_after"}], ...,
//    "<endpoint>_network": [{"behaviour", "ms", "min_ms", "max_ms", "body_bytes",
//                            "bytes_per_second", "count", "window"}], ...}
// A wrong type anywhere (a text or fraction where an integer belongs, a
// number where a list belongs) rejects the whole document.
//
// Sections are held through shared pointers: merging hands the very same
// section objects from one configuration to another, so counts that the
// scripted replies use up under one configuration stay used up wherever the
// list is held (the scripted replies keep them per list,
// predefined_responses.h). A configuration is never changed once installed.
// Built by the start command, the /configure route and the configure
// command; read from any request or schedule thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/binding.h"
#include "json/value.h"
#include "simulator/scripting/configuration_keys.h"
#include "simulator/scripting/network_rules.h"
#include "simulator/scripting/token.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// The "stoken" section: the token keys plus two values of the client
// configuration endpoint.
struct TokenConfiguration : TokenKeys {
    std::string Brask_id;      // "braskId"
    std::string Country_code;  // "countryCode"

    static constexpr auto kJsonFields = std::tuple_cat(
        TokenKeys::kJsonFields,
        std::make_tuple(
            json::Field("braskId", &TokenConfiguration::Brask_id, json::kOmitEmpty),
            json::Field("countryCode", &TokenConfiguration::Country_code, json::kOmitEmpty)));
};

// One scripted-reply rule.
struct Response {
    std::shared_ptr<License> LicenseAlreadyAssigned;  // "license"
    std::vector<User> RegUsersAlreadyAssigned;        // "users"
    std::string Response;                    // "response": a response key or "expected_response"
    std::int64_t Number_of_repetitions = 0;  // "count": uses left
    std::string RetryAfter;                  // "retry_after": seconds or RFC 3339 time

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("license", &Response::LicenseAlreadyAssigned),
                        json::Field("users", &Response::RegUsersAlreadyAssigned, json::kOmitEmpty),
                        json::Field("response", &Response::Response),
                        json::Field("count", &Response::Number_of_repetitions, json::kOmitEmpty),
                        json::Field("retry_after", &Response::RetryAfter, json::kOmitEmpty));
};
using ResponseList = std::vector<Response>;

// One license insertion schedule as configured.
struct LicenseConcurrentAction {
    std::int64_t Initial_delay_in_seconds = 0;
    std::int64_t Interval_in_seconds = 0;
    std::int64_t Max_event_count = 0;
    sim::License License;
    std::int64_t Licenses_per_event = 0;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("initial_delay_in_seconds", &LicenseConcurrentAction::Initial_delay_in_seconds),
        json::Field("interval_in_seconds", &LicenseConcurrentAction::Interval_in_seconds),
        json::Field("max_event_count", &LicenseConcurrentAction::Max_event_count),
        json::Field("license", &LicenseConcurrentAction::License),
        json::Field("licenses_per_event", &LicenseConcurrentAction::Licenses_per_event));
};
using LicenseInsertions = std::vector<std::shared_ptr<LicenseConcurrentAction>>;

// The user association schedule as configured (only "clientUserIdStr" of
// the listed users is used).
struct UserConcurrentAction {
    std::int64_t Interval_in_seconds = 0;
    std::int64_t Initial_delay_in_seconds = 0;
    std::int64_t Max_event_count = 0;
    std::vector<User> User_list;
    std::int64_t Users_per_event = 0;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("interval_in_seconds", &UserConcurrentAction::Interval_in_seconds),
        json::Field("initial_delay_in_seconds", &UserConcurrentAction::Initial_delay_in_seconds),
        json::Field("max_event_count", &UserConcurrentAction::Max_event_count),
        json::Field("user_list", &UserConcurrentAction::User_list),
        json::Field("users_per_event", &UserConcurrentAction::Users_per_event));
};

// The scripted-reply lists a document may hold, one per ZOL endpoint that
// can be scripted, in the document's key order (the order a configuration
// is written in). X(Name, name) stands for the member Name_responses, the
// key "name_responses" and the route "/name". These keys are the
// document's vocabulary: the endpoints themselves are api/'s
// (api/endpoints.h lists them, in this order).
#define KELVOX_RESPONSE_LISTS(X)                                  \
    X(RegisterZOLUserSrv, registerZOLUserSrv)                     \
    X(GetZOLUserSrv, getZOLUserSrv)                               \
    X(GetZOLUsersSrv, getZOLUsersSrv)                             \
    X(GetZOLLicensesSrv, getZOLLicensesSrv)                       \
    X(GetZOLAssetsSrv, getZOLAssetsSrv)                           \
    X(RetireZOLUserSrv, retireZOLUserSrv)                         \
    X(AssociateZOLLicenseSrv, associateZOLLicenseSrv)             \
    X(DisassociateZOLLicenseSrv, disassociateZOLLicenseSrv)       \
    X(EditZOLUserSrv, editZOLUserSrv)                             \
    X(ManageZOLLicensesByAdamIdSrv, manageZOLLicensesByAdamIdSrv) \
    X(ZOLClientConfigSrv, ZOLClientConfigSrv)

struct Configuration {
    std::shared_ptr<TokenConfiguration> Token_Config;         // "stoken"
    std::shared_ptr<LicenseInsertions> License_insertions;    // "license_insertions"
    std::shared_ptr<UserConcurrentAction> User_associations;  // "associate_users"
    // One scripted-reply list per scriptable route: RegisterZOLUserSrv_responses
    // and the others of KELVOX_RESPONSE_LISTS.
#define KELVOX_RESPONSE_LIST_MEMBER(Name, name) std::shared_ptr<ResponseList> Name##_responses;
    KELVOX_RESPONSE_LISTS(KELVOX_RESPONSE_LIST_MEMBER)
#undef KELVOX_RESPONSE_LIST_MEMBER
    // One network-behaviour list per scriptable route: RegisterZOLUserSrv_network
    // and the others, keyed "name_network".
#define KELVOX_NETWORK_LIST_MEMBER(Name, name) std::shared_ptr<NetworkRuleList> Name##_network;
    KELVOX_RESPONSE_LISTS(KELVOX_NETWORK_LIST_MEMBER)
#undef KELVOX_NETWORK_LIST_MEMBER
    // The token requests must present; never written as JSON. Compared by
    // identity when a configuration is installed.
    std::shared_ptr<const SToken> token;

    // The rule list of an endpoint's route path (exact match), or null. The
    // list itself, not a copy: scripted replies change its rules in place.
    std::shared_ptr<ResponseList> PredefinedResponseForRequest(std::string_view route) const;

    using C = Configuration;
    static constexpr unsigned kList = json::kOmitEmpty;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("stoken", &C::Token_Config),
                        json::Field("license_insertions", &C::License_insertions, kList),
                        json::Field("associate_users", &C::User_associations)
#define KELVOX_RESPONSE_LIST_FIELD(Name, name) \
    , json::Field(#name "_responses", &C::Name##_responses, kList)
                            KELVOX_RESPONSE_LISTS(KELVOX_RESPONSE_LIST_FIELD)
#define KELVOX_NETWORK_LIST_FIELD(Name, name) \
    , json::Field(#name "_network", &C::Name##_network, kList)
                                KELVOX_RESPONSE_LISTS(KELVOX_NETWORK_LIST_FIELD));
#undef KELVOX_RESPONSE_LIST_FIELD
#undef KELVOX_NETWORK_LIST_FIELD
};

// A response-list field with its document key and route path.
struct ResponseListField {
    std::shared_ptr<ResponseList> Configuration::*field;
    std::string_view key;
    std::string_view route;
};
// The lists in document order.
const std::vector<ResponseListField>& ResponseListFields();

// A network-behaviour list field with its document key and route path.
struct NetworkListField {
    std::shared_ptr<NetworkRuleList> Configuration::*field;
    std::string_view key;
    std::string_view route;
};
// The network-behaviour lists in document order.
const std::vector<NetworkListField>& NetworkListFields();
// The network-behaviour list of a route path (exact match), or null.
std::shared_ptr<NetworkRuleList> NetworkRulesForRoute(const Configuration& config,
                                                      std::string_view route);

// The default configuration: default token keys (expiring a year after
// `now`) and their token, nothing else.
std::shared_ptr<Configuration> NewConfiguration(SysTime now);

// The most schedule rules one configuration may hold: its license
// insertion rules and its user association rule together.
inline constexpr std::size_t kMaxScheduleRules = 1000;

// Decodes one document into a configuration without defaults (no stoken
// section, no token). On failure writes the debug line "Failed to parse
// JSON file", reports the error with dpanic and returns it. A document of
// more than kMaxScheduleRules schedule rules is refused.
std::expected<std::shared_ptr<Configuration>, std::string> NewConfigurationWithData(
    std::string_view data);

// Copies each section the source has into the target, replacing the
// target's section whole; an stoken section also replaces the target's
// token with the section's encoding.
void MergeConfiguration(Configuration& target, const Configuration& source);

// The whole content of a file; the error ("open <path>: ..." or "read
// <path>: ...") names the file.
std::expected<std::string, std::string> ReadFileText(const std::string& path);

// Reads, decodes and merges the files in order into a configuration without
// defaults. The first file that cannot be read or decoded ends it with that
// error. Each key and response name of a file that the simulator does not
// know is warned about on standard error, naming the file (response names
// checked against `tables`, those of the scripted lists in their order).
std::expected<std::shared_ptr<Configuration>, std::string> parseConfigurationFiles(
    const std::vector<std::string>& paths, ScriptedListTables tables = {});

// The JSON form: keys in field order, absent or empty sections left out,
// counts and retry_after values as the document gave them (the scripted
// replies' Current shows them as they stand now).
json::Value ConfigurationToJson(const Configuration& config);

}  // namespace kelvox::sim
