// The record store: users, licenses, assets, their change journals, the
// service token keys, client configurations and the event log, kept in the
// embedded document database.
//
// One Database exists per running simulator (owned by the Server); the API
// operations, the administrative handlers and the schedules call it from any
// thread. Each single document operation is atomic in the engine. Sequences
// that read, check and write back (unique ids, asset totals, and the API
// operations that give licenses to users) are serialised by the account
// lock: the store takes it inside its own sequences, and callers that read a
// record and write it back hold AccountLock() across the whole sequence.
// The lock is recursive, so a caller holding it may call any store operation.
// While it is held the change is marked as under way in the store, so that
// when the process stops in the middle of one (killed, or the machine
// stopped), the next open repairs the account (RepairAccount); after a stop
// with no change under way the open reads nothing.
//
// The records are in records.h. The operations are implemented by what they
// serve: database.cpp (opening, the collection table, wiping, queries),
// recovery.cpp (the repair after an unclean stop),
// users.cpp (users and their journal), licenses.cpp (licenses, their journal
// and assets), service_records.cpp (token keys, client configurations, the
// event log). A new store query goes into the file of what it serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "engine/engine.h"
#include "json/value.h"
#include "simulator/store/log_queue.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// Collection name → its index paths (one segment each).
extern const std::map<std::string, std::vector<std::string>> DB_COLLECTIONS;

// The largest document the store keeps, in bytes of its compact text: what
// limits the body of a request that becomes one document.
inline constexpr std::size_t kMaxDocumentBytes =
    static_cast<std::size_t>(engine::kMaxDocumentBytes);

class Database;

// A change of the account under way: the account lock held and the change
// marked in the store. unlock() (or destruction) ends the mark, then lets go
// of the lock.
class AccountChange {
public:
    AccountChange(std::recursive_mutex& mu, engine::WorkMark work)
        : lock_(mu), work_(std::move(work)) {}
    void unlock() {
        work_ = {};
        lock_.unlock();
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    engine::WorkMark work_;
};

// Opens (or creates, owner-only) the database directory, takes its exclusive
// lock and creates every missing collection of DB_COLLECTIONS with its
// indexes. A directory holding anything the store did not make is refused
// (the engine's check), before anything is created in it; so is a shared
// one (`mustBeOwn`: the default in the temporary directory) that another
// user owns, that is a symbolic link or that others may write to. Missing
// collections are created only when the limit of open files leaves room
// for all of them; the error then names the limit.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool mustBeOwn = false);

class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The engine database: Sync, Close, Create, Use, AllCols and the
    // maintenance operations are called on it directly.
    engine::DB& Engine() { return *db_; }
    Result<> Sync() { return db_->Sync(); }
    // Removes the store's own files and directories, and the directory once
    // nothing else is left in it (what the end of the process does).
    Result<> RemoveFiles() { return db_->RemoveFiles(); }

    // Serialises account mutations (see the top of this file).
    AccountChange AccountLock();
    // The clock of change times from now on (null: the system's, as until
    // set); it must outlive the store.
    void SetClock(const Clock* clock) { clock_ = clock ? clock : &system_clock_; }

    // Deletes every document of every collection; collections and indexes stay.
    void Wipe();
    // Brings what a change writes before its last document back in step with
    // it, after a process that stopped in the middle of changes: user license
    // lists follow the licenses, journal copies their records (copies without
    // a record are deleted), asset totals the licenses (recovery.cpp).
    // OpenDatabase runs it when the last process stopped with a change of
    // the account under way; it writes nothing when all is in step.
    Result<> RepairAccount();
    // Deletes every document of one collection; the number of deletions tried.
    std::int64_t DeleteAllInCol(const std::string& col_name);
    // Equality lookup on one index path; limit 0 or less means none. The
    // documents it matched go to `checked` when given, for readRecords.
    Result<engine::IdSet> queryDB(const std::string& db_col, const std::string& query_col,
                                  const json::Value& value, std::int64_t limit,
                                  engine::CheckedDocs* checked = nullptr);

    // Users and the user change journal.
    Result<std::optional<User>> GetUserWithId(std::int64_t id);
    Result<std::optional<User>> GetUserWithClientIdStr(const std::string& clientUserIdStr);
    Result<bool> UserExists(const User& user);
    // Stores each user with a unique userId; the records get their ids.
    Result<> AddUser(std::vector<User>& users);
    Result<> UpdateUser(std::vector<User>& users);
    Result<std::vector<User>> GetAllUsers(int include_retired);
    Result<std::vector<User>> GetAllRegisteredUsers();
    // A user with this clientUserIdStr and status "Registered", whatever
    // other users share the clientUserIdStr.
    Result<std::optional<User>> GetRegisteredUsersWithClientIdStr(
        const std::string& clientUserIdStr);
    Result<std::vector<User>> GetAllUsersWithClientIdStr(const std::string& clientUserIdStr);
    // Journal copies changed within [start, end] seconds, both included.
    Result<std::vector<User>> GetModifiedUsers(std::int64_t start_timestamp,
                                               std::int64_t end_timestamp);

    // Licenses and the license change journal.
    Result<std::vector<License>> GetAllZOLLicensesWithAdamId(std::int64_t id,
                                                             const std::string& pricing_param);
    // Licenses of the adamId and pricing held by neither a user nor a device.
    Result<std::vector<License>> GetAllFreeZOLLicensesWithAdamId(
        std::int64_t id, const std::string& pricing_param);
    Result<std::vector<License>> GetAllZOLLicensesWithUserId(std::int64_t id);
    Result<std::vector<License>> GetAllLicensesAssignedToUser(const User& user);
    Result<std::vector<License>> GetAllZOLLicensesWithSerial(const std::string& serial);
    Result<std::vector<License>> GetLicensesWithAdamIdAssignedToUser(std::int64_t adam_id,
                                                                    const User& user);
    Result<std::vector<License>> GetLicensesWithAdamIdAssignedToDevice(std::int64_t adam_id,
                                                                      const std::string& serial);
    Result<std::vector<License>> GetAllLicenses(const std::string& pricing_param);
    Result<std::optional<License>> GetZOLLicenseWithId(std::int64_t id);
    Result<bool> LicenseExists(const License& license);
    // Licenses of the adamId held by a user, a device or both, each once.
    Result<std::int64_t> GetUsedLicensesCountForAdamId(std::int64_t adam_id);
    Result<std::vector<License>> GetModifiedLicenses(std::int64_t start_timestamp,
                                                     std::int64_t end_timestamp,
                                                     std::int64_t adam_id,
                                                     const std::string& pricing_param);
    // The document numbers of the licenses a full listing shows (every
    // license, or those of one adamId, optionally of one pricing), in
    // listing order: from a scan of the id tables, or from the indexes,
    // without converting a document.
    // Documents of "licenses" carry no "mod_timestamp" (the store writes
    // change times only to the journal), so the listing order, ascending
    // change time then document number, is document-number order.
    Result<std::vector<std::int64_t>> GetLicenseIdsForListing(std::int64_t adam_id,
                                                              const std::string& pricing_param);
    // The licenses of these document numbers, in the same order; one that
    // cannot be read or converted is reported (dpanic) and left out.
    Result<std::vector<License>> GetLicensesWithIds(std::span<const std::int64_t> ids);
    // Stores new licenses with unique licenseIds; the records get their
    // final LicenseId, Mod_id and id. Licenses stored before a failure stay.
    Result<> InsertLicenses(std::vector<License>& licenses);
    // Writes licenses read from the store back, with their journal documents.
    Result<> UpdateZOLLicenses(std::vector<License>& licenses);
    // Every operation that takes licenses away from a user calls this: the
    // user's Licenses list loses each entry whose licenseId is one of
    // `license_ids` (the others keep their order) and the user is stored.
    Result<> RemoveLicensesFromUser(User& user, const std::vector<std::int64_t>& license_ids);

    // Assets.
    Result<std::vector<Asset>> GetAllAssets();
    Result<std::optional<Asset>> GetAssetWithAdamId(std::int64_t adam_id);
    Result<> InsertAsset(Asset& asset);
    Result<> UpdateAsset(std::vector<Asset>& assets);
    // After a batch of `count` new licenses of one adamId: raises the asset's
    // total, or makes the asset from the batch's first license.
    Result<> UpdateAssetsForLicense(const License& license, std::int64_t count);

    // Service token keys, client configurations, event log.
    Result<> SetSToken(const TokenKeys& token);
    Result<> SetClientConfig(ClientConfig& context);
    void DeleteClientConfig(const ClientConfig& context);
    Result<std::optional<ClientConfig>> GetClientConfig(const std::string& stoken);
    // Stores an entry (a failure reported with dpanic) without waiting for
    // another thread's: while another entry is being stored, this one is
    // queued for the store's log thread. Entries are numbered in the order
    // they are given, which is the order FetchAllLogs returns; one whose
    // compact form exceeds 5,242,880 bytes is skipped with a debug line.
    // Returns at once unless many entries wait. FetchAllLogs, Wipe and
    // FlushLogEntries see every entry given before they were called. `size`:
    // the length of the entry's printed text (the queue's limit of bytes
    // counts it).
    void StoreLogEntry(LogEntry entry, std::size_t size);
    // Returns once every entry queued before the call is stored.
    void FlushLogEntries();
    // Every stored entry, in the order logged; one that cannot be read is
    // reported (dpanic) and left out.
    Result<std::vector<LogEntry>> FetchAllLogs();
    // Keeps the newest `limit` entries of the stored log from now on, the
    // oldest deleted as new ones arrive; 0 keeps every entry.
    Result<> SetLogLimit(std::int64_t limit);

private:
    friend Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool mustBeOwn);
    Database(std::unique_ptr<engine::DB> db, int lock_fd);

    Result<> initialize();
    // Stores a numbered entry, then deletes the oldest beyond the limit; the
    // caller holds log_storing_.
    Result<> insertLogEntry(LogEntry entry);
    // insertLogEntry, a failure reported with dpanic.
    void insertLogEntryReported(LogEntry entry);
    // Deletes the oldest stored entries beyond log_limit_; the caller holds
    // log_storing_.
    void trimLog(engine::Col& col);
    // The ids of the stored entries; the caller holds log_storing_.
    std::vector<std::int64_t> storedLogIds();
    bool accountInterrupted() const;
    std::int64_t Now() const;
    Result<> CreateCol(const std::string& col_name, const std::vector<std::string>& pks);
    Result<engine::IdSet> Eval(engine::Col& col, const json::Value& query,
                               engine::CheckedDocs* checked = nullptr);
    Result<std::vector<User>> getUsersForQuery(const std::string& col_name,
                                               const json::Value& query);
    Result<std::vector<License>> ProcessLicensesQuery(const engine::IdSet& queryResult,
                                                      const std::string& table,
                                                      engine::CheckedDocs* checked = nullptr);
    Result<std::vector<License>> getLicensesForQuery(const std::string& col_name,
                                                     const std::string& in_field_name,
                                                     const json::Value& equals);
    // The records of the documents, taken from `checked` when the query
    // that found them kept them, else read; one that cannot be read or
    // converted is reported (dpanic) and left out.
    template <typename T, typename Ids>
    Result<std::vector<T>> readRecords(const std::string& col_name, const Ids& ids,
                                       engine::CheckedDocs* checked = nullptr);
    template <typename T>
    Result<std::vector<T>> recordsForQuery(const std::string& col_name, const json::Value& query);
    // queryDB, then the records of the documents it matched.
    template <typename T>
    Result<std::vector<T>> recordsWith(const std::string& col_name, const std::string& path,
                                       const json::Value& value, std::int64_t limit);
    template <typename T>
    static Result<std::optional<T>> lastRecord(Result<std::vector<T>> records);
    template <typename T>
    Result<std::int64_t> insertDocument(const std::string& col_name, const T& record);
    template <typename T>
    Result<> updateDocument(const std::string& col_name, std::int64_t id, const T& record);
    template <typename T>
    Result<> followRecords(const std::string& journal_col, std::vector<T>& records,
                           const std::function<Result<>(std::vector<T>&)>& rewrite);
    Result<> assetsFollowLicenses(
        const std::map<std::int64_t, std::vector<const License*>>& of_adam_id);

    std::unique_ptr<engine::DB> db_;
    int lock_fd_ = -1;  // holds the directory's exclusive lock
    std::recursive_mutex account_mu_;
    // The collection whose file marks account changes under way.
    std::shared_ptr<engine::Col> account_marks_;
    Clock system_clock_;
    const Clock* clock_ = &system_clock_;
    std::mutex log_storing_;  // held while an event-log entry is being stored
    // The next entry's number: above every stored entry's id.
    std::atomic<std::int64_t> next_log_id_ = 1;
    // With log_storing_: the limit of stored entries (0: none) and, while
    // there is one, the ids of the stored entries.
    std::int64_t log_limit_ = 0;
    std::set<std::int64_t> log_ids_;
    std::unique_ptr<LogQueue> log_queue_;
};

}  // namespace kelvox::sim
