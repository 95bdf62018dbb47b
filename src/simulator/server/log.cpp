#include "simulator/server/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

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
// buffer that a writer thread of the file's own writes out, whole and in the
// order they were added. The writer lets entries gather for up to
// kGatherTime, or until kGatherBytes wait, so that under load one write
// carries many entries instead of each entry costing a write of its own:
// an entry is in the file about a millisecond after it was added at the
// latest, and at once when Flush returns. The writer starts with the first
// entry; what is still waiting when the process exits is written out then.
class OutputFile {
public:
    void Append(const std::string& path, std::string_view text) {
        std::unique_lock lock(mutex_);
        // A new path: what was added for the old one goes out first.
        if (path != pending_path_) {
            Drain(lock, [this] { return pending_.empty() && !writing_; });
            pending_path_ = path;
        }
        pending_.append(text);
        added_bytes_ += text.size();
        if (!started_ && !Start()) return WriteWaiting();
        // A writer gathering entries wakes by itself: no call to wake it.
        if (idle_ || pending_.size() >= kGatherBytes) added_.notify_one();
    }

    // Returns once everything added before the call has been written (or
    // failed).
    void Flush() {
        std::unique_lock lock(mutex_);
        const std::uint64_t added = added_bytes_;
        Drain(lock, [this, added] { return written_bytes_ >= added; });
    }

private:
    static constexpr auto kGatherTime = std::chrono::milliseconds(1);
    static constexpr std::size_t kGatherBytes = 64 * 1024;

    // With mutex_ held: has the writer write what waits without gathering
    // more, until `done`.
    template <typename Done>
    void Drain(std::unique_lock<std::mutex>& lock, Done done) {
        ++draining_;
        added_.notify_one();
        written_.wait(lock, done);
        --draining_;
    }

    // With mutex_ held: starts the writer thread; false when the system
    // has no thread to give.
    bool Start();

    // With mutex_ held, while there is no writer thread: writes what waits.
    void WriteWaiting() {
        batch_.swap(pending_);
        Write(pending_path_, batch_);
        written_bytes_ += batch_.size();
        batch_.clear();
    }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_ = true;
            added_.wait(lock, [this] { return !pending_.empty(); });
            idle_ = false;
            added_.wait_for(lock, kGatherTime,
                            [this] { return pending_.size() >= kGatherBytes || draining_ > 0; });
            batch_.swap(pending_);
            writing_ = true;
            lock.unlock();
            // pending_path_ changes only while nothing waits or is being written.
            Write(pending_path_, batch_);
            lock.lock();
            writing_ = false;
            written_bytes_ += batch_.size();
            batch_.clear();
            written_.notify_all();
        }
    }

    // The writer thread only.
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
    std::condition_variable added_;    // entries were added, or a drain began
    std::condition_variable written_;  // a write ended
    std::string pending_path_;         // path of the entries in pending_
    std::string pending_;              // entries added, not yet being written
    bool writing_ = false;
    bool started_ = false;
    bool idle_ = false;                // the writer waits for a first entry
    int draining_ = 0;                 // threads in Drain
    std::uint64_t added_bytes_ = 0;    // in all entries added so far
    std::uint64_t written_bytes_ = 0;  // of them, written (or failed)
    // Owned by the writer thread (or, before there is one, by the thread
    // that holds mutex_).
    std::string batch_;
    std::string open_path_;
    int fd_ = -1;
};

// Never destroyed: request threads may log until the process ends.
OutputFile& gOutputFile = *new OutputFile;

bool OutputFile::Start() {
    try {
        // Never joined: the thread waits for entries until the process ends.
        std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& e) {
        dpanic(fmt::format("event log writer: {}", e.what()));
        return false;
    }
    started_ = true;
    std::atexit([] { gOutputFile.Flush(); });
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
