// One partition of a database collection: a document data file
// (collection.h) plus an id lookup table (hashtable.h) mapping each document
// id to the physical id of its slot, the partition's reader-writer lock and
// the set of document ids currently locked for update, with the guard that
// holds such an update lock (UpdateGuard).
//
// Used by the database's collections (engine/db).
// Not thread-safe by itself: no operation takes `Lock`. Callers hold it
// shared for `Read`, `ForEachDoc` and `ApproxDocCount`, exclusively for
// everything else (including `LockUpdate` and `UnlockUpdate`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/data/collection.h"
#include "engine/data/hashtable.h"

namespace kelvox::engine::data {

class Partition {
public:
    Partition(Collection col, std::unique_ptr<HashTable> lookup)
        : col(std::move(col)), lookup(std::move(lookup)) {}

    // Stores the document under id (no check that id is new); returns the
    // physical id.
    Result<int64_t> Insert(int64_t id, std::string_view data);
    // A copy of the stored bytes (the document followed by padding spaces);
    // "Document does not exist" when id is unknown or its slot is not live.
    Result<std::string> Read(int64_t id) const;
    // The stored bytes of id in place, valid while the lock is held; nothing
    // when id is unknown or its slot is not live.
    std::optional<std::string_view> View(int64_t id) const;
    // Rewrites the document of id, following it when it moves.
    Status Update(int64_t id, std::string_view data);
    // Deletes the document of id and its lookup pair.
    Status Delete(int64_t id);
    // Marks id as being updated; "Document is already locked" when it is.
    Status LockUpdate(int64_t id);
    void UnlockUpdate(int64_t id);
    // Visits the documents whose lookup pairs lie in range partNum of
    // totalPart ranges of the lookup table's head buckets, in lookup-table
    // order, with (document id, stored bytes). The bytes are valid during the
    // call only. Returns false when the callback stopped the visit.
    bool ForEachDoc(int64_t partNum, int64_t totalPart,
                    const std::function<bool(int64_t, std::string_view)>& callback) const;
    // Estimated number of documents, sampled from the lookup table.
    int64_t ApproxDocCount() const;

    // Each attempts both files; "Operation did not complete successfully"
    // when either fails.
    Status Clear();
    // After a process stopped in the middle of changes: an id left with two
    // lookup pairs (a move cut short) keeps the later slot (slots are only
    // ever appended, so a moved document has the larger physical id); a pair
    // that leads to no live slot goes, and a slot left behind is freed.
    // Returns the number of pairs removed.
    int64_t RepairLookup();
    // Records the partition's rewrites in place in `area` (redo.h).
    void UseRedo(RedoArea area) { col.Redo = area; }
    // Finishes a rewrite in place that a stopped process left recorded;
    // returns the physical id rewritten, if any.
    Result<std::optional<int64_t>> FinishRewrite() { return col.FinishRewrite(); }
    Status Sync();
    Status Release();
    Status Close();

    // Guards the files and the set of ids being updated.
    mutable std::shared_mutex Lock;

private:
    Collection col;
    std::unique_ptr<HashTable> lookup;
    std::unordered_set<int64_t> updating;
};

// A document's update lock (Partition::LockUpdate) for the guard's lifetime,
// which keeps other writers off the document while its index entries change.
// Made while `lock`, the partition's lock taken exclusively, is held; when
// destroyed, it gives the update lock back under `lock`, taking it again if
// its holder let go of it meanwhile. An update lock that was not taken
// (status() fails: another writer has it) is not given back.
class UpdateGuard {
public:
    UpdateGuard(Partition& p, int64_t id, std::unique_lock<std::shared_mutex>& lock)
        : p_(p), id_(id), lock_(lock), status_(p.LockUpdate(id)) {}
    ~UpdateGuard() {
        if (!status_) {
            return;
        }
        if (!lock_.owns_lock()) {
            lock_.lock();
        }
        p_.UnlockUpdate(id_);
    }
    UpdateGuard(const UpdateGuard&) = delete;
    UpdateGuard& operator=(const UpdateGuard&) = delete;

    // Whether the update lock was taken.
    const Status& status() const { return status_; }

private:
    Partition& p_;
    const int64_t id_;
    std::unique_lock<std::shared_mutex>& lock_;
    const Status status_;
};

// Opens (creating if absent) the partition's data file and lookup table.
Result<std::unique_ptr<Partition>> OpenPartition(std::string colPath, std::string lookupPath,
                                                 Env& env = Env::Default());

}  // namespace kelvox::engine::data
