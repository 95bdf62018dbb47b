// License insertion schedules: each rule of a configuration's
// "license_insertions" that names a usable template becomes a
// LicenseSchedule, which inserts licenses on the rule's timing while its
// configuration is installed.
//
// The server prepares the schedules when it installs a configuration and
// starts and stops them (server/server.h); Start and Stop are thread-safe.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "simulator/scripting/configuration.h"
#include "simulator/scripting/schedule.h"
#include "simulator/scripting/server_context.h"

namespace kelvox::sim {

// "list": adamId with a product type name and a pricing param; "random":
// adamId alone; "unknown": anything else.
std::string_view LicenseActionType(const LicenseConcurrentAction& action);

// Raises "licenses_per_event" and "max_event_count" to 1 when below 1.
void PrepareLicenseAction(LicenseConcurrentAction& action);

class LicenseSchedule {
public:
    // A schedule of a prepared rule of kind "list" or "random".
    LicenseSchedule(ServerContext& s, const LicenseConcurrentAction& action, std::string_view kind);

    // Begins a new run from its first event unless one is live.
    void Start();
    // Ends the run without waiting for it; after Stop returns the run
    // changes nothing in the store.
    void Stop();
    bool IsRunning() const { return schedule_.IsRunning(); }
    ScheduleProgress Progress() const { return schedule_.Progress(); }
    const LicenseConcurrentAction& Action() const { return action_; }

private:
    ServerContext& s_;
    const LicenseConcurrentAction action_;  // the prepared rule, as prepared
    Result<> (*actionFunc_)(ServerContext&, const LicenseConcurrentAction&, const ScheduleRun&);
    Schedule schedule_;
};

// The rules with each rule of a known kind prepared: `rules` itself when
// every one already is, otherwise a new list holding prepared copies (the
// rules of an installed configuration are never changed).
std::shared_ptr<LicenseInsertions> PreparedLicenseInsertions(
    const std::shared_ptr<LicenseInsertions>& rules);

// The schedules of a configuration's prepared rules, in order; a rule of
// unknown kind is left out with "\nNot a valid configuration to insert
// licenses\n" on standard output.
std::vector<std::shared_ptr<LicenseSchedule>> PrepareLicenseActions(ServerContext& s,
                                                                    const LicenseInsertions* rules);

}  // namespace kelvox::sim
