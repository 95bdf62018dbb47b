#include "simulator/scripting/schedule.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "simulator/common/messages.h"

namespace kelvox::sim {

namespace {
constexpr std::int64_t kLongestSeconds = std::int64_t{100} * 366 * 24 * 3600;
}  // namespace

std::chrono::milliseconds ScheduleSeconds(std::int64_t seconds) {
    // Clamped before the conversion to milliseconds, whose multiplication by 1000 could overflow
    // for huge configured values.
    return std::chrono::seconds(std::clamp(seconds, -kLongestSeconds, kLongestSeconds));
}

// ---- ScheduleRun ------------------------------------------------------------

std::int64_t ScheduleRun::EventCount() const {
    return event_count_;
}

bool ScheduleRun::Stopped() const {
    return stopped_;
}

// ---- Scheduler --------------------------------------------------------------

std::shared_ptr<Scheduler> Scheduler::For(const std::shared_ptr<const Clock>& clock) {
    static std::mutex mutex;
    static std::map<const Clock*, std::weak_ptr<Scheduler>> schedulers;
    std::lock_guard lock(mutex);
    std::erase_if(schedulers, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = schedulers[clock.get()];
    auto scheduler = slot.lock();
    if (!scheduler) {
        scheduler = std::make_shared<Scheduler>(clock);
        slot = scheduler;
    }
    return scheduler;
}

Scheduler::Scheduler(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& error) {
        // No thread to be had: the schedules of this clock never fire.
        dpanic(std::string("Cannot start the schedules' thread: ") + error.what());
    }
}

Scheduler::~Scheduler() {
    quit_ = true;
    wake();
    if (!thread_.joinable()) return;
    // The last schedule can go away within an event of this very thread.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void Scheduler::wake() {
    changed_ = true;
    clock_->Wake();
}

void Scheduler::Add(std::shared_ptr<ScheduleRun> run, SysTime first, ScheduleTiming timing,
                    ScheduleEvent event) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace(first, Entry{std::move(run), timing, std::move(event)});
    }
    wake();
}

void Scheduler::Remove(const ScheduleRun* run) {
    std::lock_guard lock(mutex_);
    std::erase_if(queue_, [run](const auto& entry) { return entry.second.run.get() == run; });
}

void Scheduler::loop() {
    while (!quit_) {
        SysTime head = SysTime::max();
        {
            std::lock_guard lock(mutex_);
            changed_ = false;
            if (quit_) return;
            if (!queue_.empty()) head = queue_.begin()->first;
        }
        if (!clock_->WaitUntil(head, changed_)) continue;
        std::unique_lock lock(mutex_);
        if (queue_.empty() || queue_.begin()->first > clock_->Now()) continue;
        auto node = queue_.extract(queue_.begin());
        lock.unlock();
        Entry& entry = node.mapped();
        if (entry.run->Stopped()) continue;
        auto again = perform(entry, node.key());
        if (!again || entry.run->Stopped()) continue;
        node.key() = *again;
        lock.lock();
        queue_.insert(std::move(node));
    }
}

std::optional<SysTime> Scheduler::perform(Entry& entry, SysTime due) {
    ScheduleRun& run = *entry.run;
    const ScheduleTiming& timing = entry.timing;
    if (timing.interval <= std::chrono::milliseconds::zero()) {
        (void)entry.event(run);
        ++run.event_count_;
        run.End();
        return std::nullopt;
    }
    if (!entry.delayed) {
        if (auto done = entry.event(run); !done) {
            printOut("Exception: " + done.error());
            run.End();
            return std::nullopt;
        }
        ++run.event_count_;
        if (timing.max_event_count >= 1 && run.EventCount() >= timing.max_event_count) {
            run.End();
            return std::nullopt;
        }
    }
    entry.delayed = false;
    // Ticks missed while an event ran are dropped but one, taken at once.
    SysTime next = due + timing.interval;
    SysTime now = clock_->Now();
    if (next + timing.interval <= now) next += (now - next) / timing.interval * timing.interval;
    run.SetNextEvent(next);
    return next;
}

// ---- Schedule ---------------------------------------------------------------

void Schedule::Start(ScheduleTiming timing, ScheduleEvent event) {
    std::lock_guard lock(mutex_);
    if (run_ && run_->Live()) return;
    run_ = std::make_shared<ScheduleRun>();
    const SysTime first = clock_->Now() + timing.initial_delay;
    run_->SetNextEvent(timing.interval > std::chrono::milliseconds::zero() ? first + timing.interval
                                                                           : first);
    scheduler_->Add(run_, first, timing, std::move(event));
}

void Schedule::Stop() {
    std::lock_guard lock(mutex_);
    if (!run_) return;
    run_->Stop();
    scheduler_->Remove(run_.get());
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

}  // namespace kelvox::sim
