#include "clock/clock.h"

#include <algorithm>

namespace kelvox {

namespace {
// A waiter on a clock that follows the system's looks again at least this
// often, so that a change of the system's clock delays no deadline long.
constexpr auto kLongestRealWait = std::chrono::seconds(1);
}  // namespace

SysTime Clock::Now() const {
    SysTime base = manual_start_ ? *manual_start_ : std::chrono::system_clock::now();
    return base + Offset();
}

std::int64_t Clock::NowSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
}

std::chrono::milliseconds Clock::Offset() const {
    return std::chrono::milliseconds(offset_ms_.load(std::memory_order_acquire));
}

void Clock::Advance(std::chrono::milliseconds by) {
    if (by <= std::chrono::milliseconds::zero()) return;
    {
        std::lock_guard lock(mutex_);
        offset_ms_.fetch_add(by.count(), std::memory_order_acq_rel);
    }
    changed_.notify_all();
}

bool Clock::WaitUntil(SysTime deadline, const std::atomic<bool>& cancelled) const {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (cancelled.load(std::memory_order_acquire)) return false;
        SysTime now = Now();
        if (now >= deadline) return true;
        if (manual_start_)
            changed_.wait(lock);
        else
            changed_.wait_for(lock,
                              std::min<std::chrono::nanoseconds>(deadline - now, kLongestRealWait));
    }
}

void Clock::Wake() const {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

}  // namespace kelvox
