// The embedded document database, as its users see it: a database directory
// (DB) of collections (Col) of JSON object documents, each under a 63-bit id,
// with hash indexes on document paths and queries answered from them. This
// is the only engine header a user includes; the files, partitions and
// indexes behind it are the engine's own (env.h, for an environment of one's
// own, and status.h come with it).
//
// Used by the record store (simulator/store), the engine's benchmarks and
// tests. Thread-safety: every operation of DB and Col may be called from any
// thread. Each document operation is atomic; queries and scans run in
// parallel with each other and with document writes. A scan callback must
// not call back into the same database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clock/clock.h"
#include "engine/env.h"
#include "engine/status.h"
#include "json/value.h"

namespace kelvox::engine {

namespace data {
class InFlight;
}

// A path into documents: a list of object keys.
using Path = std::vector<std::string>;
// Document ids selected by a query.
using IdSet = std::unordered_set<std::int64_t>;
// Scan callback: (document id, stored bytes: JSON text and padding spaces);
// returns whether to go on.
using DocVisitor = std::function<bool(std::int64_t id, std::string_view bytes)>;

// The longest stored text a document may have, in bytes.
inline constexpr std::int64_t kMaxDocumentBytes = 5'242'880;

// The stored text of a document: compact JSON with the members of every
// object in ascending byte order of their names and numbers in shortest
// round-trip form (1e+06). Fails on a number that has no JSON form.
Result<std::string> EncodeDocument(const json::Value& doc);

// Text form of a value, which queries compare and indexes key: strings as
// they are, true/false, null as "<nil>", numbers in shortest round-trip form
// (1e+06), arrays as "[a b]", objects as "map[k:v k:v]".
void AppendTextForm(std::string& out, const json::Value& value);
std::string TextForm(const json::Value& value);

// Marks a change of several documents as under way while it lives (see
// Col::BeginWork). Move-only; an empty mark marks nothing.
class WorkMark {
public:
    WorkMark() = default;
    explicit WorkMark(std::shared_ptr<data::InFlight> file);
    WorkMark(WorkMark&& other) noexcept = default;
    WorkMark& operator=(WorkMark&& other) noexcept;
    WorkMark(const WorkMark&) = delete;
    WorkMark& operator=(const WorkMark&) = delete;
    ~WorkMark();

private:
    std::shared_ptr<data::InFlight> file_;
};

// A collection of a database; handles stay valid (their operations fail
// with "Collection ... is closed") after it is dropped, renamed, scrubbed or
// its database closed.
class Col {
public:
    virtual ~Col() = default;

    virtual const std::string& name() const = 0;
    // True when the last process that had the collection open stopped in
    // the middle of a change to it: a write (the collection was repaired at
    // open) or a work marked by BeginWork.
    virtual bool Interrupted() const = 0;
    // Marks a change of several documents (of this collection or others) as
    // under way until the mark is destroyed, so that the next open reports
    // Interrupted() if the process stops before. Marks may nest and overlap.
    virtual WorkMark BeginWork() = 0;
    // Of a database opened with Options::keep_marks_until_repaired: lets go
    // of the marks the last process left, once the user repaired what they
    // call for (the engine's own repair of its writes is made at open).
    // Until then they stay in the file, so that a process that stops before
    // (or fails to open the database whole) leaves the collection
    // Interrupted() for the next open. Interrupted() stays as found. Later
    // calls, and calls without that option, do nothing.
    virtual void Repaired() = 0;

    // Stores a JSON object under a new random id; returns the id.
    virtual Result<std::int64_t> Insert(const json::Value& doc) = 0;
    // Insert of a document whose stored text the caller has written: `text`
    // is what EncodeDocument(doc) gives, `doc` is looked at only for the
    // index entries.
    virtual Result<std::int64_t> InsertEncoded(std::string_view text, const json::Value& doc) = 0;
    // InsertEncoded under an id the caller chose (a collection that numbers
    // its documents in order); the caller keeps ids unique.
    virtual Result<std::int64_t> InsertEncodedAs(std::int64_t id, std::string_view text,
                                                 const json::Value& doc) = 0;
    virtual Result<json::Value> Read(std::int64_t id) = 0;
    virtual Status Update(std::int64_t id, const json::Value& doc) = 0;
    virtual Status Delete(std::int64_t id) = 0;

    // Visits every document, partition by partition.
    virtual void ForEachDoc(const DocVisitor& visit) = 0;
    // Visits range `page` of `total` ranges of every partition's documents.
    virtual void ForEachDocInPage(std::int64_t page, std::int64_t total,
                                  const DocVisitor& visit) = 0;
    // Estimated number of documents, sampled.
    virtual std::int64_t ApproxDocCount() = 0;

    // Indexes of document paths. An index whose entries cannot all be
    // stored (no space) is removed again and Index fails.
    virtual Status Index(const Path& path) = 0;
    virtual Status Unindex(const Path& path) = 0;
    virtual std::vector<Path> AllIndexes() = 0;
};

// An open database directory. Its layout, the background sync and the
// checks made at open are described in db/db.h.
class DB {
public:
    struct Options {
        // The environment of every file-system call; nullptr: Env::Default().
        Env* env = nullptr;
        // The clock the periodic sync waits on (every 2 seconds; after 2
        // seconds unused the database lets go of its pages); nullptr: a clock
        // of the database's own that follows the system's. A given clock
        // must outlive the database.
        Clock* clock = nullptr;
        // Marks left by the last process stay until Col::Repaired (false:
        // they are let go as each collection is opened).
        bool keep_marks_until_repaired = false;
        // Seeds the document ids: each collection draws its ids from a
        // generator of its own, seeded from this and its name, so that the
        // same inserts into a collection give the same ids. nullopt: the
        // time of opening.
        std::optional<std::uint64_t> id_seed;
    };

    virtual ~DB() = default;

    // Opens or creates the database directory and starts the periodic sync.
    static Result<std::unique_ptr<DB>> OpenDB(std::string path, const Options& options);
    static Result<std::unique_ptr<DB>> OpenDB(std::string path) { return OpenDB(path, {}); }

    // Syncs every collection.
    virtual Status Sync() = 0;
    // Stops the periodic sync and closes every collection. Later calls do
    // nothing; the destructor calls it.
    virtual Status Close() = 0;
    // Removes the files and directories of the database, and only those:
    // each collection's data, lookup and index files, its index directories
    // and its directory, "number_of_partitions" (and its temporary), then
    // the database directory if nothing else is left in it. A directory that
    // holds anything else stays with it. The open files stay usable until
    // Close. Files that are already gone are no failure.
    virtual Status RemoveFiles() = 0;
    // Creates and opens a new empty collection without indexes.
    virtual Status Create(const std::string& name) = 0;
    virtual std::vector<std::string> AllCols() = 0;
    // The open collection of that name, or nullptr.
    virtual std::shared_ptr<Col> Use(std::string_view name) = 0;

    // Maintenance.
    virtual Status Rename(const std::string& oldName, const std::string& newName) = 0;
    virtual Status Truncate(const std::string& name) = 0;
    // Rewrites a collection into fresh files without deleted slots.
    virtual Status Scrub(const std::string& name) = 0;
    virtual Status Drop(const std::string& name) = 0;
    // Syncs and copies the whole directory tree under dest.
    virtual Status Dump(const std::string& dest) = 0;

    virtual const std::string& path() const = 0;
    // Number of partitions of every collection: each takes two open files,
    // and each index one more per partition.
    virtual std::int64_t numParts() const = 0;
};

// Makes a directory and its missing parents, owner-only (0700).
Status MakeDirAll(const std::string& path, Env& env = Env::Default());

// A query, as a JSON value:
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
// must be indexed. A limit bounds the candidates taken from the index (absent,
// zero or negative: none). Wrong shapes fail with a message naming the value.
//
// Query builds the same values from typed parts.
class Query {
public:
    static Query All();
    static Query Id(std::int64_t id);
    // A limit of 0 (or less) puts no "limit" in the query.
    static Query Eq(const Path& path, json::Value value, std::int64_t limit = 0);
    static Query Has(const Path& path, std::int64_t limit = 0);
    static Query IntRange(const Path& path, std::int64_t from, std::int64_t to,
                          std::int64_t limit = 0);
    static Query Union(std::vector<Query> queries);
    static Query Intersect(std::vector<Query> queries);
    static Query Complement(std::vector<Query> queries);

    // The query as its JSON value.
    const json::Value& Json() const { return value_; }

private:
    explicit Query(json::Value value) : value_(std::move(value)) {}
    static Query Of(std::string_view op, std::vector<Query> queries);

    json::Value value_;
};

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
Status EvalQuery(const Query& query, Col& col, IdSet& result, CheckedDocs* checked = nullptr);
// EvalQuery of Query::Eq({field}, value, limit) without making the query:
// the equality lookup on one top-level field, the store's most frequent
// query.
Status EvalLookup(std::string_view field, const json::Value& value, std::int64_t limit, Col& col,
                  IdSet& result, CheckedDocs* checked = nullptr);

}  // namespace kelvox::engine
