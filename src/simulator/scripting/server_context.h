// What the API operations, the scripted replies and the schedules see of the
// running simulator: its clock, its random choices, its record store, the configuration in
// force, the scripted replies' state, the event log and the content-metadata
// lookup. The
// server (server/server.h) implements it; operations and schedules receive
// it so that nothing below the server needs the server itself.
//
// Thread-safety: every member may be called from any thread at any time
// while the server lives.
#pragma once

#include <memory>

#include "clock/clock.h"
#include "simulator/common/random.h"
#include "simulator/scripting/configuration.h"
#include "simulator/scripting/content_metadata.h"
#include "simulator/scripting/predefined_responses.h"
#include "simulator/store/database.h"
#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

class ServerContext {
public:
    // The clock every date, expiry and wait of the simulator follows.
    virtual Clock& GetClock() const = 0;
    // The same clock, shared with tasks that may outlive the server.
    virtual std::shared_ptr<const Clock> SharedClock() const = 0;
    // Every random choice of the simulator.
    virtual Random& GetRandom() = 0;
    // The record store.
    virtual Database& Store() = 0;
    // The id of the process, carried in paging tokens.
    virtual std::int64_t ProcessId() const = 0;
    // Records per page of the user and license listings.
    virtual std::int64_t PageSize() const = 0;
    // The configuration in force; callers keep using the one they loaded.
    virtual std::shared_ptr<Configuration> GetConfiguration() const = 0;
    // Uses left of the scripted replies and open Retry-After windows.
    virtual ScriptedReplies& Scripted() = 0;
    // Dates the entry, stores it and prints it.
    virtual void LogEvent(LogEntry entry) = 0;
    // Where content metadata is looked up; fixed while the server serves.
    virtual const ContentLookup& Lookup() const = 0;

protected:
    ~ServerContext() = default;
};

}  // namespace kelvox::sim
