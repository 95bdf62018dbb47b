#include "http/connection_registry.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "http/session.h"

namespace kelvox::http {
namespace {

// Descriptors left to the rest of the process (store, log file, outgoing
// requests) when the connection cap follows the open-file limit.
constexpr std::size_t kSpareDescriptors = 64;

std::size_t OpenDescriptors() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

}  // namespace

std::size_t ConnectionLimitFor(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    std::size_t used = OpenDescriptors() + kSpareDescriptors;
    std::size_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 1;
    return std::max<std::size_t>(1, std::min(wanted, room));
}

ConnectionRegistry::ConnectionRegistry(std::size_t limit, std::function<void()> on_room)
    : on_room_(std::move(on_room)), limit_(limit) {}

void ConnectionRegistry::Register(Session& session) {
    std::lock_guard lock(mutex_);
    session.entry.registered = sessions_.insert(sessions_.end(), &session);
}

void ConnectionRegistry::Deregister(Session& session) {
    std::lock_guard lock(mutex_);
    if (session.entry.in_idle) idle_.erase(session.entry.idle_entry);
    sessions_.erase(session.entry.registered);
    sessions_changed_.notify_all();
    on_room_();
}

void ConnectionRegistry::EnterIdle(Session& session) {
    std::lock_guard lock(mutex_);
    session.entry.idle_entry = idle_.insert(idle_.end(), &session);
    session.entry.in_idle = true;
    session.entry.idle_since = std::chrono::steady_clock::now();
}

void ConnectionRegistry::LeaveIdle(Session& session) {
    std::lock_guard lock(mutex_);
    if (session.entry.in_idle) idle_.erase(session.entry.idle_entry);
    session.entry.in_idle = false;
}

void ConnectionRegistry::EvictIdle(std::chrono::milliseconds age) {
    std::shared_ptr<Session> oldest;
    auto latest = std::chrono::steady_clock::now() - age;
    {
        std::lock_guard lock(mutex_);
        while (!oldest && !idle_.empty() && idle_.front()->entry.idle_since <= latest) {
            Session* session = idle_.front();
            idle_.pop_front();
            session->entry.in_idle = false;
            // Empty when the session is being destroyed.
            oldest = session->weak_from_this().lock();
        }
    }
    if (oldest) oldest->CloseIfIdle();
}

bool ConnectionRegistry::HasRoom() {
    std::lock_guard lock(mutex_);
    return sessions_.size() < limit_;
}

std::size_t ConnectionRegistry::limit() {
    std::lock_guard lock(mutex_);
    return limit_;
}

void ConnectionRegistry::SetLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
}

void ConnectionRegistry::ForEachSession(const std::function<void(Session&)>& action) {
    std::vector<std::shared_ptr<Session>> alive;
    {
        std::lock_guard lock(mutex_);
        for (Session* session : sessions_)
            if (auto shared = session->weak_from_this().lock()) alive.push_back(std::move(shared));
    }
    for (auto& session : alive) action(*session);
}

bool ConnectionRegistry::WaitForAtMost(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return sessions_changed_.wait_for(lock, timeout, [&] { return sessions_.size() <= count; });
}

void ConnectionRegistry::WaitForNone() {
    std::unique_lock lock(mutex_);
    sessions_changed_.wait(lock, [&] { return sessions_.empty(); });
}

}  // namespace kelvox::http
