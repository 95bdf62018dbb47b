// Scripted replies: decides, before an API operation runs, whether the
// request gets an answer scripted by the configuration in force (error
// replies a given number of times, service-unavailable windows with
// Retry-After).
//
// A rule is usable when its count is at least 1 and its response name (the
// "response" text in lower case, blanks at both ends removed) is a key of
// the endpoint's catalogue; the first usable rule of the route's list is
// used and its count goes down by one. A service-unavailable answer opens a
// window for the route: until its end instant has passed at a once-a-second
// tick, every request on the route is answered 503. Windows belong to the
// server and survive configuration changes.
//
// Called by the request pipeline from any request thread. Every request's
// whole decision and every timer tick is serialised (ScriptedResponseMutex
// and each timer's own lock), so two requests never both use a rule's last
// count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "json/value.h"
#include "simulator/common/utilities.h"
#include "simulator/scripting/configuration.h"

namespace kelvox::sim {

class ServerContext;
struct ValidResponses;

struct PredefinedResponse {
    int httpstatus = 0;               // HTTP status to send
    int status = 0;                   // 0: no scripted answer, run the operation
    std::optional<json::Value> body;  // reply body, when any
    std::string header;               // Retry-After text for a 503
};

// The instant a usable Retry-After text denotes, with the zone it was given
// in (none: local time, for a number of seconds).
struct RetryAfterEnd {
    SysTime instant;
    std::optional<int> offset_seconds;
};

// An RFC 3339 time strictly after now, or a base-10 integer of at least 1
// (seconds from now); anything else is not usable.
std::optional<RetryAfterEnd> checkRetryAfter(std::string_view retryAfter);

// One route's Retry-After window. While it runs, a background thread ticks
// once a second from the start and stops the timer at the first tick at or
// after the end instant; the thread ends with the timer and is joined by
// the next Start or the destructor.
class RetryAfterTimer {
public:
    explicit RetryAfterTimer(RetryAfterEnd end) : retryAfter_(end) {}
    ~RetryAfterTimer();
    RetryAfterTimer(const RetryAfterTimer&) = delete;
    RetryAfterTimer& operator=(const RetryAfterTimer&) = delete;

    // If not running: mark running and start ticking.
    void Start();
    // If running: stop ticking and mark not running.
    void Stop();
    bool is_running() const;
    const RetryAfterEnd& retryAfter() const { return retryAfter_; }

private:
    void Tick();

    const RetryAfterEnd retryAfter_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool is_running_ = false;
    std::thread ticker_;
};

// Route path → its window. Guarded by ScriptedResponseMutex().
using RetryAfterTimerMap = std::unordered_map<std::string, std::shared_ptr<RetryAfterTimer>>;

// The decision for one request on `resource`, from the window table and the
// configuration's rules (none: no rules).
PredefinedResponse PredefinedResponseFor(RetryAfterTimerMap& timers, const Configuration* config,
                                         const std::string& resource,
                                         const ValidResponses& valid_responses);

// The same with the server's window table and configuration in force.
PredefinedResponse handlePredefinedResponse(ServerContext& server, const std::string& resource,
                                            const ValidResponses& valid_responses);

}  // namespace kelvox::sim
