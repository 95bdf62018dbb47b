// The HTTP server's open connections: every session, and the ones waiting
// for a request (longest waiting first), which may be closed to make room
// for a new connection at the cap. Internal to src/http.
//
// Used by the sessions (on their strands), the listener and HttpServer; every
// operation may be called from any thread (one mutex inside).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvox::http {

class Session;

// A session's place in the registry, touched by the registry only.
struct RegistryEntry {
    std::list<Session*>::iterator registered;
    std::list<Session*>::iterator idle_entry;
    bool in_idle = false;
    std::chrono::steady_clock::time_point idle_since;
};

// `wanted` connections, lowered so that they fit in the open-file limit.
std::size_t ConnectionLimitFor(std::size_t wanted);

class ConnectionRegistry {
public:
    // A connection that has waited this long for a request may be closed to
    // make room for a new one.
    static constexpr auto kEvictableAfter = std::chrono::milliseconds(500);

    // `on_room` is called (with the registry's mutex held) whenever a
    // session ends.
    explicit ConnectionRegistry(std::size_t limit, std::function<void()> on_room);

    void Register(Session& session);
    void Deregister(Session& session);
    // The session waits for a request (evictable) / no longer does.
    void EnterIdle(Session& session);
    void LeaveIdle(Session& session);
    // Asks the longest-idle connection to close if it has waited at least
    // `age` for a request.
    void EvictIdle(std::chrono::milliseconds age);
    // True when there is room for another connection.
    bool HasRoom();
    // The connection cap.
    std::size_t limit();
    void SetLimit(std::size_t limit);
    // Runs `action` on every session alive, outside the registry's lock.
    void ForEachSession(const std::function<void(Session&)>& action);
    // Waits until at most `count` sessions are left, or `timeout` has passed;
    // true in the first case.
    bool WaitForAtMost(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until no session is left.
    void WaitForNone();

private:
    std::function<void()> on_room_;
    std::mutex mutex_;
    std::condition_variable sessions_changed_;
    std::list<Session*> sessions_;
    std::list<Session*> idle_;  // waiting for a request, longest waiting first
    std::size_t limit_;
};

}  // namespace kelvox::http
