#include "simulator/scripting/license_concurrent_actions.h"

#include "simulator/common/messages.h"
#include "simulator/scripting/license.h"

namespace kelvox::sim {

std::string_view LicenseActionType(const LicenseConcurrentAction& action) {
    const License& license = action.License;
    if (license.AdamId == 0) return "unknown";
    bool named = !license.ProductTypeName.empty();
    bool priced = !license.PricingParam.empty();
    if (named && priced) return "list";
    if (!named && !priced) return "random";
    return "unknown";
}

void PrepareLicenseAction(LicenseConcurrentAction& action) {
    if (action.Licenses_per_event < 1) action.Licenses_per_event = 1;
    // The schedule reads a maximum below 1 as no limit, so a periodic rule left at 0 would go on
    // inserting until stopped.
    if (action.Max_event_count < 1) action.Max_event_count = 1;
}

// Any kind other than "list" selects random insertion, so callers leave out "unknown" first.
LicenseSchedule::LicenseSchedule(ServerContext& s, const LicenseConcurrentAction& action,
                                 std::string_view kind)
    : s_(s),
      action_(action),
      actionFunc_(kind == "list" ? insertLicensesFromList : insertRandomLicenses),
      schedule_(s.SharedClock()) {}

void LicenseSchedule::Start() {
    ScheduleTiming timing{ScheduleSeconds(action_.Initial_delay_in_seconds),
                          ScheduleSeconds(action_.Interval_in_seconds), action_.Max_event_count};
    // The task may outlive this object: it keeps its own copy of the rule.
    schedule_.Start(timing, [&s = s_, action = action_, func = actionFunc_](
                                const ScheduleRun& run) { return func(s, action, run); });
}

void LicenseSchedule::Stop() {
    // Taken before the run is stopped: an event that checks Stopped() under this lock either
    // finishes its change first or sees the stop.
    auto lock = s_.Store().AccountLock();
    schedule_.Stop();
}

std::shared_ptr<LicenseInsertions> PreparedLicenseInsertions(
    const std::shared_ptr<LicenseInsertions>& rules) {
    if (!rules) return rules;
    auto prepared = std::make_shared<LicenseInsertions>(*rules);
    bool changed = false;
    for (auto& rule : *prepared) {
        if (!rule || LicenseActionType(*rule) == "unknown") continue;
        LicenseConcurrentAction normal = *rule;
        PrepareLicenseAction(normal);
        if (normal.Licenses_per_event == rule->Licenses_per_event &&
            normal.Max_event_count == rule->Max_event_count)
            continue;
        // Replaces the pointer in the new list only. Counts of 0 licenses and 5 events become 1
        // and 5 here, while the caller's rule still reads 0 and 5.
        rule = std::make_shared<LicenseConcurrentAction>(std::move(normal));
        changed = true;
    }
    return changed ? prepared : rules;
}

std::vector<std::shared_ptr<LicenseSchedule>> PrepareLicenseActions(
    ServerContext& s, const LicenseInsertions* rules) {
    std::vector<std::shared_ptr<LicenseSchedule>> schedules;
    if (!rules) return schedules;
    for (const auto& rule : *rules) {
        std::string_view kind = rule ? LicenseActionType(*rule) : "unknown";
        if (kind == "unknown") {
            printOut("\nNot a valid configuration to insert licenses\n");
            continue;
        }
        schedules.push_back(std::make_shared<LicenseSchedule>(s, *rule, kind));
    }
    return schedules;
}

}  // namespace kelvox::sim
