#include "simulator/scripting/network_behaviour.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "simulator/common/request_values.h"
#include "simulator/scripting/predefined_responses.h"

namespace kelvox::sim {
namespace {

std::string BehaviourName(std::string_view text) {
    std::string name(TrimSpace(text));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::optional<http::Delivery::Mode> ModeOf(std::string_view name) {
    using Mode = http::Delivery::Mode;
    if (name == kNetworkDelay) return Mode::Whole;
    if (name == kNetworkReset) return Mode::Reset;
    if (name == kNetworkCut) return Mode::Cut;
    if (name == kNetworkSlowBody) return Mode::Dribble;
    if (name == kNetworkNoReply) return Mode::Withhold;
    return std::nullopt;
}

// Delays and sizes beyond these are read as these.
constexpr std::int64_t kMaxDelayMs = std::int64_t{24} * 3600 * 1000;
constexpr std::int64_t kMaxBytes = std::int64_t{1} << 40;

std::int64_t DelayMs(const NetworkRule& rule, Random& random) {
    if (rule.Max_ms <= 0) return std::clamp<std::int64_t>(rule.Ms, 0, kMaxDelayMs);
    std::int64_t low = std::clamp<std::int64_t>(rule.Min_ms, 0, kMaxDelayMs);
    std::int64_t high = std::clamp<std::int64_t>(rule.Max_ms, low, kMaxDelayMs);
    return low + random.RandomInt(high - low + 1) - 1;
}

NetworkUse UseOf(const NetworkRule& rule, Random& random) {
    return {BehaviourName(rule.Behaviour), DeliveryOf(rule, random)};
}

}  // namespace

http::Delivery DeliveryOf(const NetworkRule& rule, Random& random) {
    http::Delivery delivery;
    delivery.mode = ModeOf(BehaviourName(rule.Behaviour)).value_or(http::Delivery::Mode::Whole);
    delivery.delay = std::chrono::milliseconds(DelayMs(rule, random));
    delivery.body_bytes =
        static_cast<std::size_t>(std::clamp<std::int64_t>(rule.Body_bytes, 0, kMaxBytes));
    delivery.bytes_per_second =
        static_cast<std::size_t>(std::clamp<std::int64_t>(rule.Bytes_per_second, 1, kMaxBytes));
    return delivery;
}

LogEntry NetworkLogEntry(std::string_view route, const NetworkUse& use) {
    LogEntry entry;
    entry.Type = kLogNetworkBehaviour;
    entry.Description = fmt::format("{} on {}", use.behaviour, route);
    json::Object info;
    info.push_back("route", json::Value(route));
    info.push_back("behaviour", json::Value(use.behaviour));
    info.push_back("ms", json::Value(static_cast<std::int64_t>(use.delivery.delay.count())));
    if (use.delivery.mode == http::Delivery::Mode::Cut)
        info.push_back("body_bytes",
                       json::Value(static_cast<std::int64_t>(use.delivery.body_bytes)));
    if (use.delivery.mode == http::Delivery::Mode::Dribble)
        info.push_back("bytes_per_second",
                       json::Value(static_cast<std::int64_t>(use.delivery.bytes_per_second)));
    entry.Info = std::move(info);
    return entry;
}

std::vector<std::int64_t>& NetworkBehaviours::CountsOf(
    const std::shared_ptr<NetworkRuleList>& list) {
    auto found = lists_.find(list.get());
    if (found != lists_.end() && !found->second.list.expired()) return found->second.counts;
    // Lists no configuration holds any longer are forgotten; one of them may
    // have had this list's address.
    std::erase_if(lists_, [](const auto& entry) { return entry.second.list.expired(); });
    auto& state = lists_[list.get()];
    state.list = list;
    state.counts.clear();
    for (const NetworkRule& rule : *list) state.counts.push_back(rule.Count);
    return state.counts;
}

std::optional<NetworkUse> NetworkBehaviours::Decide(const Configuration* config,
                                                    const std::string& route) {
    std::lock_guard lock(mutex_);
    const SysTime now = clock_.Now();
    if (auto open = windows_.find(route); open != windows_.end()) {
        if (now < open->second.closes) return UseOf(open->second.rule, random_);
        windows_.erase(open);
    }
    auto rules = config ? NetworkRulesForRoute(*config, route) : nullptr;
    if (!rules) return std::nullopt;
    std::vector<std::int64_t>& counts = CountsOf(rules);
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const NetworkRule& rule = (*rules)[i];
        if (counts[i] < 1 || !ModeOf(BehaviourName(rule.Behaviour))) continue;
        --counts[i];
        if (auto end = checkRetryAfter(rule.Window, now)) windows_[route] = {rule, end->instant};
        return UseOf(rule, random_);
    }
    return std::nullopt;
}

Configuration NetworkBehaviours::Current(const Configuration& config) const {
    Configuration current = config;
    std::lock_guard lock(mutex_);
    for (const auto& f : NetworkListFields()) {
        const auto& list = config.*f.field;
        auto found = list ? lists_.find(list.get()) : lists_.end();
        if (found == lists_.end() || found->second.list.expired()) continue;
        auto shown = std::make_shared<NetworkRuleList>(*list);
        for (std::size_t i = 0; i < shown->size(); ++i) (*shown)[i].Count = found->second.counts[i];
        current.*f.field = std::move(shown);
    }
    return current;
}

}  // namespace kelvox::sim
