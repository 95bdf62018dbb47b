// A collection of records kept with a change journal (users, licenses):
// every write stores the record's journal copy first, dated with the
// store's clock, then the record itself, which carries the number of its
// copy (Mod_id). Listings of changes since a time read the journal.
//
// Used by the user and license stores; included only by the store's units.
// Thread-safe: each write sequence holds the account lock.
#pragma once

#include <cstdint>
#include <vector>

#include "simulator/store/documents.h"

namespace kelvox::sim {

// The member of a record that must be unique in its collection, with the
// index path it is stored under.
template <typename T>
struct UniqueKey {
    const char* path;
    std::int64_t T::*member;
};

template <typename T>
class Journaled {
public:
    Journaled(Documents& docs, Collection records, Collection journal, UniqueKey<T> key)
        : docs_(docs), records_(records), journal_(journal), key_(key) {}

    // Stores new records, drawing the unique key again while it is taken
    // (a few draws); the records get their Mod_id and id. Records stored
    // before a failure stay.
    Result<> Insert(std::vector<T>& records) {
        auto lock = docs_.AccountLock();
        for (auto& record : records) {
            if (auto ok = makeUnique(record); !ok) return ok;
            record.Mod_timestamp = docs_.Now();
            auto journal_id = docs_.Insert(journal_, record);
            if (!journal_id) return failed(Panic(journal_id.error()));
            record.Mod_id = *journal_id;
            record.Mod_timestamp = 0;
            auto id = docs_.Insert(records_, record);
            if (!id) return failed(std::unexpected(id.error()));
            record.id = *id;
        }
        return {};
    }

    // Writes records read from the store back, with their journal copies.
    Result<> Update(std::vector<T>& records) {
        auto lock = docs_.AccountLock();
        for (auto& record : records) {
            record.Mod_timestamp = docs_.Now();
            if (auto ok = docs_.Update(journal_, record.Mod_id, record); !ok)
                return failed(Panic(ok.error()));
            record.Mod_timestamp = 0;
            if (auto ok = docs_.Update(records_, record.id, record); !ok) return failed(ok);
        }
        return {};
    }

    // The journal copies the query selects (a range of change times, with
    // whatever else the caller's listing asks).
    Result<std::vector<T>> Changes(json::Value query) {
        return docs_.Select<T>(journal_, Selection().Where(std::move(query)));
    }

private:
    static constexpr int kUniqueIdDraws = 5;

    // A write failed with the account lock held: the change may be half
    // stored, and is repaired when its outermost hold ends.
    Result<> failed(Result<> error) {
        docs_.FailedUnderLock();
        return error;
    }

    Result<> makeUnique(T& record) {
        for (int draw = 0; draw < kUniqueIdDraws; ++draw) {
            auto taken = docs_.queryDB(records_, key_.path, json::Value(record.*key_.member), 1);
            if (!taken) return Panic(taken.error());
            if (taken->empty()) return {};
            record.*key_.member = docs_.GetRandom().RandomNumber();
        }
        return {};
    }

    Documents& docs_;
    Collection records_;
    Collection journal_;
    UniqueKey<T> key_;
};

// The document numbers of records read for a listing, put in listing order
// by `sort`; the read's error as it came.
template <typename Record>
Result<std::vector<std::int64_t>> InListingOrder(Result<std::vector<Record>> records,
                                                 void (*sort)(std::vector<Record>&)) {
    if (!records) return std::unexpected(records.error());
    sort(*records);
    std::vector<std::int64_t> ids;
    ids.reserve(records->size());
    for (const auto& record : *records) ids.push_back(record.id);
    return ids;
}

}  // namespace kelvox::sim
