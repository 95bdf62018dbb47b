#include "simulator/server/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "simulator/common/settings.h"
#include "simulator/common/utilities.h"

namespace kelvox::sim {
namespace {

// Keeps one entry's text together on standard output even when the system
// takes it in several writes.
std::mutex gStdoutMutex;

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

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
    entry.Date = CurrentTimeString();
    entry.Info = json::ToValue(info);
    return entry;
}

std::string LogText(const LogEntry& entry) {
    return json::Encode(entry, json::Layout::TwoSpaces) + "\n";
}

void PrintLogEntry(const LogEntry& entry) {
    std::string text = LogText(entry);
    if (gOutputPath.empty() || gOutputPath == "-") {
        std::lock_guard lock(gStdoutMutex);
        WriteAll(STDOUT_FILENO, text);
        return;
    }
    int fd = ::open(gOutputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        dpanic(fmt::format("open {}: {}", gOutputPath, std::strerror(errno)));
        return;
    }
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size()))
        dpanic(fmt::format("write {}: {}", gOutputPath,
                           written < 0 ? std::strerror(errno) : "short write"));
    ::close(fd);
}


}  // namespace kelvox::sim
