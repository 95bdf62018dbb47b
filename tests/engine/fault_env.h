// An environment for the engine's tests that fails system calls the way a
// full disk, an exhausted table of open files or a short write does, on an
// ordinary temporary directory and without privileges. Every call not
// overridden here is the system's (PosixEnv).
//
// Allocations (posix_fallocate) and writes take from `spaceLeft` bytes; one
// that no longer fits fails with ENOSPC (a write first takes what is left, a
// positioned write all or nothing).
// Growths (ftruncate to a larger length) fail with ENOSPC once `growthsLeft`
// are used up; opens fail with EMFILE once `opensLeft` are. A write takes at
// most `writeLimit` bytes. kUnlimited switches a fault off (the start).
//
// Thread-safe: the database's threads may call it while a test changes the
// limits.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "engine/env.h"

namespace kelvox::engine::testing {

class FaultEnv : public PosixEnv {
public:
    static constexpr std::int64_t kUnlimited = -1;

    void SetSpaceLeft(std::int64_t bytes) { set(spaceLeft_, bytes); }
    void SetGrowthsLeft(std::int64_t growths) { set(growthsLeft_, growths); }
    void SetOpensLeft(std::int64_t opens) { set(opensLeft_, opens); }
    void SetWriteLimit(std::int64_t bytes) { set(writeLimit_, bytes); }

    SysResult<int> Open(const std::string& path, int flags, mode_t mode) override {
        if (!take(opensLeft_, 1)) return std::unexpected(EMFILE);
        return PosixEnv::Open(path, flags, mode);
    }

    SysResult<> Allocate(int fd, std::int64_t offset, std::int64_t length) override {
        if (!take(spaceLeft_, length)) return std::unexpected(ENOSPC);
        return PosixEnv::Allocate(fd, offset, length);
    }

    SysResult<> WriteAt(int fd, const void* bytes, std::size_t length,
                        std::int64_t offset) override {
        if (!take(spaceLeft_, static_cast<std::int64_t>(length))) return std::unexpected(ENOSPC);
        return PosixEnv::WriteAt(fd, bytes, length, offset);
    }

    SysResult<> Truncate(int fd, std::int64_t length) override {
        auto size = FileSize(fd);
        if (size && length > *size && !take(growthsLeft_, 1)) return std::unexpected(ENOSPC);
        return PosixEnv::Truncate(fd, length);
    }

    SysResult<std::size_t> Write(int fd, const void* bytes, std::size_t length) override {
        const std::int64_t n = writable(static_cast<std::int64_t>(length));
        if (n == 0 && length > 0 && spaceExhausted()) return std::unexpected(ENOSPC);
        return PosixEnv::Write(fd, bytes, static_cast<std::size_t>(n));
    }

private:
    void set(std::int64_t& limit, std::int64_t value) {
        std::lock_guard lock(mu_);
        limit = value;
    }

    // Takes n from a limit when it holds that many.
    bool take(std::int64_t& limit, std::int64_t n) {
        std::lock_guard lock(mu_);
        if (limit == kUnlimited) return true;
        if (limit < n) return false;
        limit -= n;
        return true;
    }

    // How much of a write of `length` bytes goes through, taken from the
    // space left.
    std::int64_t writable(std::int64_t length) {
        std::lock_guard lock(mu_);
        std::int64_t n = writeLimit_ == kUnlimited ? length : std::min(length, writeLimit_);
        if (spaceLeft_ != kUnlimited) {
            n = std::min(n, spaceLeft_);
            spaceLeft_ -= n;
        }
        return n;
    }

    bool spaceExhausted() {
        std::lock_guard lock(mu_);
        return spaceLeft_ == 0;
    }

    std::mutex mu_;
    std::int64_t spaceLeft_ = kUnlimited;
    std::int64_t growthsLeft_ = kUnlimited;
    std::int64_t opensLeft_ = kUnlimited;
    std::int64_t writeLimit_ = kUnlimited;
};

}  // namespace kelvox::engine::testing
