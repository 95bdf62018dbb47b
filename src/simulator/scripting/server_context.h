// What the API operations, the scripted replies and the schedules see of the
// running simulator: its record store, the configuration in force, the
// Retry-After windows, the event log and the content-metadata lookup. The
// server (server/server.h) implements it; operations and schedules receive
// it so that nothing below the server needs the server itself.
//
// Thread-safety: every member may be called from any thread at any time
// while the server lives.
#pragma once

#include <memory>

#include "simulator/scripting/configuration.h"
#include "simulator/scripting/content_metadata.h"
#include "simulator/scripting/predefined_responses.h"
#include "simulator/store/database.h"
#include "simulator/store/log_records.h"

namespace kelvox::sim {

class ServerContext {
public:
    // The record store.
    virtual Database& Store() = 0;
    // The configuration in force; callers keep using the one they loaded.
    virtual std::shared_ptr<Configuration> GetConfiguration() const = 0;
    // Open Retry-After windows by route path; guarded by
    // ScriptedResponseMutex().
    virtual RetryAfterTimerMap& RetryAfterTimers() = 0;
    // Dates the entry, stores it and prints it.
    virtual void LogEvent(LogEntry entry) = 0;
    // Where content metadata is looked up; fixed while the server serves.
    virtual const ContentLookup& Lookup() const = 0;

protected:
    ~ServerContext() = default;
};

}  // namespace kelvox::sim
