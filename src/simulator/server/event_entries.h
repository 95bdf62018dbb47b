// The event log: every API exchange and every administrative or scheduled
// change becomes one entry, printed as JSON (two spaces per level) on
// standard output or appended to the -output file, and kept in the record
// store.
//
// The entry forms are in store/event_log_records.h. Printing goes through an
// OutputStream (common/output_stream.h): it never holds up the thread that
// logs, entries are printed whole and in the order printed, a stalled
// reader makes entries drop from the printed stream only, and the -output
// file is opened again when it is moved or removed.
//
// Server::LogEvent may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "json/value.h"
#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

// The recorded headers of a request (five) or of a reply (six, with
// Retry-After). Names match without regard to case; the first value wins.
Headers RecordedHeaders(const http::Headers& headers, bool reply);

// Query parameters as an object from name to the list of values; one pass
// over the query and one sort of the names.
json::Value QueryObject(const http::Request& request);

// An entry of type `entry_type` describing one API exchange, undated (the
// server dates entries as it logs them).
LogEntry NewLogEntryForRequest(std::string entry_type, const http::Request& request,
                               int response_status, std::optional<json::Value> request_body,
                               std::optional<json::Value> response_body,
                               const http::Headers& header);

// The printed form of an entry: two spaces per level and a newline.
std::string LogText(const LogEntry& entry);

// An entry's printed text is at most this long: a value whose printed form
// would make it longer is replaced by a note (BoundEntrySize).
inline constexpr std::size_t kMaxPrintedEntryBytes = std::size_t{16} << 20;

// Keeps the entry's printed text within kMaxPrintedEntryBytes, decided
// before any text is made: the largest of an API exchange's request body,
// response body and query gives way to a note until the info fits; failing
// that (or in an entry of another kind), the whole info does.
void BoundEntrySize(LogEntry& entry);

// Prints an entry on standard output (`output_path` empty or "-"), or
// appends it to the file `output_path` (the -output option; one stream per
// path, created when missing). Returns at once; the entry is written soon
// after by the stream's thread (or at once while standard output is in
// direct mode).
void PrintLogEntry(const std::string& output_path, const LogEntry& entry);
// PrintLogEntry of an entry's LogText.
void PrintLogText(const std::string& output_path, std::string_view text);

// Returns once every entry printed to `output_path` before the call is out
// (or its write failed), or after `timeout`; true in the first case.
bool FlushLogOutput(const std::string& output_path,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kelvox::sim
