// The one source of time for everything that dates, expires or waits: the
// event log's dates, token expiry, Retry-After windows, schedules and the
// database's periodic sync.
//
// A Clock either follows the system's clock or is manual (it starts at a
// given instant and moves only when told), and either kind can be moved
// forward by an offset. Waiting goes through the clock, so that moving it
// wakes every waiter whose deadline the move passed: a test moves a manual
// clock instead of sleeping, and a harness moves a running simulator's
// clock forward.
//
// Owned by whoever owns the program's parts (the server, a test fixture)
// and handed to them by reference. Thread-safety: every member may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kelvox {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
public:
    // A clock that follows the system's clock.
    Clock() = default;
    // A manual clock standing at `start` until moved.
    explicit Clock(SysTime start) : manual_start_(start) {}
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // The current instant: the system's or the manual one, plus the offset.
    SysTime Now() const;
    // Now() in whole seconds since the epoch (rounded down).
    std::int64_t NowSeconds() const;
    // True for a manual clock.
    bool IsManual() const { return manual_start_.has_value(); }
    // How far the clock has been moved forward.
    std::chrono::milliseconds Offset() const;

    // Moves the clock forward by `by` (nothing for a zero or negative
    // amount) and wakes every waiter.
    void Advance(std::chrono::milliseconds by);

    // Blocks until Now() reaches `deadline` (true) or `cancelled` is found
    // set (false). Whoever sets a flag a waiter watches calls Wake() after
    // setting it. With a clock that follows the system's, the wait also
    // ends in time if the system's clock is set forward or back.
    bool WaitUntil(SysTime deadline, const std::atomic<bool>& cancelled) const;
    // The same for a span from now.
    bool WaitFor(std::chrono::milliseconds span, const std::atomic<bool>& cancelled) const {
        return WaitUntil(Now() + span, cancelled);
    }
    // Wakes every waiter to look at its flag and the clock again.
    void Wake() const;

private:
    const std::optional<SysTime> manual_start_;
    std::atomic<std::int64_t> offset_ms_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

}  // namespace kelvox
