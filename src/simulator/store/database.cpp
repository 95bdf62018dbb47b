#include "simulator/store/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "simulator/store/documents.h"

namespace kelvox::sim {

// ---- Opening ------------------------------------------------------------------

Database::Database(std::unique_ptr<engine::DB> db, int lock_fd)
    : lock_{lock_fd},
      docs_(std::make_unique<Documents>(std::move(db))),
      users_(*docs_),
      licenses_(*docs_),
      assets_(*docs_),
      event_log_(*docs_),
      service_(*docs_) {
    docs_->SetRepair([this] { return RepairAccount(); });
}

// The event log's queue is stored before the engine closes (members end in
// the reverse order of their declaration), the directory lock last.
Database::~Database() = default;

Database::DirectoryLock::~DirectoryLock() {
    if (fd >= 0) ::close(fd);
}

namespace {

// Takes the exclusive advisory lock that keeps a second process off an open
// database directory, creating the directory (owner-only) when missing; the
// lock lasts as long as the returned descriptor.
Result<int> LockDirectory(const std::string& path) {
    if (auto made = engine::MakeDirAll(path); !made)
        return std::unexpected(
            fmt::format("Cannot create database directory {}: {}", path, made.error()));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            fmt::format("Cannot open database directory {}: {}", path, std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return std::unexpected(
                fmt::format("Database directory {} is in use by another kelvox process", path));
        return std::unexpected(
            fmt::format("Cannot lock database directory {}: {}", path, std::strerror(err)));
    }
    return fd;
}

// A directory in a shared place is used only when it is this user's own: a
// real directory (not a link), owned by the user, that nobody else may
// write to. Otherwise another user could have prepared it.
Result<> CheckOwnDirectory(const std::string& path) {
    struct stat st {};
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (::lstat(trimmed.c_str(), &st) != 0)
        return std::unexpected(
            fmt::format("Cannot examine database directory {}: {}", path, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            fmt::format("Database directory {} is not a directory of its own (a symbolic link?); "
                        "remove it or choose another with -db",
                        path));
    if (st.st_uid != ::geteuid())
        return std::unexpected(
            fmt::format("Database directory {} belongs to another user (uid {}); "
                        "remove it or choose another with -db",
                        path, st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(
            fmt::format("Database directory {} may be written by other users (mode {:o}); "
                        "remove it or choose another with -db",
                        path, st.st_mode & 07777));
    return {};
}

}  // namespace

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool mustBeOwn,
                                               Clock* clock, engine::Env* env, Random* random) {
    auto lock_fd = LockDirectory(path);
    if (!lock_fd) return Panic(lock_fd.error());
    if (mustBeOwn) {
        if (auto own = CheckOwnDirectory(path); !own) {
            ::close(*lock_fd);
            return Panic(own.error());
        }
    }
    std::optional<std::uint64_t> id_seed;
    if (random && random->SeedGiven()) id_seed = random->Seed();
    // The marks of an unclean stop stay in the files until the account is
    // repaired: an open that fails part way, or a repair that fails, leaves
    // them for the next open.
    auto db = engine::DB::OpenDB(
        path, {.env = env, .clock = clock, .keep_marks_until_repaired = true, .id_seed = id_seed});
    if (!db) {
        ::close(*lock_fd);
        return Panic(db.error());
    }
    auto database = std::unique_ptr<Database>(new Database(std::move(*db), *lock_fd));
    database->SetClock(clock);
    database->docs_->SetRandom(random);
    if (auto ok = database->initialize(); !ok) return Panic(ok.error());
    if (database->accountInterrupted()) {
        // Marked again while it runs: a repair that fails is tried again at
        // the next open.
        auto change = database->AccountLock();
        if (auto ok = database->RepairAccount(); !ok) {
            change.KeepMarked();
            return Panic(ok.error());
        }
    }
    database->letGoOfStopMarks();
    return database;
}

// The missing collections are created only when all their files fit under
// the limit of open files, so that none is left half made.
Result<> Database::initialize() {
    engine::DB& db = docs_->Engine();
    std::int64_t files = 0;
    for (const auto& [name, paths] : DB_COLLECTIONS)
        if (!db.Use(name)) files += db.numParts() * (2 + static_cast<std::int64_t>(paths.size()));
    if (auto room = engine::CheckFileRoom(files); !room) return Panic(room.error());
    for (const auto& [name, paths] : DB_COLLECTIONS) {
        if (db.Use(name)) continue;
        if (auto ok = createCollection(name, paths); !ok) return Panic(ok.error());
    }
    docs_->MarkChangesIn(Collection::kLicenses);
    event_log_.NumberOnFromStored();
    return {};
}

Result<> Database::createCollection(const std::string& name,
                                    const std::vector<std::string>& paths) {
    engine::DB& db = docs_->Engine();
    if (auto ok = db.Create(name); !ok) return Panic(ok.error());
    auto col = db.Use(name);
    if (!col) return Panic(fmt::format("Collection {} does not exist", name));
    for (const auto& path : paths)
        if (auto ok = col->Index({path}); !ok) return Panic(ok.error());
    return {};
}

void Database::letGoOfStopMarks() {
    engine::DB& db = docs_->Engine();
    for (const auto& name : db.AllCols())
        if (auto col = db.Use(name)) col->Repaired();
}

// Whether the last process stopped in the middle of a change of the account:
// under the account lock, or in one of the engine's writes to it.
bool Database::accountInterrupted() const {
    for (Collection collection : kAccountCollections)
        if (auto col = docs_->Use(collection); col && col->Interrupted()) return true;
    return false;
}

void Database::Wipe() {
    event_log_.Clear();
    service_.Clear();
    auto lock = AccountLock();
    for (Collection collection : kAccountCollections) docs_->DeleteAll(collection);
}

}  // namespace kelvox::sim
