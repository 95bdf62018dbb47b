// What the stores share: the engine database seen as typed collections of
// records, the account lock with its change marks, and the clock that dates
// changes. Reads and writes convert between documents and records
// (records.h); selections build queries in the engine's query language.
//
// Owned by the Database and used by its stores (users, licenses, assets,
// event log, service records); included only by the store's own units.
// Thread-safe: single document operations are atomic in the engine, and
// sequences that read and write back hold the account lock.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "engine/engine.h"
#include "simulator/common/messages.h"
#include "simulator/common/random.h"
#include "simulator/store/collections.h"
#include "simulator/store/listing_memo.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// Reports an error with dpanic and hands it on.
inline std::unexpected<std::string> Panic(std::string error) {
    dpanic(error);
    return std::unexpected(std::move(error));
}

// Query builders of the engine's query language.
namespace query {
json::Value Eq(const std::string& path, json::Value value);
json::Value Has(const std::string& path);
json::Value Intersect(json::Array queries);
json::Value Complement(json::Array queries);
json::Value IntRange(const std::string& path, std::int64_t from, std::int64_t to);
}  // namespace query

// Documents matching every condition added. With no condition it selects
// every document; with one plain equality, it is answered by that index
// alone (the lookup that also serves single-record reads).
class Selection {
public:
    Selection& Equal(const std::string& path, json::Value value);
    Selection& Where(json::Value query);

    bool Empty() const { return conditions_.empty(); }
    // The path and value of the one plain equality that is the whole
    // selection; null otherwise.
    const std::pair<std::string, json::Value>* Lookup() const;
    // The query: "all", the one condition, or their intersection.
    json::Value Query() const;
    // The conditions, to be combined with others.
    const json::Array& Conditions() const { return conditions_; }

private:
    json::Array conditions_;
    std::optional<std::pair<std::string, json::Value>> plain_;  // the first, when Equal
};

class Documents;

// A change of the account under way: the account lock held and the change
// marked in the store, so that a process killed in the middle of it leaves a
// mark the next open repairs after. Made by AccountLock; holds may nest on
// one thread (the lock is recursive). When the outermost hold ends after a
// write of the change failed, the account is repaired before the lock is let
// go; if that repair fails too, the change stays marked so that the next
// open repairs it. unlock() (or destruction) ends the hold.
class AccountChange {
public:
    explicit AccountChange(Documents& docs);
    ~AccountChange() { unlock(); }
    AccountChange(const AccountChange&) = delete;
    AccountChange& operator=(const AccountChange&) = delete;

    void unlock();
    // Leaves the change marked for the next open when the hold ends (a repair
    // that could not be made).
    void KeepMarked() { keep_ = true; }

private:
    Documents* docs_;  // null once let go
    engine::WorkMark mark_;
    bool keep_ = false;
};

class Documents {
public:
    explicit Documents(std::unique_ptr<engine::DB> db);
    ~Documents();
    Documents(const Documents&) = delete;
    Documents& operator=(const Documents&) = delete;

    engine::DB& Engine() { return *db_; }
    std::shared_ptr<engine::Col> Use(Collection collection) const;

    // Serialises account mutations and marks them under way.
    AccountChange AccountLock() { return AccountChange(*this); }
    // What puts the account back in step after a failed write (the
    // Database's repair).
    void SetRepair(std::function<Result<>()> repair) { repair_ = std::move(repair); }
    // Called, with the account lock held, by a write of an account change
    // that failed: the change may be half stored.
    void FailedUnderLock() { failed_ = true; }
    // After the collections exist: account changes are marked from now on.
    void MarkChangesIn(Collection collection) { account_marks_ = Use(collection); }
    void SetClock(const Clock* clock) { clock_ = clock ? clock : &system_clock_; }
    void SetRandom(Random* random) { random_ = random ? random : &own_random_; }
    // The generator of the records' unique ids drawn again.
    Random& GetRandom() const { return *random_; }
    // Seconds of the store's clock: the change time of journal copies.
    std::int64_t Now() const { return clock_->NowSeconds(); }

    Result<engine::IdSet> Eval(Collection collection, const json::Value& query,
                               engine::CheckedDocs* checked = nullptr);
    // Equality lookup on one index path; limit 0 or less means none. The
    // documents it matched go to `checked` when given, for Read.
    Result<engine::IdSet> queryDB(Collection collection, const std::string& path,
                                  const json::Value& value, std::int64_t limit,
                                  engine::CheckedDocs* checked = nullptr);
    Result<engine::IdSet> Find(Collection collection, const Selection& selection,
                               engine::CheckedDocs* checked = nullptr);
    // Deletes every document; the number of deletions tried.
    std::int64_t DeleteAll(Collection collection);

    // The number of writes of the collection so far: every write through
    // the Documents, and every repair after a failed change, counts one
    // after it is made.
    std::uint64_t Writes(Collection collection) const {
        return writes_[static_cast<std::size_t>(collection)].load();
    }
    // The listing of `collection` remembered under `key`, while the
    // collection has not been written since it was gathered; otherwise
    // `gather` (the listing's document numbers in listing order), which is
    // then remembered.
    Result<ListingOrder> Remembered(
        Collection collection, const std::string& key,
        const std::function<Result<std::vector<std::int64_t>>()>& gather);
    ListingMemo& Listings() { return listings_; }

    // The records of the documents, taken from `checked` when the query
    // that found them kept them, else read; one that cannot be read or
    // converted is reported (dpanic) and left out.
    template <typename T, typename Ids>
    Result<std::vector<T>> Read(Collection collection, const Ids& ids,
                                engine::CheckedDocs* checked = nullptr);
    template <typename T>
    Result<std::vector<T>> Select(Collection collection, const Selection& selection);
    // The last record the index lookup finds (`limit` as for queryDB), if any.
    template <typename T>
    Result<std::optional<T>> One(Collection collection, const std::string& path,
                                 const json::Value& value, std::int64_t limit = 1);
    template <typename T>
    Result<std::int64_t> Insert(Collection collection, const T& record);
    template <typename T>
    Result<> Update(Collection collection, std::int64_t id, const T& record);

private:
    friend class AccountChange;

    // A record on its way into the store: its collection and its document.
    struct Write {
        std::shared_ptr<engine::Col> col;
        json::Value doc;
    };
    template <typename T>
    Result<Write> Writing(Collection collection, const T& record);
    void wrote(Collection collection) { ++writes_[static_cast<std::size_t>(collection)]; }

    // Marks kept for the next open (a change that could not be repaired);
    // destroyed after the database closes, so the marks stay in the files.
    std::vector<engine::WorkMark> kept_marks_;
    std::unique_ptr<engine::DB> db_;
    std::recursive_mutex account_mu_;
    // With account_mu_: the holds of the lock, and whether a write of the
    // change under way failed.
    int depth_ = 0;
    bool failed_ = false;
    std::function<Result<>()> repair_;
    // The collection whose file marks account changes under way.
    std::shared_ptr<engine::Col> account_marks_;
    Clock system_clock_;
    const Clock* clock_ = &system_clock_;
    Random own_random_;
    Random* random_ = &own_random_;
    std::array<std::atomic<std::uint64_t>, std::size(kAllCollections)> writes_{};
    ListingMemo listings_;
};

// ---- Templates -----------------------------------------------------------------

template <typename T, typename Ids>
Result<std::vector<T>> Documents::Read(Collection collection, const Ids& ids,
                                       engine::CheckedDocs* checked) {
    std::vector<T> out;
    if (ids.empty()) return out;
    auto col = Use(collection);
    auto name = CollectionName(collection);
    if (!col) return Panic(fmt::format("Collection {} does not exist", name));
    out.reserve(ids.size());
    // A document that cannot be read or converted is reported and left out:
    // one damaged or vanished document does not fail the whole list.
    for (auto id : ids) {
        std::optional<json::Value> kept = checked ? checked->take(id) : std::nullopt;
        auto doc = kept ? std::expected<json::Value, std::string>(std::move(*kept)) : col->Read(id);
        if (!doc) {
            dpanic(fmt::format("Skipping document {} of {}: {}", id, name, doc.error()));
            continue;
        }
        T record;
        if (auto ok = ConvertMapToType(std::move(*doc), record); !ok) {
            dpanic(fmt::format("Skipping document {} of {}: {}", id, name, ok.error()));
            continue;
        }
        record.id = id;
        out.push_back(std::move(record));
    }
    return out;
}

template <typename T>
Result<std::vector<T>> Documents::Select(Collection collection, const Selection& selection) {
    engine::CheckedDocs checked;
    auto ids = Find(collection, selection, &checked);
    if (!ids) return std::unexpected(ids.error());
    return Read<T>(collection, *ids, &checked);
}

template <typename T>
Result<std::optional<T>> Documents::One(Collection collection, const std::string& path,
                                        const json::Value& value, std::int64_t limit) {
    engine::CheckedDocs checked;
    auto ids = queryDB(collection, path, value, limit, &checked);
    if (!ids) return std::unexpected(ids.error());
    auto records = Read<T>(collection, *ids, &checked);
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::optional<T>();
    return std::optional<T>(std::move(records->back()));
}

template <typename T>
Result<Documents::Write> Documents::Writing(Collection collection, const T& record) {
    auto doc = ConvertTypeToMap(record);
    if (!doc) return std::unexpected(doc.error());
    auto col = Use(collection);
    if (!col)
        return std::unexpected(
            fmt::format("Collection {} does not exist", CollectionName(collection)));
    return Write{std::move(col), std::move(*doc)};
}

template <typename T>
Result<std::int64_t> Documents::Insert(Collection collection, const T& record) {
    auto write = Writing(collection, record);
    if (!write) return std::unexpected(write.error());
    auto id = write->col->Insert(write->doc);
    wrote(collection);
    return id;
}

template <typename T>
Result<> Documents::Update(Collection collection, std::int64_t id, const T& record) {
    auto write = Writing(collection, record);
    if (!write) return std::unexpected(write.error());
    auto updated = write->col->Update(id, write->doc);
    wrote(collection);
    return updated;
}

}  // namespace kelvox::sim
