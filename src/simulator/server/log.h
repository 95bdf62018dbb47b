// The event log: every API exchange and every administrative or scheduled
// change becomes one entry, printed as JSON (two spaces per level, one entry
// per write) on standard output or appended to the -output file, and kept in
// the record store.
//
// The entry forms are in store/log_records.h.
//
// Server::LogEvent may be called from any thread; entries never interleave
// in the output. The -output file stays open; entries that threads log
// while another thread writes go out together in that thread's next write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "json/value.h"
#include "simulator/store/log_records.h"

namespace kelvox::sim {

// The recorded headers of a request (five) or of a reply (six, with
// Retry-After). Names match without regard to case; the first value wins.
Headers RecordedHeaders(const http::Headers& headers, bool reply);

// Query parameters as an object from name to the list of values; one pass
// over the query and one sort of the names.
json::Value QueryObject(const http::Request& request);

// An entry of type `entry_type`, dated now, describing one API exchange.
LogEntry NewLogEntryForRequest(std::string entry_type, const http::Request& request,
                               int response_status, std::optional<json::Value> request_body,
                               std::optional<json::Value> response_body,
                               const http::Headers& header);

// The printed form of an entry: two spaces per level and a newline.
std::string LogText(const LogEntry& entry);

// Prints an entry on standard output (-output empty or "-"), or appends it to
// the -output file (opened once per path, created when missing). On standard
// output the entry is out when the call returns; entries for the file are
// written by a thread of their own in batches, each within about a
// millisecond (FlushLogOutput waits for them; so does the process's exit).
// Failures are reported with dpanic; an output file that could not be opened
// or written is opened again for the next entry.
void PrintLogEntry(const LogEntry& entry);
// PrintLogEntry of an entry's LogText.
void PrintLogText(std::string_view text);

// Returns once every entry printed before the call is out.
void FlushLogOutput();

}  // namespace kelvox::sim
