// Scripted replies: decides, before an API operation runs, whether the
// request gets an answer scripted by the configuration in force (error
// replies a given number of times, service-unavailable windows with
// Retry-After).
//
// A rule is usable when its count is at least 1 and its response name (the
// "response" text in lower case, blanks at both ends removed) is a key of
// the endpoint's catalogue; the first usable rule of the route's list is
// used and its count goes down by one. A service-unavailable answer opens a
// window for the route: it closes at the first whole second, counted from
// its opening, at or past its end instant, and until then every request on
// the route is answered 503. Windows belong to the server and survive
// configuration changes.
//
// Configurations are never changed once installed: the uses left of each
// rule, and the Retry-After text a rule receives when its own is unusable,
// are kept here, beside the rule's list, for as long as some configuration
// holds that list (so counts that a reinstalled configuration used up stay
// used up). One ScriptedReplies object belongs to the server; its members
// may be called from any thread, and each request's whole decision is
// serialised, so two requests never both use a rule's last count.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock/clock.h"
#include "json/value.h"
#include "simulator/common/random.h"
#include "simulator/scripting/configuration.h"

namespace kelvox::sim {

class ServerContext;
struct ValidResponses;

struct PredefinedResponse {
    int httpstatus = 0;               // HTTP status to send
    int status = 0;                   // 0: no scripted answer, run the operation
    std::optional<json::Value> body;  // reply body, when any
    std::string header;               // Retry-After text for a 503
};

// The instant a usable Retry-After text denotes, with the zone it was given
// in (none: local time, for a number of seconds).
struct RetryAfterEnd {
    SysTime instant;
    std::optional<int> offset_seconds;
};

// An RFC 3339 time strictly after `now`, or a base-10 integer of at least 1
// (seconds from `now`); anything else is not usable.
std::optional<RetryAfterEnd> checkRetryAfter(std::string_view retryAfter, SysTime now);

// One route's Retry-After window.
struct RetryAfterWindow {
    RetryAfterEnd end;  // what clients are told
    SysTime closes;     // the first whole second from the opening at or past end
};

// A rule as it stands now: uses left and its Retry-After text.
struct RuleState {
    std::int64_t count = 0;
    std::string retry_after;
};

class ScriptedReplies {
public:
    // Windows follow `clock`; random Retry-After texts come from `random`.
    ScriptedReplies(const Clock& clock, Random& random) : clock_(clock), random_(random) {}
    ScriptedReplies(const ScriptedReplies&) = delete;
    ScriptedReplies& operator=(const ScriptedReplies&) = delete;

    // The decision for one request on `route` under `config` (none: no
    // rules).
    PredefinedResponse Decide(const Configuration* config, const std::string& route,
                              const ValidResponses& valid_responses);
    // `config` as it stands now: a copy whose response lists show each
    // rule's uses left and Retry-After text.
    Configuration Current(const Configuration& config) const;
    // The window of `route` while it is open.
    std::optional<RetryAfterWindow> OpenWindow(std::string_view route) const;

private:
    struct ListState {
        std::weak_ptr<const ResponseList> list;
        std::vector<RuleState> rules;
    };
    std::vector<RuleState>& StateOf(const std::shared_ptr<ResponseList>& list);
    const std::vector<RuleState>* FindState(const std::shared_ptr<ResponseList>& list) const;
    PredefinedResponse OpenWindowReply(const std::string& route, const RuleState& rule,
                                       std::optional<RetryAfterEnd> end);

    const Clock& clock_;
    Random& random_;
    mutable std::mutex mutex_;
    std::unordered_map<const ResponseList*, ListState> lists_;
    std::unordered_map<std::string, RetryAfterWindow> windows_;
};

// The decision for one request on `resource` with the server's scripted
// replies and configuration in force.
PredefinedResponse handlePredefinedResponse(ServerContext& server, const std::string& resource,
                                            const ValidResponses& valid_responses);

}  // namespace kelvox::sim
