#include "http/request_pool.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace kelvox::http {
namespace {

void Report(std::string_view what) {
    std::string line = fmt::format("http: request thread: {}\n", what);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// An exception leaving a thread's function would terminate the process, so it ends here and the
// worker goes on.
void Run(RequestPool::Task task) {
    try {
        task();
    } catch (const std::exception& e) {
        Report(e.what());
    } catch (...) {
        Report("unknown exception");
    }
}

}  // namespace

RequestPool::RequestPool(RequestPoolOptions options) : options_(options) {}

RequestPool::~RequestPool() {
    Stop();
}

void RequestPool::Submit(Task task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
    queue_.push_back(std::move(task));
    // idle_ still counts threads notified but not yet awake, so the whole queue is compared: with
    // one idle thread, a second queued task needs another.
    if (queue_.size() <= idle_) {
        work_.notify_one();
    } else if (running_.size() < options_.min_threads) {
        Spawn();
    } else {
        waiting_.notify_one();
    }
}

void RequestPool::Stop() {
    std::thread watcher;
    std::list<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        work_.notify_all();
        waiting_.notify_all();
        ended_.wait(lock, [&] { return running_.empty(); });
        // Swapped out under the lock but joined without it, since the watcher needs the mutex to
        // leave its wait.
        watcher.swap(watcher_);
        finished.swap(finished_);
    }
    for (auto& thread : finished) thread.join();
    if (watcher.joinable()) watcher.join();
}

std::size_t RequestPool::threads() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

void RequestPool::Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woken = work_.wait_for(lock, options_.idle_time,
                                        [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            // With 3 threads and a minimum of 2, the first to time out ends and the others stay.
            if (!woken && running_.size() > options_.min_threads) break;
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++started_;
        lock.unlock();
        Run(std::move(task));
        lock.lock();
    }
    // Joined by the next Spawn or by Stop; this thread needs the lock no more.
    finished_.splice(finished_.end(), running_, self);
    ended_.notify_all();
}

void RequestPool::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.size() <= idle_) {
            waiting_.wait(lock);
            continue;
        }
        // If started_ is 7 before and after the wait, nothing was taken and a thread may be added;
        // at 8 a new wait begins.
        std::uint64_t before = started_;
        waiting_.wait_for(lock, options_.stall_time, [&] { return stopping_; });
        if (!stopping_ && Stalled(before)) Spawn();
    }
}

bool RequestPool::Stalled(std::uint64_t started_before) const {
    return queue_.size() > idle_ && started_ == started_before &&
           running_.size() < options_.max_threads;
}

void RequestPool::Spawn() {
    for (auto& thread : finished_) thread.join();
    finished_.clear();
    // The entry exists before its thread, which gets the iterator to it; the held mutex keeps Work
    // from using it before the assignment.
    running_.emplace_front();
    auto self = running_.begin();
    try {
        *self = std::thread([this, self] { Work(self); });
    } catch (const std::system_error& e) {
        // Out of threads: the tasks wait for the threads there are.
        running_.erase(self);
        Report(e.what());
    }
}

}  // namespace kelvox::http
