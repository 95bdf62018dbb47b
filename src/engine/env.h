// The engine's access to the operating system: every file-system, mapping and
// resource-limit call of the engine goes through an Env, so that a test can
// put a full disk, an exhausted table of open files or short writes in front
// of the engine without special file systems or privileges.
//
// Env::Default() is the running system's (POSIX) environment; a test derives
// from PosixEnv and overrides the calls it wants to fail. The calls answer
// the value or the errno the system call failed with (SysResult), and keep
// the system calls' meaning otherwise; the helpers below the class build the
// engine's common sequences (whole writes, the open-file limit) on them.
//
// Used by the engine's files, mappings and database directory (data/, mmap/,
// db/), and given to a database through DB::Options. Thread-safety: the
// default environment keeps no state and may be used from any thread; a
// derived one must be as safe as the database it is given to needs (every
// thread of the database calls it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/status.h"

namespace kelvox::engine {

// A system call's value, or the errno it failed with.
template <typename T = void>
using SysResult = std::expected<T, int>;

// An entry of a directory.
struct DirEntry {
    std::string name;
    bool isDir = false;   // a directory itself, not a link to one
    bool isFile = false;  // a regular file itself, not a link to one
};

// The process's limit of open files (RLIMIT_NOFILE); kUnlimited when none.
struct FileLimit {
    static constexpr std::int64_t kUnlimited = -1;
    std::int64_t soft = kUnlimited;
    std::int64_t hard = kUnlimited;
};

class Env {
public:
    virtual ~Env() = default;

    // The running system's environment; lives as long as the process.
    static Env& Default();

    // Open files: open(2), close(2), lseek(2), pread(2), read(2), write(2),
    // pwrite(2) (all of it or an error), ftruncate(2), posix_fallocate(3),
    // fsync(2) and fstat(2)'s size.
    virtual SysResult<int> Open(const std::string& path, int flags, mode_t mode) = 0;
    virtual SysResult<> Close(int fd) = 0;
    virtual SysResult<std::int64_t> Seek(int fd, std::int64_t offset, int whence) = 0;
    virtual SysResult<std::size_t> ReadAt(int fd, void* out, std::size_t length,
                                          std::int64_t offset) = 0;
    virtual SysResult<std::size_t> Read(int fd, void* out, std::size_t length) = 0;
    virtual SysResult<std::size_t> Write(int fd, const void* bytes, std::size_t length) = 0;
    virtual SysResult<> WriteAt(int fd, const void* bytes, std::size_t length,
                                std::int64_t offset) = 0;
    virtual SysResult<> Truncate(int fd, std::int64_t length) = 0;
    virtual SysResult<> Allocate(int fd, std::int64_t offset, std::int64_t length) = 0;
    virtual SysResult<> SyncFile(int fd) = 0;
    virtual SysResult<std::int64_t> FileSize(int fd) = 0;

    // Paths: truncate(2), stat(2) (whether a directory), mkdir(2),
    // rename(2), unlink(2), rmdir(2), the entries of a directory in name
    // order (opendir(3)/readdir(3), lstat(2) for their kinds) and the removal
    // of a whole tree.
    virtual SysResult<> TruncatePath(const std::string& path, std::int64_t length) = 0;
    virtual SysResult<bool> IsDirectory(const std::string& path) = 0;
    virtual SysResult<> MakeDir(const std::string& path, mode_t mode) = 0;
    virtual SysResult<> Rename(const std::string& from, const std::string& to) = 0;
    virtual SysResult<> Unlink(const std::string& path) = 0;
    virtual SysResult<> RemoveDir(const std::string& path) = 0;
    virtual SysResult<std::vector<DirEntry>> ListDir(const std::string& path) = 0;
    virtual SysResult<> RemoveTree(const std::string& path) = 0;

    // Mappings of whole files, shared and read-write: mmap(2), munmap(2),
    // mremap(2) (the start may move), msync(2) without waiting, and
    // madvise(2) to drop the pages from resident memory or (hints whose
    // failure is ignored) to fault them in writable ahead of use and to
    // read only the page a fault needs (no read-around: random access).
    virtual SysResult<unsigned char*> Map(int fd, std::int64_t length) = 0;
    virtual SysResult<> Unmap(unsigned char* start, std::int64_t length) = 0;
    virtual SysResult<unsigned char*> Remap(unsigned char* start, std::int64_t length,
                                            std::int64_t newLength) = 0;
    virtual SysResult<> FlushPages(unsigned char* start, std::int64_t length) = 0;
    virtual SysResult<> DropPages(unsigned char* start, std::int64_t length) = 0;
    virtual void Prefault(unsigned char* start, std::int64_t length) = 0;
    virtual void AdviseRandom(unsigned char* start, std::int64_t length) = 0;

    // Resources: getrlimit(2) of RLIMIT_NOFILE, and the number of files the
    // process has open now.
    virtual SysResult<FileLimit> OpenFileLimit() = 0;
    virtual SysResult<std::int64_t> OpenFileCount() = 0;
};

// The running system's environment; derive from it to change a few calls.
class PosixEnv : public Env {
public:
    SysResult<int> Open(const std::string& path, int flags, mode_t mode) override;
    SysResult<> Close(int fd) override;
    SysResult<std::int64_t> Seek(int fd, std::int64_t offset, int whence) override;
    SysResult<std::size_t> ReadAt(int fd, void* out, std::size_t length,
                                  std::int64_t offset) override;
    SysResult<std::size_t> Read(int fd, void* out, std::size_t length) override;
    SysResult<std::size_t> Write(int fd, const void* bytes, std::size_t length) override;
    SysResult<> WriteAt(int fd, const void* bytes, std::size_t length,
                        std::int64_t offset) override;
    SysResult<> Truncate(int fd, std::int64_t length) override;
    SysResult<> Allocate(int fd, std::int64_t offset, std::int64_t length) override;
    SysResult<> SyncFile(int fd) override;
    SysResult<std::int64_t> FileSize(int fd) override;

    SysResult<> TruncatePath(const std::string& path, std::int64_t length) override;
    SysResult<bool> IsDirectory(const std::string& path) override;
    SysResult<> MakeDir(const std::string& path, mode_t mode) override;
    SysResult<> Rename(const std::string& from, const std::string& to) override;
    SysResult<> Unlink(const std::string& path) override;
    SysResult<> RemoveDir(const std::string& path) override;
    SysResult<std::vector<DirEntry>> ListDir(const std::string& path) override;
    SysResult<> RemoveTree(const std::string& path) override;

    SysResult<unsigned char*> Map(int fd, std::int64_t length) override;
    SysResult<> Unmap(unsigned char* start, std::int64_t length) override;
    SysResult<unsigned char*> Remap(unsigned char* start, std::int64_t length,
                                    std::int64_t newLength) override;
    SysResult<> FlushPages(unsigned char* start, std::int64_t length) override;
    SysResult<> DropPages(unsigned char* start, std::int64_t length) override;
    void Prefault(unsigned char* start, std::int64_t length) override;
    void AdviseRandom(unsigned char* start, std::int64_t length) override;

    SysResult<FileLimit> OpenFileLimit() override;
    SysResult<std::int64_t> OpenFileCount() override;
};

// Writes all `length` bytes, going on after short writes and interruptions.
SysResult<> WriteAll(Env& env, int fd, const void* bytes, std::size_t length);

// The open-file limit, in one place. `OpenFilesNote`: what an open that
// failed with EMFILE adds to its error ("the limit of open files
// (RLIMIT_NOFILE) is N, too low for this database"). `CheckFileRoom`: fails,
// naming the limit, unless `files` more files fit under it beside those open
// now, with room left for a few dozen more (connections, log files).
std::string OpenFilesNote(Env& env);
Status CheckFileRoom(std::int64_t files, Env& env = Env::Default());

}  // namespace kelvox::engine
