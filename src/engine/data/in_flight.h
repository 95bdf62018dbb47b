// Counters of the changes under way in a collection, kept in a small mapped
// file so that they outlive the process: after a process was killed (or
// crashed) the next open finds which collections it was changing at that
// moment, and repairs only those.
//
// File format "<collection>/in_flight": 16 bytes, two signed 64-bit integers
// in the machine's byte order, both 0 when nothing is under way:
//   offset 0  writes under way: document and index changes of the engine
//   offset 8  works under way: changes of several documents, marked by the
//             engine's user around the whole change (Col::BeginWork)
// The counters are changed with atomic operations on the shared mapping; a
// killed process leaves its last values in the page cache, hence in the file.
// A missing file reads as zeros (stores made before the file existed).
//
// Used by Col (engine/db/col.h). Thread-safe: Begin and End may be called
// from any thread; Reset only while nothing is under way. Once the collection
// is closed (Close), marks still held change nothing: the counts at the
// close are what this process leaves, and a later open of the same file
// (even in this process) starts from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/data/file.h"

namespace kelvox::engine::data {

// Name of the file in a collection's directory.
inline constexpr const char* kInFlightFile = "in_flight";

class InFlight {
public:
    enum Counter { kWrites = 0, kWorks = 1 };

    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Opens (creating it, with its space reserved) the file at path. The
    // values found are kept as what the last process left.
    static Result<std::shared_ptr<InFlight>> Open(const std::string& path, Env& env);

    // What the last process left under way when this one opened the file.
    int64_t LeftAtOpen(Counter c) const { return atOpen_[c]; }
    // Counts one more change as left under way by the last process (one it
    // left in another file), before anything is let go of.
    void AddLeft(Counter c);
    void Begin(Counter c);
    void End(Counter c);
    // Sets both counters to zero, once what was left is repaired.
    void Reset();
    // Takes what the last process left off the counters (once; later calls
    // do nothing), keeping the marks of this process: Reset for a file in
    // use.
    void LetGoOfLeft();
    // Stops counting. Writes are excluded by the caller; works are
    // excluded here.
    void Close();

private:
    explicit InFlight(mmap::MMap region);
    int64_t* counter(Counter c) const;
    void add(Counter c, int64_t n);

    mmap::MMap region_;
    std::mutex worksMu_;
    std::atomic<bool> closed_{false};
    int64_t atOpen_[2] = {0, 0};
    std::atomic<bool> letGo_{false};
};

// Counts one change under way on a counter for its lifetime.
class InFlightMark {
public:
    InFlightMark() = default;
    InFlightMark(std::shared_ptr<InFlight> file, InFlight::Counter c);
    InFlightMark(InFlightMark&& other) noexcept;
    InFlightMark& operator=(InFlightMark&& other) noexcept;
    ~InFlightMark();

private:
    std::shared_ptr<InFlight> file_;
    InFlight::Counter counter_ = InFlight::kWrites;
};

}  // namespace kelvox::engine::data
