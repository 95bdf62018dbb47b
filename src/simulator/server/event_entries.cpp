#include "simulator/server/event_entries.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "json/json.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

// The stream of the -output file, made on first use and kept for the life
// of the process; another path (tests change it) gets a stream of its own.
OutputStream& FileStream(const std::string& path) {
    // Each thread remembers the last stream it used: no lock per entry.
    thread_local std::string last_path;
    thread_local OutputStream* last = nullptr;
    if (last && last_path == path) return *last;
    static std::mutex mutex;
    static auto* streams = new std::map<std::string, OutputStream*, std::less<>>;
    std::lock_guard lock(mutex);
    OutputStream*& stream = (*streams)[path];
    if (!stream) stream = &OutputStream::NewFileStream(path);
    last_path = path;
    last = stream;
    return *stream;
}

OutputStream& EventLogStream(const std::string& output_path) {
    if (output_path.empty() || output_path == "-") return OutputStream::StandardOutput();
    return FileStream(output_path);
}

// The members of an API exchange's info that a request can make large, in
// the order in which they give way to a note.
constexpr std::array<std::array<std::string_view, 2>, 3> kLargeMembers = {{
    {"request", "body"},
    {"response", "body"},
    {"request", "query"},
}};

// Room in an entry's text for what is not its info: braces, type,
// description and date.
constexpr std::size_t kEntryFrameBytes = 64 * 1024;

bool InfoFits(const json::Value& info) {
    // The info is a member of the entry: one level deep.
    return json::LengthBound(info, json::Layout::TwoSpaces, 1,
                             kMaxPrintedEntryBytes - kEntryFrameBytes) <=
           kMaxPrintedEntryBytes - kEntryFrameBytes;
}

std::string Plural(std::size_t n, std::string_view one) {
    return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}

json::Value* MemberAt(json::Value& value, std::span<const std::string_view> path) {
    json::Value* at = &value;
    for (std::string_view key : path) {
        json::Object* object = at->if_object();
        at = object ? object->find(key) : nullptr;
        if (!at) return nullptr;
    }
    return at;
}

// Of the members of kLargeMembers that the info has, the one that prints
// longest (they stand three levels deep in the entry).
json::Value* LargestMember(json::Value& info) {
    json::Value* largest = nullptr;
    std::size_t largest_bound = 0;
    for (const auto& path : kLargeMembers) {
        json::Value* member = MemberAt(info, path);
        if (!member) continue;
        const std::size_t bound =
            json::LengthBound(*member, json::Layout::TwoSpaces, 3, kMaxPrintedEntryBytes);
        if (bound > largest_bound) {
            largest = member;
            largest_bound = bound;
        }
    }
    return largest;
}

// The note that stands for a value too large to log: its kind and size.
std::string OversizeNote(const json::Value& value) {
    std::string what;
    if (const json::Array* array = value.if_array())
        what = "an array of " + Plural(array->size(), "element");
    else if (const json::Object* object = value.if_object())
        what = "an object of " + Plural(object->size(), "member");
    else if (value.is_string())
        what = "a text of " + Plural(value.as_string().size(), "byte");
    else
        what = "a value";
    return fmt::format(
        "not logged: {} whose printed form would pass the limit of {} bytes "
        "an entry",
        what, kMaxPrintedEntryBytes);
}

}  // namespace

void BoundEntrySize(LogEntry& entry) {
    for (std::size_t tries = 0; tries < kLargeMembers.size(); ++tries) {
        if (InfoFits(entry.Info)) return;
        if (json::Value* largest = LargestMember(entry.Info)) *largest = OversizeNote(*largest);
    }
    if (!InfoFits(entry.Info)) entry.Info = OversizeNote(entry.Info);
}

Headers RecordedHeaders(const http::Headers& headers, bool reply) {
    Headers recorded;
    recorded.Content_type = headers.get("Content-Type");
    recorded.Content_length = headers.get("Content-Length");
    recorded.Date = headers.get("Date");
    recorded.X_Server_Protocol_version = headers.get("X-Server-Protocol-Version");
    recorded.X_ADM_Auth_Session = headers.get("X-ADM-Auth-Session");
    if (reply) recorded.Retry_After = headers.get("Retry-After");
    return recorded;
}

json::Value QueryObject(const http::Request& request) {
    auto parameters = request.QueryValues();  // one entry per name
    json::Object query;
    query.reserve(parameters.size());
    for (auto& [name, values] : parameters)
        query.push_back(std::move(name), json::Array(values.begin(), values.end()));
    query.sort_keys();
    return query;
}

LogEntry NewLogEntryForRequest(std::string entry_type, const http::Request& request,
                               int response_status, std::optional<json::Value> request_body,
                               std::optional<json::Value> response_body,
                               const http::Headers& header) {
    HttpInfo info;
    info.Request.emplace();
    info.Request->URL = request.target;
    info.Request->Method = request.method;
    info.Request->Query = QueryObject(request);
    info.Request->headers = RecordedHeaders(request.headers, false);
    if (request_body) info.Request->Body = std::move(*request_body);
    info.Response.emplace();
    info.Response->Status = response_status;
    if (response_body) info.Response->Body = std::move(*response_body);
    info.Response->headers = RecordedHeaders(header, true);

    LogEntry entry;
    entry.Type = std::move(entry_type);
    entry.Info = json::ToValue(std::move(info));
    return entry;
}

std::string LogText(const LogEntry& entry) {
    // Room for most entries at once (an API exchange prints one or two KiB).
    std::string text;
    text.reserve(4096);
    json::EncodeTo(text, entry, json::Layout::TwoSpaces);
    text.push_back('\n');
    return text;
}

void PrintLogEntry(const std::string& output_path, const LogEntry& entry) {
    PrintLogText(output_path, LogText(entry));
}

void PrintLogText(const std::string& output_path, std::string_view text) {
    EventLogStream(output_path).Write(text);
}

bool FlushLogOutput(const std::string& output_path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool file = EventLogStream(output_path).Flush(timeout);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    bool standard =
        OutputStream::StandardOutput().Flush(std::max(left, std::chrono::milliseconds(0)));
    return file && standard;
}

}  // namespace kelvox::sim
