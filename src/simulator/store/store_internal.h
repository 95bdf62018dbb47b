// Pieces shared by the store's own units (database.cpp, users.cpp,
// licenses.cpp, service_records.cpp): query builders in the engine's query
// language, the error report that hands an error on, and the generic
// record reads and writes of the Database class.
//
// Included only by the store's .cpp files. Stateless; thread-safe.
#pragma once

#include <fmt/format.h>

#include "engine/engine.h"
#include "simulator/common/utilities.h"
#include "simulator/store/database.h"

namespace kelvox::sim::store_detail {

// Upper bound on the rounds in which AddUser tests a userId and draws another, so a run of taken
// numbers cannot keep it looping.
inline constexpr int kUniqueIdDraws = 5;
// 5 * 1024 * 1024 bytes. insertLogEntry compares the compact text with it: a text of exactly this
// size is stored, one byte more is skipped and still counts as success.
inline constexpr std::int64_t kMaxLogDocumentBytes = 5242880;

// Collections emptied by Wipe, in this order.
inline const std::vector<std::string> kWipeOrder = {"stoken",       "event_log", "client_config",
                                             "users",        "user_changes", "licenses",
                                             "license_changes", "assets"};

// Eq("userId", 7) gives {"in": ["userId"], "eq": 7}. The path goes in as a one-element array, as
// in the other builders here.
inline json::Value Eq(const std::string& path, json::Value value) {
    json::Object q;
    q.set("in", json::Array{json::Value(path)});
    q.set("eq", std::move(value));
    return q;
}

inline json::Value Has(const std::string& path) {
    json::Object q;
    q.set("has", json::Array{json::Value(path)});
    return q;
}

// For conditions that must hold together, as when one user has to match both a client id and a
// status.
inline json::Value Intersect(json::Array queries) {
    json::Object q;
    q.set("n", std::move(queries));
    return q;
}

inline json::Value Complement(json::Array queries) {
    json::Object q;
    q.set("c", std::move(queries));
    return q;
}

// Both bounds are written into the query, so a caller without a limit on one side has to pass an
// extreme value for it.
inline json::Value IntRange(const std::string& path, std::int64_t from, std::int64_t to) {
    json::Object q;
    q.set("in", json::Array{json::Value(path)});
    q.set("int-from", json::Value(from));
    q.set("int-to", json::Value(to));
    return q;
}

// Reports an error with dpanic and hands it on.
inline std::unexpected<std::string> Panic(std::string error) {
    // The report comes before the move, which leaves the string without its text.
    dpanic(error);
    return std::unexpected(std::move(error));
}

}  // namespace kelvox::sim::store_detail

namespace kelvox::sim {

// The records come back in the order of ids, but there may be fewer of them than ids, so a caller
// must not pair the two lists by position. With no ids the collection is not even looked up, and a
// missing one goes unnoticed.
template <typename T, typename Ids>
Result<std::vector<T>> Database::readRecords(const std::string& col_name, const Ids& ids,
                                             engine::CheckedDocs* checked) {
    std::vector<T> out;
    if (ids.empty()) return out;
    auto col = db_->Use(col_name);
    if (!col) return store_detail::Panic(fmt::format("Collection {} does not exist", col_name));
    out.reserve(ids.size());
    // A document that cannot be read or converted is reported and left out:
    // one damaged or vanished document does not fail the whole list.
    for (auto id : ids) {
        // A document the query evaluation already left in checked is taken from there, which
        // spares a second read; any other is read from the collection.
        std::optional<json::Value> kept = checked ? checked->take(id) : std::nullopt;
        auto doc = kept ? std::expected<json::Value, std::string>(std::move(*kept)) : col->Read(id);
        if (!doc) {
            dpanic(fmt::format("Skipping document {} of {}: {}", id, col_name, doc.error()));
            continue;
        }
        T record;
        if (auto ok = ConvertMapToType(std::move(*doc), record); !ok) {
            dpanic(fmt::format("Skipping document {} of {}: {}", id, col_name, ok.error()));
            continue;
        }
        // The id is set from the collection's key after the conversion, whatever the document
        // holds, because updateDocument needs that key to find the document again.
        record.id = id;
        out.push_back(std::move(record));
    }
    return out;
}

template <typename T>
Result<std::vector<T>> Database::recordsForQuery(const std::string& col_name,
                                                 const json::Value& query) {
    auto col = db_->Use(col_name);
    if (!col) return store_detail::Panic(fmt::format("Collection {} does not exist", col_name));
    // Lives through both calls: Eval can leave documents in it and readRecords takes them out.
    engine::CheckedDocs checked;
    auto ids = Eval(*col, query, &checked);
    if (!ids) return store_detail::Panic(ids.error());
    return readRecords<T>(col_name, *ids, &checked);
}

// Callers pass limit 1 for a single match and 0 when they want all of them. An error of queryDB is
// handed on without a report here.
template <typename T>
Result<std::vector<T>> Database::recordsWith(const std::string& col_name, const std::string& path,
                                             const json::Value& value, std::int64_t limit) {
    engine::CheckedDocs checked;
    auto ids = queryDB(col_name, path, value, limit, &checked);
    if (!ids) return std::unexpected(ids.error());
    return readRecords<T>(col_name, *ids, &checked);
}

// Keeps three outcomes apart: an error, success with an empty optional when nothing matched, and
// success with a record. A caller has to test the result first and the optional second.
template <typename T>
Result<std::optional<T>> Database::lastRecord(Result<std::vector<T>> records) {
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::optional<T>();
    return std::optional<T>(std::move(records->back()));
}

// Returns the id of the new document but cannot set it in the const record; the caller must keep
// it, or later updates have no target. Errors are not reported with Panic, which is left to the
// caller.
template <typename T>
Result<std::int64_t> Database::insertDocument(const std::string& col_name, const T& record) {
    auto doc = ConvertTypeToMap(record);
    if (!doc) return std::unexpected(doc.error());
    auto col = db_->Use(col_name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", col_name));
    return col->Insert(*doc);
}

// Writes the whole record, not just the changed members, so the caller must pass a complete one.
template <typename T>
Result<> Database::updateDocument(const std::string& col_name, std::int64_t id,
                                  const T& record) {
    auto doc = ConvertTypeToMap(record);
    if (!doc) return std::unexpected(doc.error());
    auto col = db_->Use(col_name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", col_name));
    return col->Update(id, *doc);
}

}  // namespace kelvox::sim
