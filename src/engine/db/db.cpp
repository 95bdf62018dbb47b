#include "engine/db/db.h"

#if KELVOX_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/data/in_flight.h"
#include "engine/data/redo.h"
#include "engine/db/col.h"
#include "engine/db/doc.h"
#include "engine/notice/notice.h"
#include "json/json.h"

namespace kelvox::engine {

namespace {

constexpr const char* kPartitionFile = "number_of_partitions";
// "number_of_partitions" is written here first, then renamed.
constexpr const char* kPartitionTemp = "number_of_partitions.tmp";
// More partitions than this would mean thousands of open files per collection.
constexpr std::int64_t kMaxPartitions = 4096;
constexpr auto kAutoSyncInterval = std::chrono::seconds(2);

// err is an errno value. The result reads like "open /data/x: No such file or directory".
std::string SysError(std::string_view op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Wall-clock time, which can jump or repeat. It seeds the document ids and makes the name of
// Scrub's temporary directory distinct.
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
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has. The call fails when the kernel's mask is larger than cpu_set_t; the count of
    // online processors then stands in. Both ways give at least 1, so the partition count written
    // from it is valid at the low end.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN));
}

// The result points into s, so s must outlive it. Text made of nothing but these characters gives
// an empty view, and a tab is not stripped.
std::string_view Trim(std::string_view s) {
    const char* ws = "\r\n ";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Collection names become directory names.
bool ValidColName(const std::string& name) {
    // The length 2 is given explicitly because a view built from the bare literal would end at its
    // NUL and search for "/" alone. Refusing "/", "." and ".." keeps path_ + "/" + name a direct
    // child of the database directory.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Two errors "a" and "b" give "[a b]".
std::string JoinErrors(const std::vector<std::string>& errors) {
    return fmt::format("[{}]", fmt::join(errors, " "));
}

// "<prefix><digits>", or just digits when prefix is empty.
bool IsNumbered(std::string_view name, std::string_view prefix) {
    // A bare prefix is refused: "dat_12" passes for "dat_", while "dat_", "dat_1x" and "dat_-1" do
    // not. With an empty prefix the size test refuses an empty name.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

Status Foreign(const std::string& dbPath, const std::string& what) {
    return std::unexpected(
        fmt::format("{} is not a database directory: it holds {}, which is not part of a database",
                    dbPath, what));
}

}  // namespace

Status MakeDirAll(const std::string& path, Env& env) {
    // An error from IsDirectory is taken to mean that nothing is there yet, and creation goes
    // ahead. An existing path that is not a directory is reported as ENOTDIR.
    if (auto isDir = env.IsDirectory(path); isDir) {
        if (*isDir) return {};
        return std::unexpected(SysError("mkdir", path, ENOTDIR));
    }
    auto slash = path.find_last_of('/');
    // Parents come first: for "/a/b/c" the calls go down through "/a/b" to "/a", and slash > 0
    // ends the recursion there instead of asking for an empty path.
    if (slash != std::string::npos && slash > 0) {
        if (auto r = MakeDirAll(path.substr(0, slash), env); !r) return r;
    }
    // EEXIST is accepted because the directory can appear between the check above and this call,
    // and because "a/b/" has already been made as its own parent "a/b".
    if (auto made = env.MakeDir(path, 0700); !made && made.error() != EEXIST)
        return std::unexpected(SysError("mkdir", path, made.error()));
    return {};
}

Status RemoveAll(const std::string& path, Env& env) {
    if (auto removed = env.RemoveTree(path); !removed)
        return std::unexpected(fmt::format("remove {}: {}", path, std::strerror(removed.error())));
    return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path, Env& env) {
    auto entries = env.ListDir(path);
    if (!entries) return std::unexpected(SysError("open", path, entries.error()));
    return std::move(*entries);
}

// Adds to errors instead of returning, so a caller can work through a list of paths. An entry that
// is already gone counts as removed, which lets an interrupted removal be run again. A directory
// that still holds something is left in place without an error.
void RemoveEntry(const std::string& path, bool dir, std::vector<std::string>& errors, Env& env) {
    auto removed = dir ? env.RemoveDir(path) : env.Unlink(path);
    if (removed || removed.error() == ENOENT) return;
    if (dir && (removed.error() == ENOTEMPTY || removed.error() == EEXIST)) return;
    errors.push_back(SysError("remove", path, removed.error()));
}

SchemaLock::SchemaLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}
SchemaLock::~SchemaLock() {
    pthread_rwlock_destroy(&lock_);
}
void SchemaLock::lock() {
    pthread_rwlock_wrlock(&lock_);
}
void SchemaLock::unlock() {
    pthread_rwlock_unlock(&lock_);
}
void SchemaLock::lock_shared() {
    pthread_rwlock_rdlock(&lock_);
    sharedTaken_.fetch_add(1, std::memory_order_relaxed);
}
void SchemaLock::unlock_shared() {
    pthread_rwlock_unlock(&lock_);
}

DBImpl::DBImpl(std::string path, const Options& options)
    : path_(std::move(path)),
      env_(options.env ? *options.env : Env::Default()),
      ownClock_(options.clock ? nullptr : std::make_unique<Clock>()),
      clock_(options.clock ? *options.clock : *ownClock_),
      keepMarks_(options.keep_marks_until_repaired),
      idSeed_(options.id_seed.value_or(static_cast<std::uint64_t>(NowNanos()))) {}

// Also joins the auto-sync thread, without which destroying a joinable std::thread would end the
// process. Errors are dropped here; a caller that wants them calls Close() first, after which this
// call finds nothing left to do.
DBImpl::~DBImpl() {
    (void)Close();
}

Result<std::unique_ptr<DB>> DB::OpenDB(std::string path, const Options& options) {
    std::unique_ptr<DBImpl> db(new DBImpl(std::move(path), options));
    if (auto st = db->load(); !st) return std::unexpected(st.error());
    return db;
}

// Writes content to a temporary file beside path, flushes it to disk and
// renames it over path, so path never holds a partial content.
Status DBImpl::writeFileAtomically(const std::string& path, const std::string& temp,
                                   std::string_view content) {
    // O_TRUNC lets a temporary file left by an interrupted run be overwritten.
    auto fd = env_.Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd) return std::unexpected(SysError("open", temp, fd.error()));
    std::string error;
    if (auto written = WriteAll(env_, *fd, content.data(), content.size()); !written)
        error = SysError("write", temp, written.error());
    else if (auto synced = env_.SyncFile(*fd); !synced)
        error = SysError("sync", temp, synced.error());
    (void)env_.Close(*fd);
    // The rename waits for a successful SyncFile. Otherwise the new name could reach the disk
    // before the content, and a power loss would leave path empty or cut short.
    if (error.empty())
        if (auto renamed = env_.Rename(temp, path); !renamed)
            error = SysError("rename", temp, renamed.error());
    if (!error.empty()) {
        (void)env_.Unlink(temp);
        return std::unexpected(error);
    }
    const std::string dir = path.substr(0, path.find_last_of('/'));
    // Syncing the directory makes the rename itself durable. Its result is ignored because path
    // already holds the full content at this point.
    if (auto dfd = env_.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); dfd) {
        (void)env_.SyncFile(*dfd);
        (void)env_.Close(*dfd);
    }
    return {};
}

Result<std::string> DBImpl::readFile(const std::string& path) {
    auto fd = env_.Open(path, O_RDONLY | O_CLOEXEC, 0);
    if (!fd) return std::unexpected(SysError("open", path, fd.error()));
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = env_.Read(*fd, buf, sizeof buf);
        if (!n) {
            (void)env_.Close(*fd);
            return std::unexpected(SysError("read", path, n.error()));
        }
        if (*n == 0) break;
        out.append(buf, *n);
    }
    (void)env_.Close(*fd);
    return out;
}

// Copies src to a new file dst; fails when dst exists. Returns the bytes copied.
Result<std::int64_t> DBImpl::copyNewFile(const std::string& src, const std::string& dst) {
    auto in = env_.Open(src, O_RDONLY | O_CLOEXEC, 0);
    if (!in) return std::unexpected(SysError("open", src, in.error()));
    // O_EXCL makes the existence check and the creation one step, so a file already at dst is not
    // overwritten.
    auto out = env_.Open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!out) {
        (void)env_.Close(*in);
        if (out.error() == EEXIST)
            return std::unexpected(fmt::format("Destination file {} already exists", dst));
        return std::unexpected(SysError("open", dst, out.error()));
    }
    std::int64_t total = 0;
    std::vector<char> buf(1 << 20);
    std::string error;
    for (;;) {
        auto n = env_.Read(*in, buf.data(), buf.size());
        if (!n) {
            error = SysError("read", src, n.error());
            break;
        }
        if (*n == 0) break;
        if (auto written = WriteAll(env_, *out, buf.data(), *n); !written) {
            error = SysError("write", dst, written.error());
            break;
        }
        total += static_cast<std::int64_t>(*n);
    }
    (void)env_.Close(*in);
    // Some file systems report a failed write only at close, so this result counts for the output
    // file. An earlier error takes precedence, being closer to the cause.
    if (auto closed = env_.Close(*out); !closed && error.empty())
        error = SysError("close", dst, closed.error());
    if (!error.empty()) return std::unexpected(error);
    return total;
}

Status DBImpl::checkIndexDir(const std::string& dir) {
    auto entries = ListDir(dir, env_);
    if (!entries) return std::unexpected(entries.error());
    // Index files are named by their number alone. A subdirectory is refused even when its name is
    // a number.
    for (const auto& entry : *entries)
        if (!entry.isFile || !IsNumbered(entry.name, ""))
            return Foreign(path_, dir + "/" + entry.name);
    return {};
}

// A collection directory holds data and lookup files, the files of changes
// and rewrites under way and index directories.
Status DBImpl::checkCollectionDir(const std::string& dir) {
    auto entries = ListDir(dir, env_);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const std::string child = dir + "/" + entry.name;
        if (entry.isDir) {
            if (auto st = checkIndexDir(child); !st) return st;
        } else if (!entry.isFile ||
                   !(IsNumbered(entry.name, "dat_") || IsNumbered(entry.name, "id_") ||
                     entry.name == data::kInFlightFile || entry.name == data::kRedoFile)) {
            return Foreign(path_, child);
        }
    }
    return {};
}

// Whether the directory holds nothing but what a database is made of.
Status DBImpl::checkDatabaseDir() {
    auto entries = ListDir(path_, env_);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const std::string child = path_ + "/" + entry.name;
        // The partition file passes whatever its type, so that load() can give its more telling
        // message when it is a directory. The temporary file may remain from a stop before the
        // rename and is accepted as a plain file only.
        if (entry.name == kPartitionFile || (entry.name == kPartitionTemp && entry.isFile))
            continue;
        if (!entry.isDir) return Foreign(path_, child);
        if (auto st = checkCollectionDir(child); !st) return st;
    }
    return {};
}

Status DBImpl::load() {
    if (auto st = MakeDirAll(path_, env_); !st) return st;
    if (auto st = checkDatabaseDir(); !st) return st;
    const std::string cfg = path_ + "/" + kPartitionFile;
    bool assumed = false;
    auto isDir = env_.IsDirectory(cfg);
    if (!isDir) {
        if (auto w = writeFileAtomically(cfg, path_ + "/" + kPartitionTemp,
                                         std::to_string(LogicalProcessors()));
            !w)
            return w;
        assumed = true;
    } else if (*isDir) {
        return std::unexpected(fmt::format(
            "Database config file {} is actually a directory, is database path correct?",
            kPartitionFile));
    }
    auto content = readFile(cfg);
    if (!content) return std::unexpected(content.error());
    std::string_view text = Trim(*content);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), numParts_);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return std::unexpected(
            fmt::format("Cannot parse number of partitions \"{}\" in {}", text, cfg));
    if (numParts_ < 1 || numParts_ > kMaxPartitions)
        return std::unexpected(
            fmt::format("Database config file {} holds {} partitions, "
                        "expecting 1 to {}",
                        cfg, numParts_, kMaxPartitions));
    auto entries = ListDir(path_, env_);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (!entry.isDir) continue;
        if (assumed)
            return std::unexpected(fmt::format(
                "Please manually repair database partition number config file {}", cfg));
        auto col = ColImpl::OpenCol(*this, entry.name);
        if (!col) return std::unexpected(col.error());
        cols_[entry.name] = std::move(*col);
    }
    startAutoSync();
    return {};
}

// The first run's time and the use count it compares with are taken before
// OpenDB returns, so that a clock moved on at once, or a use right after
// opening, counts.
void DBImpl::startAutoSync() {
    const SysTime first = clock_.Now() + kAutoSyncInterval;
    const std::uint64_t used = schemaLock_.sharedTaken();
    // first and used are captured by value, since the thread outlives this call.
    autoSync_ = std::thread([this, first, used] { autoSyncLoop(first, used); });
}

// Syncs every interval of the clock; after an interval in which nothing
// used the database, also drops the files' pages from resident memory.
// Runs due when the clock moved past several intervals at once follow one
// another; one that finds itself more than an interval late (the clock was
// set forward) starts the count again from now.
void DBImpl::autoSyncLoop(SysTime next, std::uint64_t used) {
    while (clock_.WaitUntil(next, stopRequested_)) {
        Status st = Sync();
        const std::uint64_t usedNow = schemaLock_.sharedTaken();
        if (st && usedNow == used) st = release();
        used = usedNow;
        if (!st)
            notice::Noticef("Background Auto-Sync on {}: Failed with error: {}", path_, st.error());
        next += kAutoSyncInterval;
        if (const SysTime now = clock_.Now(); next + kAutoSyncInterval < now) next = now;
    }
}

Status DBImpl::release() {
    // Held exclusively, so no document operation is using the pages while they are dropped.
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

// The caller must not hold the schema lock: the loop may be waiting for it in release(), and
// join() would then never return. The flag is set before Wake() so that the woken thread sees it.
// joinable() is false on a second call or when load() failed.
void DBImpl::stopAutoSync() {
    stopRequested_.store(true, std::memory_order_release);
    clock_.Wake();
    if (autoSync_.joinable()) autoSync_.join();
}

// Pass false only when the lock is already held exclusively; taking it twice in one thread would
// deadlock. A collection that fails does not stop the others from being synced.
Status DBImpl::sync(bool placeSchemaLock) {
    std::unique_lock<SchemaLock> lock(schemaLock_, std::defer_lock);
    if (placeSchemaLock) lock.lock();
    std::vector<std::string> errors;
    for (auto& [name, col] : cols_)
        if (auto st = col->sync(); !st) errors.push_back(st.error());
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

Status DBImpl::Close() {
    stopAutoSync();
    std::unique_lock lock(schemaLock_);
    if (closed_) return {};
    // Set before the collections are closed, so the database counts as closed even if one of them
    // fails, and a later call returns success without repeating the errors. The map stays filled,
    // which RemoveFiles() relies on after a close.
    closed_ = true;
    std::vector<std::string> errors;
    for (auto& [name, col] : cols_)
        if (auto st = col->close(); !st) errors.push_back(st.error());
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

// The caller holds the schema lock, under which Close() sets closed_.
Status DBImpl::checkOpen() const {
    if (closed_) return std::unexpected(std::string("Database is closed"));
    return {};
}

// The caller holds the schema lock, shared at least. An unknown name gives nullptr.
std::shared_ptr<ColImpl> DBImpl::find(std::string_view name) const {
    auto it = cols_.find(std::string(name));
    return it == cols_.end() ? nullptr : it->second;
}

Status DBImpl::Create(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    if (cols_.contains(name))
        return std::unexpected(fmt::format("Collection {} already exists", name));
    if (!ValidColName(name))
        return std::unexpected(fmt::format("Collection name {} is not valid", name));
    if (auto st = MakeDirAll(path_ + "/" + name, env_); !st) return st;
    auto col = ColImpl::OpenCol(*this, name);
    if (!col) {
        // No half-made collection is left to be opened next time.
        (void)RemoveAll(path_ + "/" + name, env_);
        return std::unexpected(col.error());
    }
    cols_[name] = std::move(*col);
    return {};
}

// Does not ask for an open database. The order matters: each collection's files go first, then the
// partition files, and the database directory last, as it can only be removed once empty. If it
// holds anything else it stays, without an error.
Status DBImpl::RemoveFiles() {
    std::unique_lock lock(schemaLock_);
    std::vector<std::string> errors;
    for (auto& [name, col] : cols_) col->removeFiles(errors);
    RemoveEntry(path_ + "/" + kPartitionFile, false, errors, env_);
    RemoveEntry(path_ + "/" + kPartitionTemp, false, errors, env_);
    RemoveEntry(path_, true, errors, env_);
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

std::vector<std::string> DBImpl::AllCols() {
    std::shared_lock lock(schemaLock_);
    std::vector<std::string> names;
    for (const auto& [name, col] : cols_) names.push_back(name);
    return names;
}

// Gives nullptr for an unknown name. The shared pointer keeps the collection object alive after
// Drop, Rename or Scrub, but that object is then closed and its operations fail.
std::shared_ptr<Col> DBImpl::Use(std::string_view name) {
    std::shared_lock lock(schemaLock_);
    return find(name);
}

Status DBImpl::Rename(const std::string& oldName, const std::string& newName) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(oldName);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", oldName));
    if (cols_.contains(newName))
        return std::unexpected(fmt::format("Collection {} already exists", newName));
    if (!ValidColName(newName))
        return std::unexpected(fmt::format("Collection name {} is not valid", newName));
    if (auto st = col->close(); !st) return st;
    const std::string from = path_ + "/" + oldName, to = path_ + "/" + newName;
    if (auto renamed = env_.Rename(from, to); !renamed)
        return std::unexpected(
            fmt::format("rename {} {}: {}", from, to, std::strerror(renamed.error())));
    auto reopened = ColImpl::OpenCol(*this, newName);
    if (!reopened) return std::unexpected(reopened.error());
    cols_[newName] = std::move(*reopened);
    cols_.erase(oldName);
    return {};
}

// Empties the collection in place: the same ColImpl stays in the map, so pointers obtained from
// Use() go on working, unlike after Scrub.
Status DBImpl::Truncate(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", name));
    if (auto st = col->sync(); !st) return st;
    return col->clear();
}

Status DBImpl::Scrub(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", name));
    if (auto st = col->sync(); !st) return st;
    const std::string tmpName = fmt::format("scrub-{}-{}", name, NowNanos());
    const std::string tmpDir = path_ + "/" + tmpName;
    if (auto st = MakeDirAll(tmpDir, env_); !st) return st;
    for (const Path& path : col->allIndexes())
        if (auto st = MakeDirAll(tmpDir + "/" + IndexName(path), env_); !st) return st;
    auto tmp = ColImpl::OpenCol(*this, tmpName);
    if (!tmp) return std::unexpected(tmp.error());
    col->forEachDoc(
        [&](std::int64_t id, std::string_view bytes) {
            auto doc = json::Parse(bytes);
            if (!doc) return true;
            if (auto st = (*tmp)->InsertRecovery(id, *doc); !st)
                notice::Noticef("Scrub {}: failed to insert back document {}", name,
                                TextForm(*doc));
            return true;
        },
        false);
    if (auto st = (*tmp)->close(); !st) return st;
    (void)col->close();
    const std::string dir = path_ + "/" + name;
    if (auto st = RemoveAll(dir, env_); !st) return st;
    if (auto renamed = env_.Rename(tmpDir, dir); !renamed)
        return std::unexpected(
            fmt::format("rename {} {}: {}", tmpDir, dir, std::strerror(renamed.error())));
    auto reopened = ColImpl::OpenCol(*this, name);
    if (!reopened) return std::unexpected(reopened.error());
    cols_[name] = std::move(*reopened);
    return {};
}

Status DBImpl::Drop(const std::string& name) {
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    auto col = find(name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", name));
    if (auto st = col->close(); !st) return st;
    if (auto st = RemoveAll(path_ + "/" + name, env_); !st) return st;
    // Erased only once the directory is gone, so a failed removal keeps the name taken.
    cols_.erase(name);
    return {};
}

Status DBImpl::dumpTree(const std::string& rel, const std::string& dest) {
    const std::string target = rel.empty() ? dest : dest + "/" + rel;
    if (auto st = MakeDirAll(target, env_); !st) return st;
    notice::Noticef("Dump: created directory {}", target);
    const std::string src = rel.empty() ? path_ : path_ + "/" + rel;
    auto entries = ListDir(src, env_);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const std::string childRel = rel.empty() ? entry.name : rel + "/" + entry.name;
        if (entry.isDir) {
            if (auto st = dumpTree(childRel, dest); !st) return st;
            continue;
        }
        const std::string to = dest + "/" + childRel;
        auto copied = copyNewFile(path_ + "/" + childRel, to);
        if (!copied) return std::unexpected(copied.error());
        notice::Noticef("Dump: copied file {}, size is {}", to, *copied);
    }
    return {};
}

Status DBImpl::Dump(const std::string& dest) {
    // Held until the last file is copied, so no document changes midway and the files of a
    // collection match one another. A sync failure stops the dump before anything is copied, and a
    // file that already exists under dest stops it at that file.
    std::unique_lock lock(schemaLock_);
    if (auto st = checkOpen(); !st) return st;
    for (auto& [name, col] : cols_)
        if (auto st = col->sync(); !st) return st;
    return dumpTree("", dest);
}

}  // namespace kelvox::engine
