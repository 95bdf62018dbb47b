// A change of the account under way: the account lock held and the change
// marked in the store, so that a process stopped in the middle of it leaves
// a mark the next open repairs after.
//
// Made by Database::AccountLock (and inside the stores' own sequences);
// held by one thread. unlock() (or destruction) ends the mark, then lets go
// of the lock.
#pragma once

#include <mutex>
#include <utility>

#include "engine/engine.h"

namespace kelvox::sim {

class AccountChange {
public:
    AccountChange(std::recursive_mutex& mu, engine::WorkMark work)
        : lock_(mu), work_(std::move(work)) {}
    void unlock() {
        work_ = {};
        lock_.unlock();
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    engine::WorkMark work_;
};

}  // namespace kelvox::sim
