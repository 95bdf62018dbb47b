#include "simulator/store/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "simulator/store/store_internal.h"

namespace kelvox::sim {

using namespace store_detail;

const std::map<std::string, std::vector<std::string>> DB_COLLECTIONS = {
    {"stoken", {"token"}},
    {"event_log", {"date"}},
    {"client_config", {"sToken"}},
    {"users", {"userId", "status", "clientUserIdStr"}},
    {"user_changes", {"mod_timestamp"}},
    {"licenses", {"adamId", "licenseId", "userId", "pricingParam", "serialNumber"}},
    {"license_changes", {"mod_timestamp", "adamId", "pricingParam"}},
    {"assets", {"adamIdStr"}},
};


// ---- Opening ------------------------------------------------------------------

Database::Database(std::unique_ptr<engine::DB> db, int lock_fd)
    : db_(std::move(db)),
      lock_fd_(lock_fd),
      log_queue_(std::make_unique<LogQueue>([this](LogEntry entry) {
          std::lock_guard storing(log_storing_);
          insertLogEntryReported(std::move(entry));
      })) {}

Database::~Database() {
    log_queue_.reset();  // its entries are stored before the engine closes
    if (db_) (void)db_->Close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// Takes the exclusive advisory lock that keeps a second process off an open
// database directory, creating the directory (owner-only) when missing; the
// lock lasts as long as the returned descriptor.
Result<int> LockDirectory(const std::string& path) {
    if (auto made = engine::MakeDirAll(path); !made)
        return std::unexpected(fmt::format("Cannot create database directory {}: {}", path, made.error()));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("Cannot open database directory {}: {}",
                                                   path, std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return std::unexpected(fmt::format(
                "Database directory {} is in use by another kelvox process", path));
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
        return std::unexpected(fmt::format("Cannot examine database directory {}: {}", path, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("Database directory {} is not a directory of its own (a symbolic link?); "
                                           "remove it or choose another with -db",
                                           path));
    if (st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("Database directory {} belongs to another user (uid {}); "
                                           "remove it or choose another with -db",
                                           path, st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(fmt::format("Database directory {} may be written by other users (mode {:o}); "
                                           "remove it or choose another with -db",
                                           path, st.st_mode & 07777));
    return {};
}

}  // namespace

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool mustBeOwn) {
    auto lock_fd = LockDirectory(path);
    if (!lock_fd) return Panic(lock_fd.error());
    if (mustBeOwn) {
        if (auto own = CheckOwnDirectory(path); !own) {
            ::close(*lock_fd);
            return Panic(own.error());
        }
    }
    auto db = engine::DB::OpenDB(path);
    if (!db) {
        ::close(*lock_fd);
        return Panic(db.error());
    }
    auto database = std::unique_ptr<Database>(new Database(std::move(*db), *lock_fd));
    if (auto ok = database->initialize(); !ok) return Panic(ok.error());
    if (database->accountInterrupted())
        if (auto ok = database->RepairAccount(); !ok) return Panic(ok.error());
    return database;
}

// The missing collections are created only when all their files fit under
// the limit of open files, so that none is left half made.
Result<> Database::initialize() {
    std::int64_t files = 0;
    for (const auto& [name, paths] : DB_COLLECTIONS)
        if (!db_->Use(name)) files += db_->numParts() * (2 + static_cast<std::int64_t>(paths.size()));
    if (auto room = engine::CheckFileRoom(files); !room) return Panic(room.error());
    for (const auto& [name, paths] : DB_COLLECTIONS) {
        if (db_->Use(name)) continue;
        if (auto ok = CreateCol(name, paths); !ok) return Panic(ok.error());
    }
    account_marks_ = db_->Use("licenses");
    // Entries are numbered on from the newest stored one (a directory left
    // by a process that did not stop normally keeps its log).
    auto ids = storedLogIds();
    if (!ids.empty()) next_log_id_ = *std::max_element(ids.begin(), ids.end()) + 1;
    return {};
}

Result<> Database::CreateCol(const std::string& col_name, const std::vector<std::string>& pks) {
    if (auto ok = db_->Create(col_name); !ok) return Panic(ok.error());
    auto col = db_->Use(col_name);
    if (!col) return Panic(fmt::format("Collection {} does not exist", col_name));
    for (const auto& pk : pks)
        if (auto ok = col->Index({pk}); !ok) return Panic(ok.error());
    return {};
}

AccountChange Database::AccountLock() {
    return {account_mu_, account_marks_ ? account_marks_->BeginWork() : engine::WorkMark()};
}

// Whether the last process stopped in the middle of a change of the account:
// under the account lock, or in one of the engine's writes to it.
bool Database::accountInterrupted() const {
    for (const char* name : {"users", "user_changes", "licenses", "license_changes", "assets"})
        if (auto col = db_->Use(name); col && col->Interrupted()) return true;
    return false;
}

std::int64_t Database::Now() const {
    return clock_->NowSeconds();
}

// ---- Queries and bulk deletion -------------------------------------------------

std::int64_t Database::DeleteAllInCol(const std::string& col_name) {
    auto col = db_->Use(col_name);
    if (!col) return 0;
    std::vector<std::int64_t> ids;
    col->ForEachDoc([&](std::int64_t id, std::string_view) {
        ids.push_back(id);
        return true;
    });
    for (auto id : ids) (void)col->Delete(id);
    return static_cast<std::int64_t>(ids.size());
}

void Database::Wipe() {
    FlushLogEntries();
    auto lock = AccountLock();
    std::lock_guard storing(log_storing_);
    for (const auto& name : kWipeOrder) DeleteAllInCol(name);
    log_ids_.clear();
}

Result<engine::IdSet> Database::Eval(engine::Col& col, const json::Value& query,
                                     engine::CheckedDocs* checked) {
    // Numbers of a query are already 64-bit floats in an untyped value, the
    // form the evaluator compares.
    engine::IdSet result;
    if (auto ok = engine::EvalQuery(query, col, result, checked); !ok)
        return std::unexpected(ok.error());
    return result;
}

Result<engine::IdSet> Database::queryDB(const std::string& db_col, const std::string& query_col,
                                        const json::Value& value, std::int64_t limit,
                                        engine::CheckedDocs* checked) {
    auto col = db_->Use(db_col);
    if (!col) return std::unexpected(std::string("Queried column does not exist"));
    engine::IdSet result;
    if (auto ok = engine::EvalLookup(query_col, value, limit, *col, result, checked); !ok)
        return Panic(ok.error());
    return result;
}

}  // namespace kelvox::sim
