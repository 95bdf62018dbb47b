// The timing shared by the license insertion and user association
// schedules: a background task that waits an initial delay, then performs
// one event, or one event per interval until it has done the maximum number
// of events, an event fails or the schedule is stopped.
//
// A Schedule is started and stopped by its owner (license_concurrent_actions,
// user_concurrent_actions) from any thread; its members are thread-safe. The
// task runs detached and keeps what it needs (its run and its event) alive
// by itself, so a stop never waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "clock/clock.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

struct ScheduleTiming {
    std::chrono::milliseconds initial_delay{0};
    std::chrono::milliseconds interval{0};  // 0 or less: one event only
    std::int64_t max_event_count = 0;       // below 1: no limit
};

// Where a schedule stands: events done in its current (or last) run, the
// time of its next event while it runs, and whether it runs.
struct ScheduleProgress {
    std::int64_t events_done = 0;
    std::optional<SysTime> next_event;
    bool running = false;
};

// Seconds of a configured rule as a duration, kept within about a century.
std::chrono::milliseconds ScheduleSeconds(std::int64_t seconds);

// One run of a schedule as its events see it. A run is live from its start
// until it ends or is stopped; a stopped run starts no further event.
class ScheduleRun {
public:
    // A live run whose waits follow `clock`.
    explicit ScheduleRun(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
    // Events completed in this run before the current one.
    std::int64_t EventCount() const;
    // True once the run has been stopped. Events that change the store
    // check it under the store's account lock, under which their owner
    // also stops the run, so that nothing is changed after a stop returned.
    bool Stopped() const;

private:
    friend class Schedule;
    // Waits until `deadline`; false when the run was stopped first.
    bool WaitUntil(SysTime deadline) const { return clock_->WaitUntil(deadline, stopped_); }
    void SetNextEvent(SysTime at) { next_event_ = at.time_since_epoch().count(); }
    void Stop();
    void End() { ended_ = true; }
    bool Live() const { return !stopped_ && !ended_; }

    const std::shared_ptr<const Clock> clock_;  // the task's own share
    std::atomic<bool> stopped_ = false;
    std::atomic<bool> ended_ = false;
    std::atomic<std::int64_t> event_count_ = 0;
    // The instant of the run's next event, in clock ticks.
    std::atomic<SysTime::rep> next_event_ = 0;
};

// The work of one event. A failure of an event of a periodic run ends the
// run with "Exception: <error>" on standard output.
using ScheduleEvent = std::function<Result<>(const ScheduleRun& run)>;

class Schedule {
public:
    // A schedule whose waits follow `clock`.
    explicit Schedule(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    // A schedule that goes away stops its run.
    ~Schedule() { Stop(); }

    // Begins a new run from event 0 with the full initial delay, counted
    // from now, on a task of its own, unless a run is live.
    void Start(ScheduleTiming timing, ScheduleEvent event);
    // Stops the live run, if any, and returns at once. The run starts no
    // event afterwards; one already under way finishes.
    void Stop();
    // True while a run is live.
    bool IsRunning() const;
    // Where the run stands (nothing done and not running before a start
    // and after a stop).
    ScheduleProgress Progress() const;

private:
    // The task of a run whose delay ends at `first`.
    static void Run(std::shared_ptr<ScheduleRun> run, SysTime first, ScheduleTiming timing,
                    ScheduleEvent event);

    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<ScheduleRun> run_;
};

}  // namespace kelvox::sim
