#include "simulator/server/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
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
    errno = 0;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The -output file, opened on first use (appending, created when missing)
// and kept open while the path stays the same. Entries are added to a
// buffer; a thread that finds no write under way writes the buffer out,
// together with whatever other threads add meanwhile, so that no thread
// waits for another's write, entries go out whole and in the order they were
// added, and an entry is in the file when Append returns unless another
// thread's write, under way, takes it along.
class OutputFile {
public:
    void Append(const std::string& path, std::string_view text) {
        std::unique_lock lock(mutex_);
        // A new path: what was added for the old one goes out first.
        if (path != pending_path_) {
            written_.wait(lock, [this] { return !writing_; });
            pending_path_ = path;
        }
        pending_.append(text);
        if (writing_) return;
        writing_ = true;
        while (!pending_.empty()) {
            batch_.swap(pending_);
            lock.unlock();
            // pending_path_ changes only while no write is under way.
            Write(pending_path_, batch_);
            batch_.clear();
            lock.lock();
        }
        writing_ = false;
        written_.notify_all();
    }

    // Returns once everything added has been written (or failed).
    void Flush() {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [this] { return !writing_; });
    }

private:
    // The writing thread only.
    void Write(const std::string& path, std::string_view text) {
        if (fd_ >= 0 && path != open_path_) Close();
        if (fd_ < 0) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd_ < 0) return dpanic(fmt::format("open {}: {}", path, std::strerror(errno)));
            open_path_ = path;
        }
        if (WriteAll(fd_, text)) return;
        dpanic(fmt::format("write {}: {}", path, errno ? std::strerror(errno) : "short write"));
        Close();  // opened again for the next entries
    }

    void Close() {
        ::close(fd_);
        fd_ = -1;
    }

    std::mutex mutex_;
    std::condition_variable written_;  // a write ended
    std::string pending_path_;         // path of the entries in pending_
    std::string pending_;              // entries added, not yet being written
    bool writing_ = false;
    // Owned by the writing thread.
    std::string batch_;
    std::string open_path_;
    int fd_ = -1;
};

// Never destroyed: request threads may log until the process ends.
OutputFile& gOutputFile = *new OutputFile;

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
    entry.Info = json::ToValue(std::move(info));
    return entry;
}

std::string LogText(const LogEntry& entry) {
    return json::Encode(entry, json::Layout::TwoSpaces) + "\n";
}

void PrintLogEntry(const LogEntry& entry) { PrintLogText(LogText(entry)); }

void PrintLogText(std::string_view text) {
    if (gOutputPath.empty() || gOutputPath == "-") {
        std::lock_guard lock(gStdoutMutex);
        WriteAll(STDOUT_FILENO, text);
        return;
    }
    gOutputFile.Append(gOutputPath, text);
}

void FlushLogOutput() { gOutputFile.Flush(); }

}  // namespace kelvox::sim
