// The timing shared by the license insertion and user association
// schedules: a run that waits an initial delay, then performs one event, or
// one event per interval until it has done the maximum number of events, an
// event fails or the schedule is stopped.
//
// A Schedule is started and stopped by its owner (license_concurrent_actions,
// user_concurrent_actions) from any thread; its members are thread-safe.
// Every schedule of one clock runs on that clock's Scheduler: one thread
// and a timer queue, whatever the number of schedules, that performs the
// events due one after the other. A stop never waits for an event under way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
    // A live run.
    ScheduleRun() = default;
    // Events completed in this run before the current one.
    std::int64_t EventCount() const;
    // True once the run has been stopped. Events that change the store
    // check it under the store's account lock, under which their owner
    // also stops the run, so that nothing is changed after a stop returned.
    bool Stopped() const;

private:
    friend class Schedule;
    friend class Scheduler;
    void SetNextEvent(SysTime at) { next_event_ = at.time_since_epoch().count(); }
    void Stop() { stopped_ = true; }
    void End() { ended_ = true; }
    bool Live() const { return !stopped_ && !ended_; }

    std::atomic<bool> stopped_ = false;
    std::atomic<bool> ended_ = false;
    std::atomic<std::int64_t> event_count_ = 0;
    // The instant of the run's next event, in clock ticks.
    std::atomic<SysTime::rep> next_event_ = 0;
};

// The work of one event. A failure of an event of a periodic run ends the
// run with "Exception: <error>" on standard output.
using ScheduleEvent = std::function<Result<>(const ScheduleRun& run)>;

// The timer queue of the schedules of one clock, on a thread of its own
// that waits on the clock for the earliest run due and performs its event.
// Shared by the schedules of the clock (For) and let go with the last one;
// its end waits for the event under way, if any. When no thread can be
// started, that is reported (dpanic) and the clock's schedules never fire.
class Scheduler {
public:
    // The scheduler of `clock`, made when none lives.
    static std::shared_ptr<Scheduler> For(const std::shared_ptr<const Clock>& clock);
    explicit Scheduler(std::shared_ptr<const Clock> clock);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Queues a new run whose initial delay ends at `first`.
    void Add(std::shared_ptr<ScheduleRun> run, SysTime first, ScheduleTiming timing,
             ScheduleEvent event);
    // Takes a stopped run out of the queue (its event under way finishes).
    void Remove(const ScheduleRun* run);

private:
    // A run in the queue: due at the key of its queue entry.
    struct Entry {
        std::shared_ptr<ScheduleRun> run;
        ScheduleTiming timing;
        ScheduleEvent event;
        bool delayed = true;  // the initial delay is not over yet
    };
    using Queue = std::multimap<SysTime, Entry>;

    void loop();
    // Performs what is due of an entry taken from the queue; the time it is
    // due again, if it stays.
    std::optional<SysTime> perform(Entry& entry, SysTime due);
    void wake();

    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    Queue queue_;
    std::atomic<bool> changed_ = false;  // the queue's head moved, or quit
    std::atomic<bool> quit_ = false;
    std::thread thread_;
};

class Schedule {
public:
    // A schedule whose waits follow `clock`.
    explicit Schedule(std::shared_ptr<const Clock> clock)
        : clock_(std::move(clock)), scheduler_(Scheduler::For(clock_)) {}
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    // A schedule that goes away stops its run.
    ~Schedule() { Stop(); }

    // Begins a new run from event 0 with the full initial delay, counted
    // from now, on the clock's scheduler, unless a run is live.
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
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<Scheduler> scheduler_;
    mutable std::mutex mutex_;
    std::shared_ptr<ScheduleRun> run_;
};

}  // namespace kelvox::sim
