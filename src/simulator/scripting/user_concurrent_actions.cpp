#include "simulator/scripting/user_concurrent_actions.h"

#include "simulator/scripting/user.h"

namespace kelvox::sim {

std::string_view UserActionType(const UserConcurrentAction& action) {
    return action.User_list.empty() ? "random" : "list";
}

void PrepareUserAction(UserConcurrentAction& action) {
    auto n = static_cast<std::int64_t>(action.User_list.size());
    if (n == 0) {
        if (action.Users_per_event < 1) action.Users_per_event = 1;
        return;
    }
    if (action.Users_per_event < 1 || action.Users_per_event > n) action.Users_per_event = n;
    // Rounds up so that a short last event counts: 5 users at 2 per event make 3 events. A maximum
    // of 2 is kept and leaves the fifth user out, while 3 or more becomes 3.
    std::int64_t events = (n + action.Users_per_event - 1) / action.Users_per_event;
    // max × per_event > n, without overflow.
    if (action.Max_event_count < 1 || action.Max_event_count > n / action.Users_per_event)
        action.Max_event_count = events;
}

UserSchedule::UserSchedule(ServerContext& s, const UserConcurrentAction& action)
    : s_(s),
      action_(action),
      actionFunc_(UserActionType(action) == "list" ? associateUsersFromList : associateRandomUsers),
      schedule_(s.SharedClock()) {}

void UserSchedule::Start() {
    ScheduleTiming timing{ScheduleSeconds(action_.Initial_delay_in_seconds),
                          ScheduleSeconds(action_.Interval_in_seconds), action_.Max_event_count};
    // The task may outlive this object: it keeps its own copy of the rule.
    schedule_.Start(timing, [&s = s_, action = action_, func = actionFunc_](
                                const ScheduleRun& run) { return func(s, action, run); });
}

void UserSchedule::Stop() {
    // Waits for an event that is storing users to finish; a later one finds the run stopped once
    // it gets the lock.
    auto lock = s_.Store().AccountLock();
    schedule_.Stop();
}

std::shared_ptr<UserConcurrentAction> PreparedUserAssociations(
    const std::shared_ptr<UserConcurrentAction>& rule) {
    if (!rule) return rule;
    UserConcurrentAction normal = *rule;
    PrepareUserAction(normal);
    // These are the two fields PrepareUserAction can change, so equality means the rule needed no
    // preparation.
    if (normal.Users_per_event == rule->Users_per_event &&
        normal.Max_event_count == rule->Max_event_count)
        return rule;
    return std::make_shared<UserConcurrentAction>(std::move(normal));
}

std::vector<std::shared_ptr<UserSchedule>> PrepareUserActions(ServerContext& s,
                                                              const UserConcurrentAction* rule) {
    if (!rule) return {};
    return {std::make_shared<UserSchedule>(s, *rule)};
}

}  // namespace kelvox::sim
