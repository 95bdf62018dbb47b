#include "engine/db/db.h"

#if KELVOX_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/db/doc.h"
#include "engine/log/log.h"
#include "json/json.h"

namespace kelvox::engine {

namespace {

constexpr const char* kPartitionFile = "number_of_partitions";
// "number_of_partitions" is written here first, then renamed.
constexpr const char* kPartitionTemp = "number_of_partitions.tmp";
// Files that CheckFileRoom keeps free beside those asked for.
constexpr std::int64_t kSpareFiles = 64;
// More partitions than this would mean thousands of open files per collection.
constexpr std::int64_t kMaxPartitions = 4096;
constexpr auto kAutoSyncInterval = std::chrono::seconds(2);

std::string SysError(std::string_view op, const std::string& path, int err = errno) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Hands the allocator's free pages back to the system.
void ReleaseFreeMemory() {
#if KELVOX_JEMALLOC
    // Every arena's unused pages, whichever thread freed them.
    static_assert(MALLCTL_ARENAS_ALL == 4096);
    ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#else
    ::malloc_trim(0);
#endif
}

std::int64_t LogicalProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN));
}

// Writes content to a temporary file beside path, flushes it to disk and
// renames it over path, so path never holds a partial content.
Status WriteFileAtomically(const std::string& path, const std::string& temp, std::string_view content) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SysError("open", temp));
    std::string error;
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        error = SysError("write", temp);
    else if (::fsync(fd) != 0)
        error = SysError("sync", temp);
    ::close(fd);
    if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0) error = SysError("rename", temp);
    if (!error.empty()) {
        ::unlink(temp.c_str());
        return std::unexpected(error);
    }
    const std::string dir = path.substr(0, path.find_last_of('/'));
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SysError("open", path));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(SysError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    ::close(fd);
    return out;
}

// Copies src to a new file dst; fails when dst exists. Returns the bytes copied.
Result<std::int64_t> CopyNewFile(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(SysError("open", src));
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        int err = errno;
        ::close(in);
        if (err == EEXIST) return std::unexpected(fmt::format("Destination file {} already exists", dst));
        return std::unexpected(SysError("open", dst, err));
    }
    std::int64_t total = 0;
    std::vector<char> buf(1 << 20);
    std::string error;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            error = SysError("read", src);
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, n - off);
            if (w < 0) {
                error = SysError("write", dst);
                break;
            }
            off += w;
        }
        if (!error.empty()) break;
        total += n;
    }
    ::close(in);
    if (::close(out) != 0 && error.empty()) error = SysError("close", dst);
    if (!error.empty()) return std::unexpected(error);
    return total;
}

std::string_view Trim(std::string_view s) {
    const char* ws = "\r\n ";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Collection names become directory names.
bool ValidColName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::string JoinErrors(const std::vector<std::string>& errors) {
    return fmt::format("[{}]", fmt::join(errors, " "));
}

// "<prefix><digits>", or just digits when prefix is empty.
bool IsNumbered(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

Status Foreign(const std::string& dbPath, const std::string& what) {
    return std::unexpected(fmt::format(
        "{} is not a database directory: it holds {}, which is not part of a database", dbPath, what));
}

// An index directory holds files named by numbers only.
Status CheckIndexDir(const std::string& dbPath, const std::string& dir) {
    auto entries = ListDir(dir);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries)
        if (!entry.isFile || !IsNumbered(entry.name, ""))
            return Foreign(dbPath, dir + "/" + entry.name);
    return {};
}

// A collection directory holds data and lookup files, the file of changes
// under way and index directories.
Status CheckCollectionDir(const std::string& dbPath, const std::string& dir) {
    auto entries = ListDir(dir);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const std::string child = dir + "/" + entry.name;
        if (entry.isDir) {
            if (auto st = CheckIndexDir(dbPath, child); !st) return st;
        } else if (!entry.isFile || !(IsNumbered(entry.name, "dat_") || IsNumbered(entry.name, "id_") ||
                                      entry.name == data::kInFlightFile)) {
            return Foreign(dbPath, child);
        }
    }
    return {};
}

// Whether the directory holds nothing but what a database is made of.
Status CheckDatabaseDir(const std::string& path) {
    auto entries = ListDir(path);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const std::string child = path + "/" + entry.name;
        if (entry.name == kPartitionFile || (entry.name == kPartitionTemp && entry.isFile)) continue;
        if (!entry.isDir) return Foreign(path, child);
        if (auto st = CheckCollectionDir(path, child); !st) return st;
    }
    return {};
}

}  // namespace

Status MakeDirAll(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(SysError("mkdir", path, ENOTDIR));
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto r = MakeDirAll(path.substr(0, slash)); !r) return r;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SysError("mkdir", path));
    return {};
}

Status RemoveAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(fmt::format("remove {}: {}", path, ec.message()));
    return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::unexpected(SysError("open", path));
    std::vector<DirEntry> entries;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        const bool known = ::lstat((path + "/" + name).c_str(), &st) == 0;
        entries.push_back({std::move(name), known && S_ISDIR(st.st_mode), known && S_ISREG(st.st_mode)});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

// Removes one file or (empty) directory; a missing one is no failure, and a
// directory that still holds something stays without failure.
void RemoveEntry(const std::string& path, bool dir, std::vector<std::string>& errors) {
    if ((dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0 || errno == ENOENT) return;
    if (dir && (errno == ENOTEMPTY || errno == EEXIST)) return;
    errors.push_back(SysError("remove", path));
}

Status CheckFileRoom(std::int64_t files) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string("getrlimit: ") + std::strerror(errno));
    auto open = ListDir("/proc/self/fd");
    if (!open) return {};  // cannot count: opening the files will tell
    const std::int64_t inUse = static_cast<std::int64_t>(open->size());
    if (limit.rlim_cur == RLIM_INFINITY ||
        inUse + files + kSpareFiles <= static_cast<std::int64_t>(limit.rlim_cur))
        return {};
    return std::unexpected(fmt::format(
        "The database needs {} more open files but the limit of open files (RLIMIT_NOFILE) is {} "
        "with {} open already; raise the limit (ulimit -n) to at least {}",
        files, limit.rlim_cur, inUse, inUse + files + kSpareFiles));
}

SchemaLock::SchemaLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}
SchemaLock::~SchemaLock() { pthread_rwlock_destroy(&lock_); }
void SchemaLock::lock() { pthread_rwlock_wrlock(&lock_); }
void SchemaLock::unlock() { pthread_rwlock_unlock(&lock_); }
void SchemaLock::lock_shared() {
    pthread_rwlock_rdlock(&lock_);
    sharedTaken_.fetch_add(1, std::memory_order_relaxed);
}
void SchemaLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

DB::DB(std::string path) : path_(std::move(path)) {}

DB::~DB() { (void)Close(); }

Result<std::unique_ptr<DB>> DB::OpenDB(std::string path) {
    SeedDocIds(static_cast<std::uint64_t>(NowNanos()));
    std::unique_ptr<DB> db(new DB(std::move(path)));
    if (auto st = db->load(); !st) return std::unexpected(st.error());
    return db;
}

Status DB::load() {
    if (auto st = MakeDirAll(path_); !st) return st;
    if (auto st = CheckDatabaseDir(path_); !st) return st;
    const std::string cfg = path_ + "/" + kPartitionFile;
    bool assumed = false;
    struct stat st;
    if (::stat(cfg.c_str(), &st) != 0) {
        if (auto w = WriteFileAtomically(cfg, path_ + "/" + kPartitionTemp, std::to_string(LogicalProcessors())); !w)
            return w;
        assumed = true;
    } else if (S_ISDIR(st.st_mode)) {
        return std::unexpected(fmt::format(
            "Database config file {} is actually a directory, is database path correct?",
            kPartitionFile));
    }
    auto content = ReadFile(cfg);
    if (!content) return std::unexpected(content.error());
    std::string_view text = Trim(*content);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), numParts_);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return std::unexpected(
            fmt::format("Cannot parse number of partitions \"{}\" in {}", text, cfg));
    if (numParts_ < 1 || numParts_ > kMaxPartitions)
        return std::unexpected(fmt::format("Database config file {} holds {} partitions, "
                                           "expecting 1 to {}",
                                           cfg, numParts_, kMaxPartitions));
    auto entries = ListDir(path_);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (!entry.isDir) continue;
        if (assumed)
            return std::unexpected(fmt::format(
                "Please manually repair database partition number config file {}", cfg));
        auto col = Col::OpenCol(*this, entry.name);
        if (!col) return std::unexpected(col.error());
        cols_[entry.name] = std::move(*col);
    }
    startAutoSync();
    return {};
}

void DB::startAutoSync() { autoSync_ = std::thread([this] { autoSyncLoop(); }); }

// Syncs every interval; after an interval in which nothing used the
// database, also drops the files' pages from resident memory.
void DB::autoSyncLoop() {
    std::unique_lock lock(autoSyncMu_);
    std::uint64_t used = schemaLock_.sharedTaken();
    while (!autoSyncStop_.wait_for(lock, kAutoSyncInterval, [this] { return stopRequested_; })) {
        lock.unlock();
        Status st = Sync();
        const std::uint64_t usedNow = schemaLock_.sharedTaken();
        if (st && usedNow == used) st = release();
        used = usedNow;
        if (!st) log::Noticef("Background Auto-Sync on {}: Failed with error: {}", path_, st.error());
        lock.lock();
    }
}

Status DB::release() {
    std::unique_lock lock(schemaLock_);
    std::vector<std::string> errors;
    for (auto& [name, col] : cols_)
        if (auto st = col->release(); !st) errors.push_back(st.error());
    // The documents decoded meanwhile were freed, but the allocator keeps
    // their pages: hand them back too.
    ReleaseFreeMemory();
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

void DB::stopAutoSync() {
    {
        std::lock_guard lock(autoSyncMu_);
        stopRequested_ = true;
    }
    autoSyncStop_.notify_all();
    if (autoSync_.joinable()) autoSync_.join();
}

Status DB::sync(bool placeSchemaLock) {
    std::unique_lock<SchemaLock> lock(schemaLock_, std::defer_lock);
    if (placeSchemaLock) lock.lock();
    std::vector<std::string> errors;
    for (auto& [name, col] : cols_)
        if (auto st = col->sync(); !st) errors.push_back(st.error());
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

Status DB::Close() {
    stopAutoSync();
    std::unique_lock lock(schemaLock_);
    if (closed_) return {};
    closed_ = true;
    std::vector<std::string> errors;
    for (auto& [name, col] : cols_)
        if (auto st = col->close(); !st) errors.push_back(st.error());
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

Status DB::checkOpen() const {
    if (closed_) return std::unexpected(std::string("Database is closed"));
    return {};
}

std::shared_ptr<Col> DB::find(std::string_view name) const {
    auto it = cols_.find(std::string(name));
    return it == cols_.end() ? nullptr : it->second;
}

Status DB::Create(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    if (cols_.contains(name)) return std::unexpected(fmt::format("Collection {} already exists", name));
    if (!ValidColName(name)) return std::unexpected(fmt::format("Collection name {} is not valid", name));
    if (auto st = MakeDirAll(path_ + "/" + name); !st) return st;
    auto col = Col::OpenCol(*this, name);
    if (!col) {
        // No half-made collection is left to be opened next time.
        (void)RemoveAll(path_ + "/" + name);
        return std::unexpected(col.error());
    }
    cols_[name] = std::move(*col);
    return {};
}

Status DB::RemoveFiles() {
    std::unique_lock lock(schemaLock_);
    std::vector<std::string> errors;
    for (auto& [name, col] : cols_) col->removeFiles(errors);
    RemoveEntry(path_ + "/" + kPartitionFile, false, errors);
    RemoveEntry(path_ + "/" + kPartitionTemp, false, errors);
    RemoveEntry(path_, true, errors);
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

std::vector<std::string> DB::AllCols() {
    std::shared_lock lock(schemaLock_);
    std::vector<std::string> names;
    for (const auto& [name, col] : cols_) names.push_back(name);
    return names;
}

std::shared_ptr<Col> DB::Use(std::string_view name) {
    std::shared_lock lock(schemaLock_);
    return find(name);
}

Status DB::Rename(const std::string& oldName, const std::string& newName) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(oldName);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", oldName));
    if (cols_.contains(newName)) return std::unexpected(fmt::format("Collection {} already exists", newName));
    if (!ValidColName(newName)) return std::unexpected(fmt::format("Collection name {} is not valid", newName));
    if (auto st = col->close(); !st) return st;
    const std::string from = path_ + "/" + oldName, to = path_ + "/" + newName;
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
    auto reopened = Col::OpenCol(*this, newName);
    if (!reopened) return std::unexpected(reopened.error());
    cols_[newName] = std::move(*reopened);
    cols_.erase(oldName);
    return {};
}

Status DB::Truncate(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", name));
    if (auto st = col->sync(); !st) return st;
    return col->clear();
}

Status DB::Scrub(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", name));
    if (auto st = col->sync(); !st) return st;
    const std::string tmpName = fmt::format("scrub-{}-{}", name, NowNanos());
    const std::string tmpDir = path_ + "/" + tmpName;
    if (auto st = MakeDirAll(tmpDir); !st) return st;
    for (const Path& path : col->allIndexes())
        if (auto st = MakeDirAll(tmpDir + "/" + IndexName(path)); !st) return st;
    auto tmp = Col::OpenCol(*this, tmpName);
    if (!tmp) return std::unexpected(tmp.error());
    col->forEachDoc(
        [&](std::int64_t id, std::string_view bytes) {
            auto doc = json::Parse(bytes);
            if (!doc) return true;
            if (auto st = (*tmp)->InsertRecovery(id, *doc); !st)
                log::Noticef("Scrub {}: failed to insert back document {}", name, TextForm(*doc));
            return true;
        },
        false);
    if (auto st = (*tmp)->close(); !st) return st;
    (void)col->close();
    const std::string dir = path_ + "/" + name;
    if (auto st = RemoveAll(dir); !st) return st;
    if (::rename(tmpDir.c_str(), dir.c_str()) != 0)
        return std::unexpected(fmt::format("rename {} {}: {}", tmpDir, dir, std::strerror(errno)));
    auto reopened = Col::OpenCol(*this, name);
    if (!reopened) return std::unexpected(reopened.error());
    cols_[name] = std::move(*reopened);
    return {};
}

Status DB::Drop(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", name));
    if (auto st = col->close(); !st) return st;
    if (auto st = RemoveAll(path_ + "/" + name); !st) return st;
    cols_.erase(name);
    return {};
}

Status DB::dumpTree(const std::string& rel, const std::string& dest) {
    const std::string target = rel.empty() ? dest : dest + "/" + rel;
    if (auto st = MakeDirAll(target); !st) return st;
    log::Noticef("Dump: created directory {}", target);
    const std::string src = rel.empty() ? path_ : path_ + "/" + rel;
    auto entries = ListDir(src);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const std::string childRel = rel.empty() ? entry.name : rel + "/" + entry.name;
        if (entry.isDir) {
            if (auto st = dumpTree(childRel, dest); !st) return st;
            continue;
        }
        const std::string to = dest + "/" + childRel;
        auto copied = CopyNewFile(path_ + "/" + childRel, to);
        if (!copied) return std::unexpected(copied.error());
        log::Noticef("Dump: copied file {}, size is {}", to, *copied);
    }
    return {};
}

Status DB::Dump(const std::string& dest) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    for (auto& [name, col] : cols_)
        if (auto st = col->sync(); !st) return st;
    return dumpTree("", dest);
}

}  // namespace kelvox::engine
