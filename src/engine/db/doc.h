// Single-document operations of a collection (Col::Insert, InsertEncoded,
// InsertRecovery, read, Update, Delete, in doc.cpp) and the helpers they
// share: the stored form of a document and the generator of document ids.
//
// Stored form: compact JSON text with members of every object in ascending
// byte order of their names and numbers in shortest round-trip form (1e+06).
// Document ids: non-negative random 63-bit integers from one process-wide
// generator, seeded when a database is opened.
//
// Thread-safety: all functions here are safe to call from any thread. The
// operations in doc.cpp lock in the order schema lock (shared) -> partition
// lock -> (released) -> one index file lock at a time -> partition lock; the
// partition's `updating` set keeps other writers away from a document while
// its index entries change.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "json/value.h"

namespace kelvox::engine {

// The stored text of a document; fails on a number that has no JSON form.
std::expected<std::string, std::string> EncodeDocument(const json::Value& doc);

// Seeds the id generator (done by OpenDB with the time in nanoseconds).
void SeedDocIds(std::uint64_t seed);
// Next random document id, uniform over 0 .. 2^63 - 1.
std::int64_t NextDocId();

}  // namespace kelvox::engine
