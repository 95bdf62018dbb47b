// Collections of a database: N partitions plus hash indexes on document paths,
// and the two functions that define index entries (GetIn, StrHash).
//
// A collection lives in the directory <db>/<name>:
//   dat_<i>, id_<i>   data file and id lookup table of partition i (0..N-1)
//   <index name>/<i>  hash index file i of an index; the index name is the
//                     path's segments joined with "!". File i holds the
//                     entries (key StrHash(value), value document id) whose
//                     key mod N is i.
//   redo              the rewrites in place under way, one record area per
//                     partition (data/redo.h); a rewrite that a stopped
//                     process left recorded is finished at open, first, and
//                     counts as a write under way (the repair below).
//   in_flight         the changes under way (data/in_flight.h). A collection
//                     opened after a process stopped with writes under way
//                     is repaired before use: each partition's lookup keeps
//                     one live slot per id, and every index is filled again
//                     from the documents (a write updates its document and
//                     its index entries one after the other).
//
// ColImpl is the engine's own side of Col (engine.h): what the database,
// the document operations and the query evaluator need of a collection. Used
// by DBImpl (open, sync, close, maintenance), by doc.cpp and query.cpp.
// Thread-safety: every public operation of Col takes the database's schema
// lock (shared for document operations, scans, counts and queries;
// exclusive for Index/Unindex), then at most one partition lock, then at most
// one index file lock; the lower-case members document which locks their
// caller must already hold. Scan callbacks run under the schema lock and a
// partition lock held shared and must not call into the same database.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/data/hashtable.h"
#include "engine/data/in_flight.h"
#include "engine/data/partition.h"
#include "engine/data/redo.h"
#include "engine/db/doc.h"
#include "engine/engine.h"
#include "json/value.h"

namespace kelvox::engine {

class DBImpl;

using data::HashTable;
using data::Partition;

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

class ColImpl final : public Col {
public:
    ~ColImpl() override;
    ColImpl(const ColImpl&) = delete;
    ColImpl& operator=(const ColImpl&) = delete;

    // Opens (creating what is missing) the collection directory <db>/<name>.
    static Result<std::shared_ptr<ColImpl>> OpenCol(DBImpl& db, std::string name);

    const std::string& name() const override { return name_; }
    DBImpl& db() const { return db_; }
    bool Interrupted() const override { return interrupted_; }
    WorkMark BeginWork() override { return WorkMark(inFlight_); }
    void Repaired() override;

    Result<std::int64_t> Insert(const json::Value& doc) override;
    Result<std::int64_t> InsertEncoded(std::string_view text, const json::Value& doc) override;
    Result<std::int64_t> InsertEncodedAs(std::int64_t id, std::string_view text,
                                         const json::Value& doc) override;
    Result<json::Value> Read(std::int64_t id) override { return read(id, true); }
    Status Update(std::int64_t id, const json::Value& doc) override;
    Status Delete(std::int64_t id) override;
    void ForEachDoc(const DocVisitor& visit) override { forEachDoc(visit, true); }
    void ForEachDocInPage(std::int64_t page, std::int64_t total, const DocVisitor& visit) override;
    std::int64_t ApproxDocCount() override { return approxDocCount(true); }
    Status Index(const Path& path) override;
    Status Unindex(const Path& path) override;
    std::vector<Path> AllIndexes() override;

    // The same operations for a caller that holds the schema lock (shared
    // at least) when placeSchemaLock is false.
    Result<json::Value> read(std::int64_t id, bool placeSchemaLock);
    void forEachDoc(const DocVisitor& visit, bool placeSchemaLock);
    std::int64_t approxDocCount(bool placeSchemaLock);
    std::vector<Path> allIndexes() const;
    // Stores doc under id without partition locks; the caller excludes every
    // other operation on the collection.
    Status InsertRecovery(std::int64_t id, const json::Value& doc);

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

    // Used by DBImpl with the schema lock held exclusively.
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
    ColImpl(DBImpl& db, std::string name);
    Status load();
    Status openIndexFiles(const std::string& indexName, const Path& path);
    Status dropIndex(const std::string& indexName);
    std::string dir() const;
    Env& env() const;
    Partition& partitionOf(std::int64_t id);
    // An index entry of a document: (index name, key).
    using Entry = std::pair<const std::string*, std::int64_t>;
    Status indexDoc(std::int64_t id, const json::Value& doc);
    Status unindexDoc(std::int64_t id, const json::Value& doc);
    Status reindexDoc(std::int64_t id, const json::Value* oldDoc, const json::Value* newDoc);
    Status changeEntry(std::int64_t id, const Entry& entry, bool put);
    void restore(Partition& p, std::int64_t id, std::string_view oldBytes);
    data::InFlightMark markWrite() { return {inFlight_, data::InFlight::kWrites}; }
    Status repairAfterStop();
    // Opens the record areas of rewrites in place and finishes those left
    // (after the file of changes under way, which counts them).
    Status openRedo();
    // Puts the entries of every document into the given (empty) indexes.
    Status fillIndexes(const std::vector<std::pair<std::string, Path>>& indexes);

    DBImpl& db_;
    std::string name_;
    std::int64_t numParts_;
    // Before the partitions, which write into its areas: it outlives them.
    std::shared_ptr<data::RedoLog> redo_;
    std::vector<std::unique_ptr<Partition>> parts_;
    // hts_[i]: index file i of every index, by index name.
    std::vector<std::unordered_map<std::string, std::unique_ptr<HashTable>>> hts_;
    // Declared indexes: index name -> path.
    std::unordered_map<std::string, Path> indexPaths_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<data::InFlight> inFlight_;
    bool interrupted_ = false;
    DocIds ids_;
};

}  // namespace kelvox::engine
