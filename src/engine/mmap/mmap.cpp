#include "engine/mmap/mmap.h"

#include <sys/mman.h>
#include <sys/stat.h>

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

}  // namespace kelvox::engine::mmap
