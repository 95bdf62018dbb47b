// The user association schedule: a configuration's "associate_users" rule
// becomes a UserSchedule, which associates listed users a few at a time, or
// randomly chosen registered users, on the rule's timing while its
// configuration is installed.
//
// The server prepares the schedule when it installs a configuration and
// starts and stops it (server/server.h); Start and Stop are thread-safe.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "simulator/scripting/configuration.h"
#include "simulator/scripting/schedule.h"
#include "simulator/scripting/server_context.h"

namespace kelvox::sim {

// "list" when the rule lists at least one user, "random" otherwise.
std::string_view UserActionType(const UserConcurrentAction& action);

// With a list of n users: "users_per_event" below 1 or above n becomes n;
// then "max_event_count" below 1, or so large that the events would pass
// the list's end, becomes n / "users_per_event" rounded up. Without a list:
// "users_per_event" below 1 becomes 1; "max_event_count" stays (below 1:
// no limit).
void PrepareUserAction(UserConcurrentAction& action);

class UserSchedule {
public:
    // A schedule of a prepared rule.
    UserSchedule(ServerContext& s, const UserConcurrentAction& action);

    // Begins a new run from its first event unless one is live.
    void Start();
    // Ends the run without waiting for it; after Stop returns the run
    // changes nothing in the store.
    void Stop();
    bool IsRunning() const { return schedule_.IsRunning(); }
    ScheduleProgress Progress() const { return schedule_.Progress(); }
    const UserConcurrentAction& Action() const { return action_; }

private:
    ServerContext& s_;
    const UserConcurrentAction action_;  // the prepared rule, as prepared
    Result<> (*actionFunc_)(ServerContext&, const UserConcurrentAction&, const ScheduleRun&);
    Schedule schedule_;
};

// The rule prepared: `rule` itself when it already is, otherwise a prepared
// copy (the rule of an installed configuration is never changed).
std::shared_ptr<UserConcurrentAction> PreparedUserAssociations(
    const std::shared_ptr<UserConcurrentAction>& rule);

// The schedule of a configuration's prepared rule (none without one).
std::vector<std::shared_ptr<UserSchedule>> PrepareUserActions(ServerContext& s,
                                                              const UserConcurrentAction* rule);

}  // namespace kelvox::sim
