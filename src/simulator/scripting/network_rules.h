// One network-behaviour rule of a configuration document: what the way back
// of a reply on an API route does to the client (a delay, a reset, a cut
// reply, a slow body, no reply at all), for a number of uses or a time
// window. The "<route>_network" lists of scripting/configuration.h hold
// them; the network behaviours (network_behaviour.h) count their uses.
//
// Plain records, never changed once decoded.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.h"

namespace kelvox::sim {

// Behaviour names ("behaviour", in lower case, blanks at both ends removed).
inline constexpr std::string_view kNetworkDelay = "delay";
inline constexpr std::string_view kNetworkReset = "reset";
inline constexpr std::string_view kNetworkCut = "cut";
inline constexpr std::string_view kNetworkSlowBody = "slow_body";
inline constexpr std::string_view kNetworkNoReply = "no_reply";

struct NetworkRule {
    std::string Behaviour;              // "behaviour": one of the names above
    std::int64_t Ms = 0;                // "ms": delay before the behaviour
    std::int64_t Min_ms = 0;            // "min_ms", "max_ms": a delay drawn from
    std::int64_t Max_ms = 0;            //   this range instead, when max_ms > 0
    std::int64_t Body_bytes = 0;        // "body_bytes": cut: body bytes sent
    std::int64_t Bytes_per_second = 0;  // "bytes_per_second": slow_body's rate
    std::int64_t Count = 0;             // "count": uses left
    std::string Window;                 // "window": seconds or RFC 3339 time

    using R = NetworkRule;
    static constexpr unsigned kOmit = json::kOmitEmpty;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("behaviour", &R::Behaviour), json::Field("ms", &R::Ms, kOmit),
        json::Field("min_ms", &R::Min_ms, kOmit), json::Field("max_ms", &R::Max_ms, kOmit),
        json::Field("body_bytes", &R::Body_bytes, kOmit),
        json::Field("bytes_per_second", &R::Bytes_per_second, kOmit),
        json::Field("count", &R::Count, kOmit), json::Field("window", &R::Window, kOmit));
};
using NetworkRuleList = std::vector<NetworkRule>;

}  // namespace kelvox::sim
