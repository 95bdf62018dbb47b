// The threads the HTTP server runs request handlers on. Handlers may block
// (waiting for another thread, for the network), so the pool grows on
// demand: when tasks wait and no task has started for a short while, a
// watcher adds a thread, up to a cap. Threads above the minimum end after
// staying idle for a while. Tasks are never dropped: while every thread is
// busy they wait in order of submission. No thread starts before the first
// task.
//
// Used by the HTTP server only. Submit and threads() may be called from any
// thread; Stop from any thread but a pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kelvox::http {

struct RequestPoolOptions {
    // Threads kept when idle (started on demand).
    std::size_t min_threads = 2;
    // Threads at most.
    std::size_t max_threads = 256;
    // A thread above the minimum that has had no task for this long ends.
    std::chrono::milliseconds idle_time = std::chrono::seconds(10);
    // Tasks wait and none has started for this long: one thread more.
    std::chrono::milliseconds stall_time = std::chrono::milliseconds(5);
};

class RequestPool {
public:
    using Task = std::move_only_function<void()>;

    explicit RequestPool(RequestPoolOptions options);
    // Stop.
    ~RequestPool();
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    // Queues a task. An exception escaping it is reported on standard error.
    // After Stop the task is dropped.
    void Submit(Task task);
    // Runs the queued tasks, then ends every thread and waits for them.
    void Stop();
    // Threads alive now.
    std::size_t threads() const;

private:
    void Work(std::list<std::thread>::iterator self);
    void Watch();
    void Spawn();                                      // with mutex_ held
    bool Stalled(std::uint64_t started_before) const;  // with mutex_ held

    const RequestPoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable work_;     // a task was queued, or stopping
    std::condition_variable waiting_;  // tasks wait without a free thread, or stopping
    std::condition_variable ended_;    // a thread ended
    std::deque<Task> queue_;
    std::list<std::thread> running_;
    std::list<std::thread> finished_;  // ended, to be joined
    std::size_t idle_ = 0;
    std::uint64_t started_ = 0;  // tasks taken from the queue so far
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace kelvox::http
