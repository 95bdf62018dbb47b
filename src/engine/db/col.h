// Collections of a database: N partitions plus hash indexes on document paths,
// and the two functions that define index entries (GetIn, StrHash).
//
// A collection lives in the directory <db>/<name>:
//   dat_<i>, id_<i>   data file and id lookup table of partition i (0..N-1)
//   <index name>/<i>  hash index file i of an index; the index name is the
//                     path's segments joined with "!". File i holds the
//                     entries (key StrHash(value), value document id) whose
//                     key mod N is i.
//   in_flight         the changes under way (data/in_flight.h). A collection
//                     opened after a process stopped with writes under way
//                     is repaired before use: each partition's lookup keeps
//                     one live slot per id, and every index is filled again
//                     from the documents (a write updates its document and
//                     its index entries one after the other).
//
// Used by DB (open, sync, close, maintenance), by the record store and by
// the query evaluator. Thread-safety: every public operation takes the
// database's schema lock (shared for document operations, scans, counts and
// queries; exclusive for Index/Unindex), then at most one partition lock, then
// at most one index file lock; the lower-case variants document which locks
// their caller must already hold. Scan callbacks run under the schema lock
// and a partition lock held shared and must not call into the same database.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/data/hashtable.h"
#include "engine/data/in_flight.h"
#include "engine/data/partition.h"
#include "json/value.h"

namespace kelvox::engine {

class DB;

using data::HashTable;
using data::Partition;
using data::Status;
template <typename T>
using Result = data::Result<T>;

// A path into documents: a list of object keys.
using Path = std::vector<std::string>;
// Document ids selected by a query.
using IdSet = std::unordered_set<std::int64_t>;
// Scan callback: (document id, stored bytes: JSON text and padding spaces);
// returns whether to go on.
using DocVisitor = std::function<bool(std::int64_t id, std::string_view bytes)>;

// Text form of a value, used for index keys and comparisons: strings as they
// are, true/false, null as "<nil>", numbers in shortest round-trip form
// (1e+06), arrays as "[a b]", objects as "map[k:v k:v]".
void AppendTextForm(std::string& out, const json::Value& value);
std::string TextForm(const json::Value& value);
// A path written as its segments in brackets ("[a b]") and as an index name
// ("a!b").
std::string PathText(std::span<const std::string> path);
std::string IndexName(std::span<const std::string> path);

// Index key of a text: h = h * 65599 + c over its Unicode characters (invalid
// UTF-8 bytes count as U+FFFD), wrapping, made non-negative. "abc" gives
// 417419622498.
std::int64_t StrHashText(std::string_view text);
// Index key of a value's text form.
std::int64_t StrHash(const json::Value& value);
// Index key of an integer's plain decimal text (integer range queries).
std::int64_t StrHashInt(std::int64_t value);

// The values at a path: members are followed through objects, arrays on the
// way fan out over their (object) elements, an array at the end gives its
// elements, a missing member gives one null. Empty when the document is not an
// object. The pointers point into doc.
std::vector<const json::Value*> GetIn(const json::Value& doc, std::span<const std::string> path);

// Number of passes a scan splits each partition (or index file) into, so
// that one pass holds about 4,000 documents: approxDocs / N / 4000, at least 1.
std::int64_t ScanPassCount(std::int64_t approxDocs, std::int64_t numParts);

class Col {
public:
    ~Col();
    Col(const Col&) = delete;
    Col& operator=(const Col&) = delete;

    // Opens (creating what is missing) the collection directory <db>/<name>.
    static std::expected<std::unique_ptr<Col>, std::string> OpenCol(DB& db, std::string name);

    const std::string& name() const { return name_; }
    DB& db() const { return db_; }

    // True when the last process that had the collection open stopped in
    // the middle of a change to it: a write (the collection was repaired at
    // open) or a work marked by BeginWork.
    bool Interrupted() const { return interrupted_; }
    // Marks a change of several documents (of this collection or others) as
    // under way until the mark is destroyed, so that the next open reports
    // Interrupted() if the process stops before. Marks may nest and overlap.
    data::InFlightMark BeginWork() { return {inFlight_, data::InFlight::kWorks}; }

    // Document operations.
    std::expected<std::int64_t, std::string> Insert(const json::Value& doc);
    // Insert of a document whose stored text the caller has written: `text`
    // is what reading it back gives (a JSON object in the stored form, see
    // doc.h), `doc` is looked at only for the index entries, which must be
    // those of that text.
    std::expected<std::int64_t, std::string> InsertEncoded(std::string_view text,
                                                           const json::Value& doc);
    // InsertEncoded under an id the caller chose (a collection that numbers
    // its documents in order); the caller keeps ids unique.
    std::expected<std::int64_t, std::string> InsertEncodedAs(std::int64_t id,
                                                             std::string_view text,
                                                             const json::Value& doc);
    // Stores doc under id without partition locks; the caller excludes every
    // other operation on the collection.
    Status InsertRecovery(std::int64_t id, const json::Value& doc);
    std::expected<json::Value, std::string> Read(std::int64_t id) { return read(id, true); }
    std::expected<json::Value, std::string> read(std::int64_t id, bool placeSchemaLock);
    Status Update(std::int64_t id, const json::Value& doc);
    Status Delete(std::int64_t id);

    // Scans.
    void ForEachDoc(const DocVisitor& visit) { forEachDoc(visit, true); }
    void forEachDoc(const DocVisitor& visit, bool placeSchemaLock);
    // Visits range `page` of `total` ranges of every partition's id table.
    void ForEachDocInPage(std::int64_t page, std::int64_t total, const DocVisitor& visit);
    std::int64_t ApproxDocCount() { return approxDocCount(true); }
    std::int64_t approxDocCount(bool placeSchemaLock);

    // Indexes. An index whose entries cannot all be stored (no space) is
    // removed again and Index fails.
    Status Index(const Path& path);
    Status Unindex(const Path& path);
    std::vector<Path> AllIndexes();
    // The same, for a caller that holds the schema lock.
    std::vector<Path> allIndexes() const;

    // Used by the query evaluator while it holds the schema lock shared.
    bool hasIndex(const std::string& indexName) const { return indexPaths_.contains(indexName); }
    // Index file that holds `key`, or nullptr for an unknown index.
    HashTable* indexFile(const std::string& indexName, std::int64_t key);
    HashTable* indexFileAt(const std::string& indexName, std::int64_t fileNum);
    std::vector<std::int64_t> hashScan(const std::string& indexName, std::int64_t key,
                                       std::int64_t limit);
    std::int64_t numParts() const { return numParts_; }
    // True once the collection was closed (dropped, renamed, scrubbed or its
    // database closed); operations then fail with closedError().
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    std::string closedError() const;

    // Used by DB with the schema lock held exclusively.
    Status sync();
    // Drops every file's pages from the process's resident memory.
    Status release();
    Status close();
    // Empties every partition and index file.
    Status clear();
    // Removes the collection's own files and directories (RemoveFiles of
    // DB); adds what could not be removed to errors.
    void removeFiles(std::vector<std::string>& errors) const;

private:
    Col(DB& db, std::string name);
    Status load();
    Status openIndexFiles(const std::string& indexName, const Path& path);
    Status dropIndex(const std::string& indexName);
    std::string dir() const;
    Partition& partitionOf(std::int64_t id);
    // An index entry of a document: (index name, key).
    using Entry = std::pair<const std::string*, std::int64_t>;
    Status indexDoc(std::int64_t id, const json::Value& doc);
    Status unindexDoc(std::int64_t id, const json::Value& doc);
    Status reindexDoc(std::int64_t id, const json::Value* oldDoc, const json::Value* newDoc);
    Status changeEntry(std::int64_t id, const Entry& entry, bool put);
    void restore(Partition& p, std::int64_t id, std::string_view oldBytes);
    Status checkOpen() const;
    data::InFlightMark markWrite() { return {inFlight_, data::InFlight::kWrites}; }
    Status repairAfterStop();
    // Puts the entries of every document into the given (empty) indexes.
    Status fillIndexes(const std::vector<std::pair<std::string, Path>>& indexes);

    DB& db_;
    std::string name_;
    std::int64_t numParts_;
    std::vector<std::unique_ptr<Partition>> parts_;
    // hts_[i]: index file i of every index, by index name.
    std::vector<std::unordered_map<std::string, std::unique_ptr<HashTable>>> hts_;
    // Declared indexes: index name -> path.
    std::unordered_map<std::string, Path> indexPaths_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<data::InFlight> inFlight_;
    bool interrupted_ = false;
};

}  // namespace kelvox::engine
