// An open database: a directory holding "number_of_partitions" (N as decimal
// text, no line end) and one directory per collection (see col.h). Keeps the
// open collections by name, owns the schema lock and runs the background task
// that syncs every file every 2 seconds.
//
// Used by the record store (open, create collections, Use) and by the
// server's shutdown (Sync). Thread-safety: every operation may be called from
// any thread. The schema lock orders the engine: Sync, Close, Create and the
// maintenance operations hold it exclusively; Use, AllCols and all document,
// scan and query operations hold it shared. It prefers writers, so a scan
// callback must never call back into the same database.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/db/col.h"

namespace kelvox::engine {

// File-system helpers of the engine. Directories are made owner-only (0700).
Status MakeDirAll(const std::string& path);
Status RemoveAll(const std::string& path);
struct DirEntry {
    std::string name;
    bool isDir = false;
};
// Entries of a directory in name order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Reader-writer lock that lets no new reader in while a writer waits.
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

private:
    pthread_rwlock_t lock_;
};

class DB {
public:
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // Opens or creates the database directory and starts the sync task.
    static std::expected<std::unique_ptr<DB>, std::string> OpenDB(std::string path);

    // Syncs every collection (remaps every file).
    Status Sync() { return sync(true); }
    // Stops the sync task and closes every collection. Later calls do nothing.
    Status Close();
    // Creates and opens a new empty collection without indexes.
    Status Create(const std::string& name);
    std::vector<std::string> AllCols();
    // The open collection of that name, or nullptr.
    std::shared_ptr<Col> Use(std::string_view name);

    // Maintenance.
    Status Rename(const std::string& oldName, const std::string& newName);
    Status Truncate(const std::string& name);
    // Rewrites a collection into fresh files without deleted slots.
    Status Scrub(const std::string& name);
    Status Drop(const std::string& name);
    // Syncs and copies the whole directory tree under dest.
    Status Dump(const std::string& dest);

    const std::string& path() const { return path_; }
    std::int64_t numParts() const { return numParts_; }
    SchemaLock& schemaLock() { return schemaLock_; }

private:
    explicit DB(std::string path);
    Status load();
    Status sync(bool placeSchemaLock);
    void startAutoSync();
    void autoSyncLoop();
    void stopAutoSync();
    // Copies the directory rel (relative to path_) and everything below it.
    Status dumpTree(const std::string& rel, const std::string& dest);
    // Fails once the database is closed; caller holds the schema lock.
    Status checkOpen() const;
    // Looks a registered collection up; caller holds the schema lock.
    std::shared_ptr<Col> find(std::string_view name) const;

    std::string path_;
    std::int64_t numParts_ = 0;
    std::unordered_map<std::string, std::shared_ptr<Col>> cols_;
    SchemaLock schemaLock_;
    bool closed_ = false;  // guarded by schemaLock_

    std::thread autoSync_;
    std::mutex autoSyncMu_;
    std::condition_variable autoSyncStop_;
    bool stopRequested_ = false;  // guarded by autoSyncMu_
};

}  // namespace kelvox::engine
