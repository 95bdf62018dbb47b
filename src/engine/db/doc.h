// Single-document operations of a collection (ColImpl::Insert,
// InsertEncoded, InsertRecovery, read, Update, Delete, in doc.cpp) with the
// stored form of a document (EncodeDocument, engine.h), and the generator of
// document ids.
//
// Document ids: non-negative random 63-bit integers, from a generator per
// collection (DocIds) seeded when the collection is opened.
//
// Thread-safety: all functions here are safe to call from any thread. The
// operations in doc.cpp lock in the order schema lock (shared) -> partition
// lock -> (released) -> one index file lock at a time -> partition lock; the
// partition's update lock (data::UpdateGuard) keeps other writers away from a
// document while its index entries change.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kelvox::engine {

// The document ids of one collection: uniform over 0 .. 2^63 - 1, none
// repeated before 2^63 draws; the same seed gives the same ids in the same
// order. Next is lock-free and may be called from any thread.
class DocIds {
public:
    // Seeded from the database's seed and the collection's name.
    DocIds(std::uint64_t seed, std::string_view name);
    explicit DocIds(std::uint64_t seed) : state_(seed) {}
    std::int64_t Next();

private:
    std::atomic<std::uint64_t> state_;
};

}  // namespace kelvox::engine
