// Single-document operations of a collection (ColImpl::Insert,
// InsertEncoded, InsertRecovery, read, Update, Delete, in doc.cpp) with the
// stored form of a document (EncodeDocument, engine.h), and the generator of
// document ids.
//
// Document ids: non-negative random 63-bit integers from one process-wide
// generator, seeded when a database is opened.
//
// Thread-safety: all functions here are safe to call from any thread. The
// operations in doc.cpp lock in the order schema lock (shared) -> partition
// lock -> (released) -> one index file lock at a time -> partition lock; the
// partition's update lock (data::UpdateGuard) keeps other writers away from a
// document while its index entries change.
#pragma once

#include <cstdint>

namespace kelvox::engine {

// Seeds the id generator (done by OpenDB with the time in nanoseconds).
void SeedDocIds(std::uint64_t seed);
// Next random document id, uniform over 0 .. 2^63 - 1.
std::int64_t NextDocId();

}  // namespace kelvox::engine
