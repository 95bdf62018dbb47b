#include "engine/mmap/mmap.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvox::engine::mmap {

namespace {

std::string systemError(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<MMap, std::string> Map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(systemError("fstat"));
    }
    if (st.st_size == 0) {
        return MMap{};
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                     fd, 0);
    if (p == MAP_FAILED) {
        return std::unexpected(systemError("mmap"));
    }
    return MMap{static_cast<unsigned char*>(p), static_cast<int64_t>(st.st_size)};
}

std::expected<void, std::string> MMap::Unmap() {
    if (data == nullptr) {
        len = 0;
        return {};
    }
    int rc = ::munmap(data, static_cast<size_t>(len));
    int err = errno;
    data = nullptr;
    len = 0;
    if (rc != 0) {
        errno = err;
        return std::unexpected(systemError("munmap"));
    }
    return {};
}

std::expected<void, std::string> MMap::Resize(int64_t newLen) {
    void* p = ::mremap(data, static_cast<size_t>(len), static_cast<size_t>(newLen), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        return std::unexpected(systemError("mremap"));
    }
    data = static_cast<unsigned char*>(p);
    len = newLen;
    return {};
}

std::expected<void, std::string> MMap::Flush() {
    if (data != nullptr && ::msync(data, static_cast<size_t>(len), MS_ASYNC) != 0) {
        return std::unexpected(systemError("msync"));
    }
    return {};
}

std::expected<void, std::string> MMap::Release() {
    if (data != nullptr && ::madvise(data, static_cast<size_t>(len), MADV_DONTNEED) != 0) {
        return std::unexpected(systemError("madvise"));
    }
    return {};
}

void MMap::Prefault(int64_t offset, int64_t length) {
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t start = offset / page * page;
    const int64_t end = std::min(offset + length, len);
    if (data != nullptr && start < end) {
        ::madvise(data + start, static_cast<size_t>(end - start), MADV_POPULATE_WRITE);
    }
}

}  // namespace kelvox::engine::mmap
