/*
 * Turns an open file into a mapped region and later resizes, flushes, drops or unmaps it through
 * the Env stored in that region. Errno values become texts headed by the name of the system call.
 * A null start marks the empty region, on which unmapping, flushing and releasing succeed without
 * a call.
 */
#include "engine/mmap/mmap.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kelvox::engine::mmap {

namespace {

std::string systemError(const char* call, int err) {
    return std::string(call) + ": " + std::strerror(err);
}

}  // namespace

std::expected<MMap, std::string> Map(int fd, Env& env) {
    auto size = env.FileSize(fd);
    if (!size) {
        return std::unexpected(systemError("fstat", size.error()));
    }
    // mmap(2) refuses a length of 0, so an empty file gets a region without pages.
    if (*size == 0) {
        return MMap{nullptr, 0, &env};
    }
    auto p = env.Map(fd, *size);
    if (!p) {
        return std::unexpected(systemError("mmap", p.error()));
    }
    return MMap{*p, *size, &env};
}

std::expected<void, std::string> MMap::Unmap() {
    if (data == nullptr) {
        len = 0;
        return {};
    }
    auto unmapped = env->Unmap(data, len);
    // Cleared before the outcome is examined, so a second Unmap does nothing even after a failure.
    data = nullptr;
    len = 0;
    if (!unmapped) {
        return std::unexpected(systemError("munmap", unmapped.error()));
    }
    return {};
}

std::expected<void, std::string> MMap::Resize(int64_t newLen) {
    auto p = env->Remap(data, len, newLen);
    if (!p) {
        return std::unexpected(systemError("mremap", p.error()));
    }
    // Set only after success; pointers taken from the old start may now be stale.
    data = *p;
    len = newLen;
    return {};
}

std::expected<void, std::string> MMap::Flush() {
    if (data == nullptr) {
        return {};
    }
    if (auto flushed = env->FlushPages(data, len); !flushed) {
        return std::unexpected(systemError("msync", flushed.error()));
    }
    return {};
}

std::expected<void, std::string> MMap::Release() {
    if (data == nullptr) {
        return {};
    }
    if (auto dropped = env->DropPages(data, len); !dropped) {
        return std::unexpected(systemError("madvise", dropped.error()));
    }
    return {};
}

void MMap::Prefault(int64_t offset, int64_t length) {
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    // madvise(2) wants a page-aligned start: with 4096-byte pages, offset 5000 and length 100 give
    // the range 4096 to 5100.
    const int64_t start = offset / page * page;
    const int64_t end = std::min(offset + length, len);
    if (data != nullptr && start < end) {
        env->Prefault(data + start, end - start);
    }
}

}  // namespace kelvox::engine::mmap
