#include "simulator/scripting/schedule.h"

#include <algorithm>
#include <thread>

#include "simulator/common/messages.h"

namespace kelvox::sim {

namespace {
constexpr std::int64_t kLongestSeconds = std::int64_t{100} * 366 * 24 * 3600;
}  // namespace

std::chrono::milliseconds ScheduleSeconds(std::int64_t seconds) {
    return std::chrono::seconds(std::clamp(seconds, -kLongestSeconds, kLongestSeconds));
}

// ---- ScheduleRun ------------------------------------------------------------

std::int64_t ScheduleRun::EventCount() const {
    return event_count_;
}

bool ScheduleRun::Stopped() const {
    return stopped_;
}

void ScheduleRun::Stop() {
    stopped_ = true;
    clock_->Wake();
}

// ---- Schedule ---------------------------------------------------------------

void Schedule::Start(ScheduleTiming timing, ScheduleEvent event) {
    std::lock_guard lock(mutex_);
    if (run_ && run_->Live()) return;
    run_ = std::make_shared<ScheduleRun>(clock_);
    const SysTime first = clock_->Now() + timing.initial_delay;
    run_->SetNextEvent(timing.interval > std::chrono::milliseconds::zero() ? first + timing.interval
                                                                           : first);
    std::thread(Run, run_, first, timing, std::move(event)).detach();
}

void Schedule::Stop() {
    std::lock_guard lock(mutex_);
    if (!run_) return;
    run_->Stop();
    run_.reset();
}

bool Schedule::IsRunning() const {
    std::lock_guard lock(mutex_);
    return run_ && run_->Live();
}

ScheduleProgress Schedule::Progress() const {
    std::lock_guard lock(mutex_);
    ScheduleProgress progress;
    if (!run_) return progress;
    progress.events_done = run_->EventCount();
    progress.running = run_->Live();
    if (progress.running) progress.next_event = SysTime(SysTime::duration(run_->next_event_));
    return progress;
}

void Schedule::Run(std::shared_ptr<ScheduleRun> run, SysTime first, ScheduleTiming timing,
                   ScheduleEvent event) {
    auto count_event = [&run] { ++run->event_count_; };
    const Clock& clock = *run->clock_;
    SysTime next = first;
    if (!run->WaitUntil(next)) return;
    if (timing.interval <= std::chrono::milliseconds::zero()) {
        (void)event(*run);
        count_event();
        run->End();
        return;
    }
    for (;;) {
        next += timing.interval;
        // Ticks missed while an event ran are dropped but one, taken at once.
        SysTime now = clock.Now();
        if (next + timing.interval <= now) next += (now - next) / timing.interval * timing.interval;
        run->SetNextEvent(next);
        if (!run->WaitUntil(next)) return;
        if (auto done = event(*run); !done) {
            printOut("Exception: " + done.error());
            run->End();
            return;
        }
        count_event();
        if (timing.max_event_count >= 1 && run->EventCount() >= timing.max_event_count) {
            run->End();
            return;
        }
    }
}

}  // namespace kelvox::sim
