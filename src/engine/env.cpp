#include "engine/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace kelvox::engine {

namespace {

// Files that CheckFileRoom keeps free beside those asked for.
constexpr std::int64_t kSpareFiles = 64;

// The outcome of a call that answers 0 or -1 with errno.
SysResult<> Done(int rc) {
    if (rc != 0) return std::unexpected(errno);
    return {};
}

// Serves calls whose answer is a descriptor, offset or similar number: a negative one means
// failure, and zero is a valid value.
template <typename T>
SysResult<T> Count(T n) {
    if (n < 0) return std::unexpected(errno);
    return n;
}

// RLIM_INFINITY is the largest rlim_t on Linux, so a plain cast would give -1 and look like a tiny
// limit; it is mapped to kUnlimited first.
std::int64_t LimitValue(rlim_t value) {
    return value == RLIM_INFINITY ? FileLimit::kUnlimited : static_cast<std::int64_t>(value);
}

}  // namespace

// Built on the first call and shared by the whole process; the language makes that first
// construction thread-safe.
Env& Env::Default() {
    static PosixEnv env;
    return env;
}

SysResult<int> PosixEnv::Open(const std::string& path, int flags, mode_t mode) {
    return Count(::open(path.c_str(), flags, mode));
}

SysResult<> PosixEnv::Close(int fd) {
    return Done(::close(fd));
}

SysResult<std::int64_t> PosixEnv::Seek(int fd, std::int64_t offset, int whence) {
    return Count<std::int64_t>(::lseek(fd, offset, whence));
}

// Leaves the descriptor's file position alone, so parallel reads on one descriptor do not disturb
// each other. May return fewer bytes than asked, and 0 at the end of the file.
SysResult<std::size_t> PosixEnv::ReadAt(int fd, void* out, std::size_t length,
                                        std::int64_t offset) {
    const ssize_t n = ::pread(fd, out, length, offset);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

SysResult<std::size_t> PosixEnv::Read(int fd, void* out, std::size_t length) {
    const ssize_t n = ::read(fd, out, length);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

SysResult<std::size_t> PosixEnv::Write(int fd, const void* bytes, std::size_t length) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

SysResult<> PosixEnv::WriteAt(int fd, const void* bytes, std::size_t length, std::int64_t offset) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, at, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return std::unexpected(EIO);
        at += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

SysResult<> PosixEnv::Truncate(int fd, std::int64_t length) {
    return Done(::ftruncate(fd, length));
}

SysResult<> PosixEnv::Allocate(int fd, std::int64_t offset, std::int64_t length) {
    // posix_fallocate answers the error instead of setting errno.
    if (int err = ::posix_fallocate(fd, offset, length); err != 0) return std::unexpected(err);
    return {};
}

// Covers the file's own data and metadata; the directory entry of a newly created file is not made
// durable by it.
SysResult<> PosixEnv::SyncFile(int fd) {
    return Done(::fsync(fd));
}

SysResult<std::int64_t> PosixEnv::FileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return static_cast<std::int64_t>(st.st_size);
}

SysResult<> PosixEnv::TruncatePath(const std::string& path, std::int64_t length) {
    return Done(::truncate(path.c_str(), length));
}

// Follows symbolic links. A missing path is an error (ENOENT), not false.
SysResult<bool> PosixEnv::IsDirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return S_ISDIR(st.st_mode);
}

SysResult<> PosixEnv::MakeDir(const std::string& path, mode_t mode) {
    return Done(::mkdir(path.c_str(), mode));
}

// An existing file at the target is replaced atomically: others see either the old file or the new
// one.
SysResult<> PosixEnv::Rename(const std::string& from, const std::string& to) {
    return Done(::rename(from.c_str(), to.c_str()));
}

SysResult<> PosixEnv::Unlink(const std::string& path) {
    return Done(::unlink(path.c_str()));
}

SysResult<> PosixEnv::RemoveDir(const std::string& path) {
    return Done(::rmdir(path.c_str()));
}

SysResult<std::vector<DirEntry>> PosixEnv::ListDir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::unexpected(errno);
    std::vector<DirEntry> entries;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // lstat does not follow links, so a link to a directory counts as neither directory nor
        // regular file. When it fails, for instance because the entry has just vanished, st is
        // unset; known keeps it from being read, and the entry is listed with both flags false.
        const bool known = ::lstat((path + "/" + name).c_str(), &st) == 0;
        entries.push_back(
            {std::move(name), known && S_ISDIR(st.st_mode), known && S_ISREG(st.st_mode)});
    }
    ::closedir(d);
    // readdir gives no particular order; sorting by name makes the listing repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

SysResult<> PosixEnv::RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(ec.value());
    return {};
}

// MAP_SHARED makes stores reach the file and other mappings of it. The length must be above zero,
// and touching a page wholly past the file's end raises SIGBUS, so the file has to be grown first.
SysResult<unsigned char*> PosixEnv::Map(int fd, std::int64_t length) {
    void* p =
        ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(errno);
    return static_cast<unsigned char*>(p);
}

SysResult<> PosixEnv::Unmap(unsigned char* start, std::int64_t length) {
    return Done(::munmap(start, static_cast<size_t>(length)));
}

// The mapping may move, so after success pointers into the old one are invalid; after a failure
// the old mapping still stands.
SysResult<unsigned char*> PosixEnv::Remap(unsigned char* start, std::int64_t length,
                                          std::int64_t newLength) {
    void* p = ::mremap(start, static_cast<size_t>(length), static_cast<size_t>(newLength),
                       MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return std::unexpected(errno);
    return static_cast<unsigned char*>(p);
}

// MS_ASYNC does not wait for the disk, so success is no promise of durability; that takes
// SyncFile.
SysResult<> PosixEnv::FlushPages(unsigned char* start, std::int64_t length) {
    return Done(::msync(start, static_cast<size_t>(length), MS_ASYNC));
}

SysResult<> PosixEnv::DropPages(unsigned char* start, std::int64_t length) {
    return Done(::madvise(start, static_cast<size_t>(length), MADV_DONTNEED));
}

// Only a hint, hence no result: kernels without MADV_POPULATE_WRITE refuse it, and the pages are
// then faulted in at first touch.
void PosixEnv::Prefault(unsigned char* start, std::int64_t length) {
    ::madvise(start, static_cast<size_t>(length), MADV_POPULATE_WRITE);
}

void PosixEnv::AdviseRandom(unsigned char* start, std::int64_t length) {
    ::madvise(start, static_cast<size_t>(length), MADV_RANDOM);
}

SysResult<FileLimit> PosixEnv::OpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
    return FileLimit{LimitValue(limit.rlim_cur), LimitValue(limit.rlim_max)};
}

SysResult<std::int64_t> PosixEnv::OpenFileCount() {
    auto open = ListDir("/proc/self/fd");
    if (!open) return std::unexpected(open.error());
    // The count includes the descriptor that read the directory.
    return static_cast<std::int64_t>(open->size());
}

// Writes at the descriptor's current position. If 10 bytes are asked and 4 taken, the next round
// offers the remaining 6. On failure, bytes already taken stay written.
SysResult<> WriteAll(Env& env, int fd, const void* bytes, std::size_t length) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (length > 0) {
        auto n = env.Write(fd, at, length);
        // An interrupted write took nothing, so the same range is offered again.
        if (!n && n.error() == EINTR) continue;
        if (!n) return std::unexpected(n.error());
        // A write that takes nothing would repeat forever.
        if (*n == 0) return std::unexpected(EIO);
        at += *n;
        length -= *n;
    }
    return {};
}

// Checks nothing itself: the text calls the limit too low whatever its value, so the caller must
// already know that descriptors ran out.
std::string OpenFilesNote(Env& env) {
    auto limit = env.OpenFileLimit();
    const std::int64_t soft = limit ? limit->soft : 0;
    return fmt::format("the limit of open files (RLIMIT_NOFILE) is {}, too low for this database",
                       soft == FileLimit::kUnlimited ? "unlimited" : std::to_string(soft));
}

Status CheckFileRoom(std::int64_t files, Env& env) {
    auto limit = env.OpenFileLimit();
    if (!limit) return std::unexpected(fmt::format("getrlimit: {}", std::strerror(limit.error())));
    auto inUse = env.OpenFileCount();
    if (!inUse) return {};  // cannot count: opening the files will tell
    // The unlimited case is tested first because kUnlimited is a marker, not a number to compare
    // with. With a soft limit of 1024 and 200 files open, 760 more pass (200 + 760 + 64 = 1024)
    // and 761 fail.
    if (limit->soft == FileLimit::kUnlimited || *inUse + files + kSpareFiles <= limit->soft)
        return {};
    return std::unexpected(fmt::format(
        "The database needs {} more open files but the limit of open files (RLIMIT_NOFILE) is {} "
        "with {} open already; raise the limit (ulimit -n) to at least {}",
        files, limit->soft, *inUse, *inUse + files + kSpareFiles));
}

}  // namespace kelvox::engine
