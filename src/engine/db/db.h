// An open database: a directory holding "number_of_partitions" (N as decimal
// text, no line end) and one directory per collection (see col.h). Keeps the
// open collections by name, owns the schema lock and runs the background task
// that syncs every file every 2 seconds of the database's clock; when no
// operation used the database since the previous run, the task also lets go
// of the files' pages, so that an idle database holds almost no resident
// memory. Every call to the system goes through the database's environment.
//
// "number_of_partitions" is written to "number_of_partitions.tmp", flushed to
// disk and renamed, so it is never found empty or half written. An existing
// directory is opened only when it looks like a database: nothing in it but
// that file (and its temporary), and collection directories holding only
// "dat_<n>" and "id_<n>" files and index directories of files named by
// numbers; anything else (another program's files, a symbolic link) makes
// opening fail before anything is created or changed.
//
// The engine's own side of DB (engine.h): DBImpl, the database the
// engine's users hold as a DB, with what the collections, the queries and
// the engine's tests need of it (its environment, schema lock and clock).
//
// Thread-safety: every operation may be called from any thread. The schema
// lock orders the engine: Sync, Close, Create and the maintenance operations
// hold it exclusively; Use, AllCols and all document, scan and query
// operations hold it shared. It prefers writers, so a scan callback must
// never call back into the same database.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"

namespace kelvox::engine {

class ColImpl;

// File-system helpers of the engine, through env. Directories are made
// owner-only (0700).
Status RemoveAll(const std::string& path, Env& env);
Result<std::vector<DirEntry>> ListDir(const std::string& path, Env& env);
// Removes one file or empty directory. A missing one is no failure, and a
// directory that still holds something stays without failure; other
// failures are added to errors.
void RemoveEntry(const std::string& path, bool dir, std::vector<std::string>& errors, Env& env);

// Reader-writer lock that lets no new reader in while a writer waits. It
// counts the times it was taken shared: every document operation, query and
// scan takes it so, which tells the sync task whether the database was idle.
class SchemaLock {
public:
    SchemaLock();
    ~SchemaLock();
    SchemaLock(const SchemaLock&) = delete;
    SchemaLock& operator=(const SchemaLock&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    std::uint64_t sharedTaken() const { return sharedTaken_.load(std::memory_order_relaxed); }

private:
    pthread_rwlock_t lock_;
    std::atomic<std::uint64_t> sharedTaken_{0};
};

class DBImpl final : public DB {
public:
    ~DBImpl() override;

    Status Sync() override { return sync(true); }
    Status Close() override;
    Status RemoveFiles() override;
    Status Create(const std::string& name) override;
    std::vector<std::string> AllCols() override;
    std::shared_ptr<Col> Use(std::string_view name) override;
    Status Rename(const std::string& oldName, const std::string& newName) override;
    Status Truncate(const std::string& name) override;
    Status Scrub(const std::string& name) override;
    Status Drop(const std::string& name) override;
    Status Dump(const std::string& dest) override;
    const std::string& path() const override { return path_; }
    std::int64_t numParts() const override { return numParts_; }

    SchemaLock& schemaLock() { return schemaLock_; }
    Env& env() const { return env_; }
    bool keepMarksUntilRepaired() const { return keepMarks_; }
    // The seed of the collections' document ids (Options::id_seed, or the
    // time of opening).
    std::uint64_t idSeed() const { return idSeed_; }

private:
    friend class DB;
    DBImpl(std::string path, const Options& options);
    Status load();
    Status sync(bool placeSchemaLock);
    // Drops every file's pages from the process's resident memory.
    Status release();
    void startAutoSync();
    void autoSyncLoop(SysTime next, std::uint64_t used);
    void stopAutoSync();
    // Copies the directory rel (relative to path_) and everything below it.
    Status dumpTree(const std::string& rel, const std::string& dest);
    Status writeFileAtomically(const std::string& path, const std::string& temp,
                               std::string_view content);
    Result<std::string> readFile(const std::string& path);
    Result<std::int64_t> copyNewFile(const std::string& src, const std::string& dst);
    Status checkDatabaseDir();
    Status checkCollectionDir(const std::string& dir);
    Status checkIndexDir(const std::string& dir);
    // Fails once the database is closed; caller holds the schema lock.
    Status checkOpen() const;
    // Looks a registered collection up; caller holds the schema lock.
    std::shared_ptr<ColImpl> find(std::string_view name) const;

    std::string path_;
    Env& env_;
    // The database's own clock, when none was given.
    std::unique_ptr<Clock> ownClock_;
    Clock& clock_;
    const bool keepMarks_;
    const std::uint64_t idSeed_;
    std::int64_t numParts_ = 0;
    std::unordered_map<std::string, std::shared_ptr<ColImpl>> cols_;
    SchemaLock schemaLock_;
    bool closed_ = false;  // guarded by schemaLock_

    std::thread autoSync_;
    std::atomic<bool> stopRequested_{false};
};

}  // namespace kelvox::engine
