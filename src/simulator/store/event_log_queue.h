// Event-log entries on their way into the store. A thread that would
// otherwise wait to store its entry hands it over (Add) and goes on; a
// thread of the queue's own stores the entries one after another, in the
// order they were added. Entries gather for up to a millisecond, so that
// under load the thread wakes once for many of them.
//
// Owned by the Database, which hands entries over while another entry is
// being stored and flushes the queue before anything reads or wipes the
// stored log. Thread-safe. Add waits while kMaxWaiting entries, or entries
// whose texts take kMaxWaitingBytes, wait, so a store slower than the
// requests holds the requests back instead of memory growing without end.
// When the system has no thread to give, Add stores the entry itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

class LogQueue {
public:
    using Store = std::function<void(LogEntry)>;

    explicit LogQueue(Store store) : store_(std::move(store)) {}
    // Stores what waits, then ends the thread.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // `size`: the length of the entry's text as printed, which the limit
    // of bytes counts.
    void Add(LogEntry entry, std::size_t size);
    // Returns once every entry added before the call is stored.
    void Flush();

    static constexpr std::size_t kMaxWaiting = 1024;
    static constexpr std::size_t kMaxWaitingBytes = std::size_t{8} << 20;

private:
    // With mutex_ held: starts the thread; false when there is none to give.
    bool Start();
    void Run();
    // With mutex_ held: whether an entry of `size` bytes may join the queue.
    bool HasRoom(std::size_t size) const;
    bool Full() const { return !HasRoom(0); }

    Store store_;
    std::mutex mutex_;
    std::condition_variable added_;   // an entry was added, or a flush or the end began
    std::condition_variable stored_;  // room was made, or a batch was stored
    std::vector<LogEntry> waiting_;
    std::size_t waiting_bytes_ = 0;
    std::uint64_t added_count_ = 0;
    std::uint64_t stored_count_ = 0;
    int flushing_ = 0;   // threads in Flush
    bool idle_ = false;  // the thread waits for a first entry
    bool ending_ = false;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace kelvox::sim
