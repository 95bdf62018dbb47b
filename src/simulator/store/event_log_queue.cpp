#include "simulator/store/event_log_queue.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "simulator/common/messages.h"

namespace kelvox::sim {
namespace {

// How long the thread lets entries gather after the first one wakes it.
constexpr auto kGatherTime = std::chrono::milliseconds(1);

}  // namespace

LogQueue::~LogQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        added_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void LogQueue::Add(LogEntry entry, std::size_t size) {
    std::unique_lock lock(mutex_);
    if (!started_ && !Start()) {
        lock.unlock();
        return store_(std::move(entry));
    }
    stored_.wait(lock, [this, size] { return HasRoom(size); });
    waiting_.push_back(std::move(entry));
    waiting_bytes_ += size;
    ++added_count_;
    // A thread gathering entries wakes by itself: no call to wake it.
    if (idle_ || Full()) added_.notify_one();
}

bool LogQueue::HasRoom(std::size_t size) const {
    // An entry larger than the limit joins an empty queue.
    return waiting_.empty() ||
           (waiting_.size() < kMaxWaiting && waiting_bytes_ + size <= kMaxWaitingBytes);
}

void LogQueue::Flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t added = added_count_;
    ++flushing_;
    added_.notify_one();
    stored_.wait(lock, [this, added] { return stored_count_ >= added; });
    --flushing_;
}

bool LogQueue::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        dpanic(fmt::format("event log store: {}", e.what()));
        return false;
    }
    started_ = true;
    return true;
}

void LogQueue::Run() {
    std::vector<LogEntry> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ = true;
        added_.wait(lock, [this] { return !waiting_.empty() || ending_; });
        idle_ = false;
        if (waiting_.empty()) return;
        added_.wait_for(lock, kGatherTime, [this] { return Full() || flushing_ > 0 || ending_; });
        batch.swap(waiting_);
        waiting_bytes_ = 0;
        stored_.notify_all();  // room for entries held back
        lock.unlock();
        for (LogEntry& entry : batch) store_(std::move(entry));
        const std::uint64_t count = batch.size();
        batch.clear();
        lock.lock();
        stored_count_ += count;
        stored_.notify_all();
    }
}

}  // namespace kelvox::sim
