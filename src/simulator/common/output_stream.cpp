#include "simulator/common/output_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "simulator/common/messages.h"

namespace kelvox::sim {
namespace {

// How long the thread lets texts gather after the first one wakes it, and
// how many bytes end the gathering early: under load one write call
// carries many entries.
constexpr auto kGatherTime = std::chrono::milliseconds(1);
constexpr std::size_t kGatherBytes = 64 * 1024;
// A batch buffer larger than this is given back after its write.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

// Tries once and ignores the result, so a failed or short write loses the rest of the line.
void WriteToStandardError(const std::string& line) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The streams that write from a thread (FlushAll).
std::mutex gStreamsMutex;
// Call with gStreamsMutex held. The vector is never freed, so detached threads and a late FlushAll
// can still use it while static objects are being destroyed.
std::vector<OutputStream*>& Streams() {
    static auto* streams = new std::vector<OutputStream*>;
    return *streams;
}

void Register(OutputStream* stream) {
    std::lock_guard lock(gStreamsMutex);
    Streams().push_back(stream);
}

}  // namespace

// name_ must read path_, not the moved-from parameter; this works because path_ is declared before
// name_.
OutputStream::OutputStream(int fd, std::string path, std::size_t max_queued, bool background)
    : path_(std::move(path)),
      name_(path_.empty() ? std::string("standard output") : path_),
      max_queued_(max_queued),
      background_(background),
      fd_(fd) {}

OutputStream& OutputStream::StandardOutput() {
    static auto* stream = new OutputStream(STDOUT_FILENO, {}, kMaxQueuedBytes, false);
    return *stream;
}

OutputStream& OutputStream::NewFileStream(std::string path, std::size_t max_queued) {
    return *new OutputStream(-1, std::move(path), max_queued, true);
}

void OutputStream::WriteInBackground() {
    std::lock_guard lock(mutex_);
    background_ = true;
}

bool OutputStream::Write(std::string_view text, Text kind) {
    std::unique_lock lock(mutex_);
    if (ended_) return false;
    const std::uint64_t outstanding = queued_bytes_ - done_bytes_;
    // Bytes of the batch now being written count too. With a limit of 100 and 80 outstanding, 20
    // more are accepted and 30 are dropped; with nothing outstanding, a text of any length is
    // accepted.
    if (outstanding > 0 && outstanding + text.size() > max_queued_) {
        ++(kind == Text::Entry ? dropped_entries_ : dropped_lines_);
        return false;
    }
    pending_.append(text);
    queued_bytes_ += text.size();
    // The first background Write starts the thread. If that fails, this text is written directly,
    // under mutex_, and the next Write tries to start it again.
    if (!background_ || (!started_ && !startWriter())) {
        writeDirectly();
        return !ended_;
    }
    // A thread gathering texts wakes by itself: no call to wake it.
    if (idle_ || pending_.size() >= kGatherBytes) added_.notify_one();
    return true;
}

bool OutputStream::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The total is fixed here, so texts queued later by other threads do not lengthen the wait.
    const std::uint64_t queued = queued_bytes_;
    if (done_bytes_ >= queued) return true;
    // A nonzero count makes run cut its gathering time short.
    ++flushing_;
    added_.notify_one();
    bool done = written_.wait_for(lock, timeout, [&] { return done_bytes_ >= queued; });
    --flushing_;
    return done;
}

void OutputStream::FlushAll(std::chrono::milliseconds timeout) {
    std::vector<OutputStream*> streams;
    {
        std::lock_guard lock(gStreamsMutex);
        // Copied so that gStreamsMutex is free during the waits. startWriter takes it while
        // holding a stream's mutex_; holding it across Flush would take the two in the opposite
        // order and could deadlock.
        streams = Streams();
    }
    for (OutputStream* stream : streams) stream->Flush(timeout);
}

bool OutputStream::startWriter() {
    try {
        // Never joined: the thread serves the stream until the process ends.
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
        dpanic(fmt::format("output writer for {}: {}", name_, e.what()));
        return false;
    }
    // The new thread blocks on mutex_ at the top of run until the calling Write releases it, so it
    // sees started_ set and the text queued.
    started_ = true;
    Register(this);
    return true;
}

void OutputStream::writeDirectly() {
    batch_.swap(pending_);
    const bool written = writeBatch(batch_);
    done_bytes_ += batch_.size();
    batch_.clear();
    if (!written) ended_ = true;
}

void OutputStream::run() {
    std::unique_lock lock(mutex_);
    while (!ended_) {
        idle_ = true;
        added_.wait(lock, [this] { return !pending_.empty(); });
        idle_ = false;
        added_.wait_for(lock, kGatherTime,
                        [this] { return pending_.size() >= kGatherBytes || flushing_ > 0; });
        // The swap hands pending_ the emptied buffer of the last batch, so both buffers are
        // reused.
        batch_.swap(pending_);
        // Noted now because batch_ is cleared before the lock is taken again.
        const std::size_t size = batch_.size();
        lock.unlock();
        const bool written = writeBatch(batch_);
        if (batch_.capacity() > kKeptCapacity) std::string().swap(batch_);
        batch_.clear();
        lock.lock();
        done_bytes_ += size;
        if (!written) {
            // Texts queued during the failed write are discarded and counted as done; otherwise
            // threads in Flush would wait out their whole timeout.
            ended_ = true;
            pending_.clear();
            done_bytes_ = queued_bytes_;
        }
        written_.notify_all();
        // Drained after dropping texts: the reader is told, outside the lock.
        if (!ended_ && pending_.empty() && (dropped_entries_ > 0 || dropped_lines_ > 0)) {
            // Reset before unlocking, so drops counted during the report go into the next one.
            auto entries = std::exchange(dropped_entries_, 0);
            auto lines = std::exchange(dropped_lines_, 0);
            lock.unlock();
            reportDropped(entries, lines);
            lock.lock();
        }
    }
}

bool OutputStream::writeBatch(std::string_view batch) {
    // A file that cannot be opened loses this batch only.
    if (!path_.empty() && !openTarget()) return true;
    while (!batch.empty()) {
        ssize_t n = ::write(fd_, batch.data(), batch.size());
        if (n > 0) {
            batch.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor is full: sleep until it takes data again, without a time
            // limit.
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        // A write that returns 0 sets no errno, so it is reported as an I/O error.
        fail(n < 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool OutputStream::openTarget() {
    struct stat st {};
    if (fd_ >= 0) {
        if (::stat(path_.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_dev) == file_device_ &&
            static_cast<std::uint64_t>(st.st_ino) == file_inode_)
            return true;
        ::close(fd_);  // moved, removed or replaced: the path is opened again
        fd_ = -1;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        if (!open_failed_) dpanic(fmt::format("open {}: {}", path_, std::strerror(errno)));
        open_failed_ = true;
        return false;
    }
    open_failed_ = false;
    if (::fstat(fd_, &st) == 0) {
        file_device_ = static_cast<std::uint64_t>(st.st_dev);
        file_inode_ = static_cast<std::uint64_t>(st.st_ino);
    }
    return true;
}

void OutputStream::fail(int error) {
    WriteToStandardError(fmt::format(
        "kelvox: printing on {} stopped: write: {}; the stored event log keeps every entry "
        "(kelvox log)\n",
        name_, std::strerror(error)));
}

void OutputStream::reportDropped(std::uint64_t entries, std::uint64_t lines) const {
    std::string others = lines > 0 ? fmt::format(" and {} other lines", lines) : std::string();
    WriteToStandardError(fmt::format(
        "kelvox: {} event-log entries{} were not printed on {} while its reader was behind; "
        "the stored event log has every entry (kelvox log)\n",
        entries, others, name_));
}

}  // namespace kelvox::sim
