// Query evaluation: a query is a JSON value answered from a collection's
// indexes into a set of document ids.
//
//   [q1, q2, ...]                       union, evaluated in order
//   "all"                               every document id
//   "123"                               that id (not checked for existence)
//   {"eq": v, "in": path, "limit": n}   documents whose value at path has v's
//                                       text form (candidates re-read)
//   {"has": path, "limit": n}           documents with a non-null value there
//   {"n": [q...]}                       intersection of the sub-queries
//   {"c": [q...]}                       symmetric difference with each one
//   {"int-from": a, "int-to": b, "in": path, "limit": n}
//                                       documents whose value at path is the
//                                       decimal text of an integer in a..b
//   number, boolean, null               nothing
// Paths are arrays whose elements become segments by their text form; a path
// must be indexed. Wrong shapes fail with a message naming the value.
//
// Used by the record store. Thread-safety: holds the database's schema lock
// shared for the whole evaluation and index files' locks shared one at a time,
// so queries run in parallel with each other and with document writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/db/col.h"
#include "json/value.h"

namespace kelvox::engine {

// Documents that equality lookups read to check a match, kept by id so that
// the caller need not read and parse them again; at most `capacity` of them,
// so that a query matching many documents does not hold them all. A kept
// document is as it was when the query read it.
struct CheckedDocs {
    std::size_t capacity = 64;
    std::unordered_map<std::int64_t, json::Value> docs;

    // Moves the document with that id out, when it was kept.
    std::optional<json::Value> take(std::int64_t id);
};

// Adds (or, for "n" and "c", recombines) the ids selected by query into
// result; documents that lookups matched go to `checked` when given. On
// failure the ids added so far stay.
Status EvalQuery(const json::Value& query, Col& col, IdSet& result, CheckedDocs* checked = nullptr);
Status evalQuery(const json::Value& query, Col& col, IdSet& result, bool placeSchemaLock,
                 CheckedDocs* checked = nullptr);
// EvalQuery of {"eq": value, "in": [field], "limit": limit} without making
// the query: the equality lookup on one top-level field, the store's most
// frequent query.
Status EvalLookup(std::string_view field, const json::Value& value, std::int64_t limit, Col& col,
                  IdSet& result, CheckedDocs* checked = nullptr);

}  // namespace kelvox::engine
