// The stored event log: every entry the server logs, numbered in the order
// logged, optionally limited to the newest N.
//
// Reached through Database::EventLog() by the server's logging, the "log"
// administrative route and tests. Thread-safe: an entry given while another
// is being stored is handed to the log queue's thread instead of waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "simulator/store/documents.h"
#include "simulator/store/event_log_queue.h"
#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

class EventLogStore {
public:
    explicit EventLogStore(Documents& docs);
    // Stores what the queue holds before the engine closes.
    ~EventLogStore();
    EventLogStore(const EventLogStore&) = delete;
    EventLogStore& operator=(const EventLogStore&) = delete;

    // Numbers new entries on from the newest stored one (a directory left by
    // a process that did not stop normally keeps its log).
    void NumberOnFromStored();
    // Stores an entry (a failure reported with dpanic) without waiting for
    // another thread's: while another entry is being stored, this one is
    // queued for the queue's thread. Entries are numbered in the order they
    // are given, which is the order FetchAll returns; one whose compact form
    // exceeds 5,242,880 bytes is skipped with a debug line. Returns at once
    // unless many entries wait. FetchAll, Clear and Flush see every entry
    // given before they were called. `size`: the length of the entry's
    // printed text (the queue's limit of bytes counts it).
    void Store(LogEntry entry, std::size_t size);
    // Returns once every entry queued before the call is stored.
    void Flush();
    // Every stored entry, in the order logged; one that cannot be read is
    // reported (dpanic) and left out.
    Result<std::vector<LogEntry>> FetchAll();
    // Keeps the newest `limit` entries from now on, the oldest deleted as new
    // ones arrive; 0 keeps every entry.
    Result<> SetLimit(std::int64_t limit);
    // Deletes every stored entry (numbering goes on).
    void Clear();

    // Reading the log page by page (the web view, harnesses following it).
    // The newest number below which every entry is either stored or never
    // will be (skipped, deleted): a reader that has read every number up to
    // it has missed nothing and will see nothing new there. Never waits.
    std::int64_t Settled();
    // The lowest number that may still be stored (numbers below it were
    // cleared).
    std::int64_t FirstKept() const { return first_kept_; }
    // The entry of this number, none when it is not stored.
    std::optional<LogEntry> Read(std::int64_t id);

private:
    // Stores a numbered entry, then deletes the oldest beyond the limit; the
    // caller holds storing_.
    Result<> insert(LogEntry entry);
    void insertReported(LogEntry entry);
    // Deletes the oldest stored entries beyond limit_; the caller holds storing_.
    void trim(engine::Col& col);
    std::vector<std::int64_t> storedIds();

    static constexpr std::int64_t kMaxDocumentBytes = 5242880;

    Documents& docs_;
    std::mutex storing_;  // held while an entry is being stored
    // The next entry's number: above every stored entry's id.
    std::atomic<std::int64_t> next_id_ = 1;
    // With storing_: the limit of stored entries (0: none) and, while there
    // is one, the ids of the stored entries.
    std::int64_t limit_ = 0;
    std::set<std::int64_t> ids_;
    std::unique_ptr<LogQueue> queue_;
    // Settled(): the number of each entry once stored or skipped, at its
    // place modulo the ring's size; the watermark moves over the numbers
    // found there in order. (More entries than the ring holds are never
    // under way at once: the queue bounds those waiting.)
    void markSettled(std::int64_t id);
    static constexpr std::size_t kSettledRing = 1 << 14;
    std::array<std::atomic<std::int64_t>, kSettledRing> settled_ring_{};
    std::mutex settled_mutex_;
    std::int64_t settled_ = 0;  // with settled_mutex_
    std::atomic<std::int64_t> first_kept_ = 1;
};

}  // namespace kelvox::sim
