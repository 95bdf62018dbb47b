// Network behaviours: decides, for each request on an API route, whether the
// way back of its reply misbehaves as the configuration in force says (the
// "<route>_network" lists): a delay, a connection reset before any reply, a
// reply cut off after its header or part of its body, a body sent slowly, or
// no reply until the client gives up.
//
// Counted as scripted replies are (predefined_responses.h): a rule is usable
// when its count is at least 1 and its behaviour name (lower case, blanks at
// both ends removed) is known; the first usable rule of the route's list is
// used and its count goes down by one. A rule with a usable "window" (a
// number of seconds, or an RFC 3339 time ahead, as "retry_after") opens a
// window for the route when it is used: until the server's clock reaches
// its end, every request on the route gets the rule's behaviour and no rule
// is used. Uses left are kept per list for as long as some configuration
// holds it (so /reset brings back the start configuration's rules with the
// uses they had left); windows belong to the server and survive
// configuration changes.
//
// The request itself is served as usual whatever the behaviour: the
// operation runs and changes the store at once, and its exchange is logged
// when the reply is handed over; only the reply's way back is affected.
//
// One NetworkBehaviours object belongs to the server; its members may be
// called from any thread (one mutex inside).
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
#include "http/message.h"
#include "simulator/common/random.h"
#include "simulator/scripting/configuration.h"
#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

// Entry type of a network behaviour's use in the event log.
inline constexpr std::string_view kLogNetworkBehaviour = "Network Behaviour";

// One use of a rule: its behaviour name and how the reply goes out.
struct NetworkUse {
    std::string behaviour;
    http::Delivery delivery;
};

// The delivery a rule asks for (the delay drawn from `random` when it gives
// a range).
http::Delivery DeliveryOf(const NetworkRule& rule, Random& random);

// The event-log entry of a use on `route`: {"route", "behaviour", "ms"}
// plus "body_bytes" for a cut and "bytes_per_second" for a slow body.
LogEntry NetworkLogEntry(std::string_view route, const NetworkUse& use);

class NetworkBehaviours {
public:
    // Times on `clock`; delays in a range drawn from `random` (the server's,
    // so that a seeded run draws the same delays).
    NetworkBehaviours(const Clock& clock, Random& random) : clock_(clock), random_(random) {}
    NetworkBehaviours(const NetworkBehaviours&) = delete;
    NetworkBehaviours& operator=(const NetworkBehaviours&) = delete;

    // The behaviour for one request on `route` under `config` (none: no
    // rules), or none.
    std::optional<NetworkUse> Decide(const Configuration* config, const std::string& route);
    // `config` with each network rule's uses left.
    Configuration Current(const Configuration& config) const;

private:
    struct ListState {
        std::weak_ptr<const NetworkRuleList> list;
        std::vector<std::int64_t> counts;
    };
    struct Window {
        NetworkRule rule;
        SysTime closes;
    };
    std::vector<std::int64_t>& CountsOf(const std::shared_ptr<NetworkRuleList>& list);

    const Clock& clock_;
    Random& random_;
    mutable std::mutex mutex_;
    std::unordered_map<const NetworkRuleList*, ListState> lists_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace kelvox::sim
