// The read endpoints of the web view, under /ui/api/: what the page shows
// (and what a test harness asks between its steps), as paged JSON.
//
//   /ui/api/events     event-log entries from a cursor, filtered
//   /ui/api/stream     the same as Server-Sent Events: the entries after the
//                      cursor (Last-Event-ID, else ?after=), then the reply
//                      ends and the browser asks again after "retry"
//   /ui/api/users      users, paged, searched, retired ones apart
//   /ui/api/licenses   licenses, paged, by adamId, assigned or free
//   /ui/api/assets     assets with assigned and available counts
//   /ui/api/config     the configuration in force: token and expiry,
//                      scripted replies left, open Retry-After windows
//   /ui/api/schedules  each schedule: rule, events done, next event, running
//   /ui/api/catalog    the content catalogue (adamIds to add licenses for)
//   /ui/api/reference  the API reference (Markdown), as installed
//
// Registered by the web view's routes (ui_routes.h) on request threads:
// they read the store without the account lock, each reply bounded (a page
// of entries, a bounded scan of the log), and never wait for anything.
// The log is read by entry number, the cursor of the event log
// (EventLogStore::Settled): an entry is never sent twice nor skipped
// silently by a reader that goes on from the cursor it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/message.h"
#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

struct Server;
class EventLogStore;

// Which entries a log read selects: every condition given holds.
struct LogFilter {
    std::string type;   // the entry type, exactly
    std::string route;  // the path of an API exchange ("/getZOLUserSrv" or without "/")
    int status = 0;     // the HTTP status of an API exchange
    std::string text;   // a text anywhere in the entry (its JSON form)

    bool Matches(const LogEntry& entry) const;
};

// One read of the log. `cursor`: where the next read in the same direction
// goes on (the last number looked at); `newest`: the settled newest number;
// `more`: the read stopped at its bounds before the end.
struct LogPage {
    std::vector<LogEntry> entries;
    std::int64_t cursor = 0;
    std::int64_t newest = 0;
    bool more = false;
};

// Numbers looked at per read at most, and entries returned at most.
inline constexpr std::int64_t kLogScanLimit = 5000;
inline constexpr std::size_t kLogPageLimit = 1000;
// A live read (the stream) looks at the newest kStreamScanLimit numbers
// after its cursor at most, skipping older ones.
inline constexpr std::int64_t kStreamScanLimit = 200;

// Entries numbered above `after`, oldest first.
LogPage EntriesAfter(EventLogStore& log, std::int64_t after, const LogFilter& filter,
                     std::size_t limit, std::int64_t scan_limit = kLogScanLimit);
// Entries numbered below `before` (0: from the newest), newest first.
LogPage EntriesBefore(EventLogStore& log, std::int64_t before, const LogFilter& filter,
                      std::size_t limit, std::int64_t scan_limit = kLogScanLimit);

// An entry as the view sends it: {"id", "type", "description", "date", "info"}.
std::string EntryJson(const LogEntry& entry);

// The handlers, by path below /ui/api/ ("events", "stream", ...).
using UiApiHandler = http::Response (*)(Server& server, const http::Request& request);
struct UiApiRoute {
    const char* name;
    UiApiHandler handler;
};
const std::vector<UiApiRoute>& UiApiRoutes();

}  // namespace kelvox::sim
