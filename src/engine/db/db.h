// An open database: a directory holding "number_of_partitions" (N as decimal
// text, no line end) and one directory per collection (see col.h). Keeps the
// open collections by name, owns the schema lock and runs the background task
// that syncs every file every 2 seconds; when no operation used the database
// since the previous run, the task also lets go of the files' pages, so that
// an idle database holds almost no resident memory.
//
// "number_of_partitions" is written to "number_of_partitions.tmp", flushed to
// disk and renamed, so it is never found empty or half written. An existing
// directory is opened only when it looks like a database: nothing in it but
// that file (and its temporary), and collection directories holding only
// "dat_<n>" and "id_<n>" files and index directories of files named by
// numbers; anything else (another program's files, a symbolic link) makes
// opening fail before anything is created or changed.
//
// Used by the record store (open, create collections, Use) and by the
// server's shutdown (Sync). Thread-safety: every operation may be called from
// any thread. The schema lock orders the engine: Sync, Close, Create and the
// maintenance operations hold it exclusively; Use, AllCols and all document,
// scan and query operations hold it shared. It prefers writers, so a scan
// callback must never call back into the same database.
#pragma once

#include <pthread.h>

#include <atomic>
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
    bool isDir = false;   // a directory itself, not a link to one
    bool isFile = false;  // a regular file itself, not a link to one
};
// Entries of a directory in name order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);
// Removes one file or empty directory. A missing one is no failure, and a
// directory that still holds something stays without failure; other
// failures are added to errors.
void RemoveEntry(const std::string& path, bool dir, std::vector<std::string>& errors);

// Fails, naming the limit, unless `files` more files fit under the process's
// limit of open files (RLIMIT_NOFILE) beside those open now, with room left
// for a few dozen more (connections, log files).
Status CheckFileRoom(std::int64_t files);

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
    // Removes the files and directories of the database, and only those:
    // each collection's data, lookup and index files, its index directories
    // and its directory, "number_of_partitions" (and its temporary), then
    // the database directory if nothing else is left in it. A directory that
    // holds anything else stays with it. The open files stay usable until
    // Close. Files that are already gone are no failure.
    Status RemoveFiles();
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
    // Drops every file's pages from the process's resident memory.
    Status release();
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
