// The record store: users, licenses, assets, their change journals, the
// service token keys, client configurations and the event log, kept in the
// embedded document database, each aggregate in a small store of its own
// (users.h, licenses.h, assets.h, event_log.h, service_records.h).
//
// One Database exists per running simulator (owned by the Server); the API
// operations, the administrative handlers and the schedules call its stores
// from any thread. Each single document operation is atomic in the engine.
// Sequences that read, check and write back (unique ids, asset totals, and
// the API operations that give licenses to users) are serialised by the
// account lock: the stores take it inside their own sequences, and callers
// that read a record and write it back hold AccountLock() across the whole
// sequence. The lock is recursive, so a caller holding it may call any store
// operation. While it is held the change is marked as under way in the
// store, so that when the process is killed in the middle of one, the next
// open repairs the account (RepairAccount, recovery.cpp); after a stop with
// no change under way the open reads nothing.
//
// Durability: the files are mapped and written back by the system (the
// periodic sync asks for it without waiting), never forced to the disk. What
// a killed process wrote is kept; what the system had not yet written when
// the machine itself stopped (power loss, a kernel crash) may be lost, and
// the repair cannot bring that back.
//
// A new store query goes into the store of the aggregate it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "engine/engine.h"
#include "simulator/common/random.h"
#include "simulator/store/assets.h"
#include "simulator/store/collections.h"
#include "simulator/store/documents.h"
#include "simulator/store/event_log.h"
#include "simulator/store/licenses.h"
#include "simulator/store/records.h"
#include "simulator/store/service_records.h"
#include "simulator/store/users.h"

namespace kelvox::sim {

// The largest document the store keeps, in bytes of its compact text: what
// limits the body of a request that becomes one document.
inline constexpr std::size_t kMaxDocumentBytes =
    static_cast<std::size_t>(engine::kMaxDocumentBytes);

class Database;

// Opens (or creates, owner-only) the database directory, takes its exclusive
// lock and creates every missing collection of DB_COLLECTIONS with its
// indexes. A directory holding anything the store did not make is refused
// (the engine's check), before anything is created in it; so is a shared
// one (`mustBeOwn`: the default in the temporary directory) that another
// user owns, that is a symbolic link or that others may write to. Missing
// collections are created only when the limit of open files leaves room
// for all of them; the error then names the limit. `clock` (null: the
// system's) dates changes and paces the engine's periodic sync; `env` (null:
// the system's) makes every file-system call. `random` (null: one of the
// store's own) draws a record's unique id again when it is taken, and its
// seed, when one was given, seeds the engine's document ids (so that a
// seeded run stores and lists its records alike every time). All three must
// outlive the store.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool mustBeOwn = false,
                                               Clock* clock = nullptr, engine::Env* env = nullptr,
                                               Random* random = nullptr);

class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    UserStore& Users() { return users_; }
    LicenseStore& Licenses() { return licenses_; }
    AssetStore& Assets() { return assets_; }
    EventLogStore& EventLog() { return event_log_; }
    ServiceRecords& Service() { return service_; }

    Result<> Sync() { return docs_->Engine().Sync(); }
    // Removes the store's own files and directories, and the directory once
    // nothing else is left in it (what the end of the process does).
    Result<> RemoveFiles() { return docs_->Engine().RemoveFiles(); }

    // Serialises account mutations (see the top of this file).
    AccountChange AccountLock() { return docs_->AccountLock(); }
    // The clock of change times from now on (null: the system's, as until
    // set); it must outlive the store.
    void SetClock(const Clock* clock) { docs_->SetClock(clock); }

    // Off: every listing call gathers what it pages through afresh (the
    // reference remembered listings are compared with); on from the start.
    // What is remembered stays.
    void RememberListings(bool on) { docs_->Listings().SetEnabled(on); }
    // Deletes every document of every collection; collections and indexes stay.
    void Wipe();
    // Brings what a change writes before its last document back in step with
    // it, after a process that stopped in the middle of changes: user license
    // lists follow the licenses, journal copies their records (copies without
    // a record are deleted, unless a record cannot be read), asset totals the
    // licenses (recovery.cpp).
    // OpenDatabase runs it when the last process stopped with a change of
    // the account under way; it writes nothing when all is in step.
    Result<> RepairAccount();

private:
    // The door through which tests and benchmarks reach the documents
    // beneath the stores (tests/simulator/store/database_internals.h).
    friend struct DatabaseInternals;
    friend Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool mustBeOwn,
                                                          Clock* clock, engine::Env* env,
                                                          Random* random);
    Database(std::unique_ptr<engine::DB> db, int lock_fd);

    // Holds the directory's exclusive lock until the store is closed.
    struct DirectoryLock {
        int fd = -1;
        ~DirectoryLock();
    };

    Result<> initialize();
    Result<> createCollection(const std::string& name, const std::vector<std::string>& paths);
    bool accountInterrupted() const;
    // Once the open repaired what the last process left under way: its
    // marks go from the files.
    void letGoOfStopMarks();
    template <typename T>
    Result<> followRecords(Collection journal, Collection of, std::vector<T>& records,
                           const std::function<Result<>(std::vector<T>&)>& rewrite);
    Result<> assetsFollowLicenses(
        const std::map<std::int64_t, std::vector<const License*>>& of_adam_id);

    DirectoryLock lock_;  // first made, last let go
    std::unique_ptr<Documents> docs_;
    UserStore users_;
    LicenseStore licenses_;
    AssetStore assets_;
    EventLogStore event_log_;
    ServiceRecords service_;
};

}  // namespace kelvox::sim
