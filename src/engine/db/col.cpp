#include "engine/db/col.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <ranges>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/db/db.h"
#include "engine/notice/notice.h"
#include "json/json.h"

namespace kelvox::engine {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes one character at text[i]; an invalid or truncated sequence yields
// U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
    // The caller guarantees i < text.size(). At least one byte is consumed on every path, so a
    // loop over the text ends.
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t c = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to
    // the invalid case.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        // After 0xE0 a second byte below 0xA0 would encode a character that fits in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        // The same limit against overlong forms for four bytes; the next line keeps the result at
        // or below U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    // The sequence takes need + 1 bytes, so with need = 2 and two bytes left, 2 <= 2 reports it as
    // truncated.
    if (text.size() - i <= need) {  // truncated sequence
        ++i;
        return kReplacement;
    }
    auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b1 < lo || b1 > hi) {
        ++i;
        return kReplacement;
    }
    c = (c << 6) | (b1 & 0x3F);
    for (std::size_t k = 2; k <= need; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        if (!IsContinuation(b)) {
            // Only the lead byte is consumed, even when later bytes were valid, so those are
            // decoded again and each gives its own replacement character.
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += need + 1;
    return c;
}

void AppendPathSegments(std::string& out, std::span<const std::string> path, char sep) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) out += sep;
        out += path[i];
    }
}

void CollectIn(const json::Value& doc, std::span<const std::string> path,
               std::vector<const json::Value*>& out) {
    // Applies to array elements as well, because they come back through this function: scalars and
    // nested arrays inside an array on the path add nothing.
    if (!doc.is_object()) return;
    // Static because the results are pointers: a missing member is reported as a pointer to this
    // null, which must outlive the call.
    static const json::Value kNull;
    const json::Value* thing = &doc;
    // Follows the path one segment at a time. A missing member becomes null, so it yields one null
    // if it was the last segment and nothing if more segments follow.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (const auto* obj = thing->if_object()) {
            const json::Value* member = obj->find(path[i]);
            thing = member ? member : &kNull;
        } else if (const auto* arr = thing->if_array()) {
            // An array in mid-path does not use up a segment. For path a, b and the document {"a":
            // [{"b": 1}, {"b": 2}]}, each element is searched with the rest of the path, b, which
            // gives 1 and 2.
            for (const auto& element : *arr) CollectIn(element, path.subspan(i), out);
            return;
        } else {
            return;
        }
    }
    // An array at the end of the path gives its elements one level deep, and an empty one gives
    // nothing.
    if (const auto* arr = thing->if_array()) {
        for (const auto& element : *arr) out.push_back(&element);
    } else {
        out.push_back(thing);
    }
}

}  // namespace

// Appends to out rather than returning a string, so nested values are written into one buffer.
// Strings are neither quoted nor escaped, so different values can share a text form, such as null
// and the string "<nil>".
void AppendTextForm(std::string& out, const json::Value& value) {
    switch (value.kind()) {
        case json::Value::Kind::Null:
            out += "<nil>";
            return;
        case json::Value::Kind::Bool:
            out += value.as_bool() ? "true" : "false";
            return;
        case json::Value::Kind::Number:
            out += json::FormatNumber(value.as_number());
            return;
        case json::Value::Kind::RawNumber: {
            // Raw numbers stand for floats: give them the float's text form.
            const std::string& text = value.as_raw_number().text;
            double d = 0;
            // The conversion counts only when it uses up the whole text; otherwise, or when the
            // number is out of range, the raw text is kept.
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            if (ec == std::errc() && ptr == text.data() + text.size())
                out += json::FormatNumber(d);
            else
                out += text;
            return;
        }
        case json::Value::Kind::String:
            out += value.as_string();
            return;
        case json::Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.as_array()) {
                if (!first) out += ' ';
                first = false;
                AppendTextForm(out, element);
            }
            out += ']';
            return;
        }
        case json::Value::Kind::Object: {
            out += "map[";
            bool first = true;
            for (const auto& [key, member] : value.as_object()) {
                if (!first) out += ' ';
                first = false;
                out += key;
                out += ':';
                AppendTextForm(out, member);
            }
            out += ']';
            return;
        }
    }
}

std::string TextForm(const json::Value& value) {
    std::string out;
    AppendTextForm(out, value);
    return out;
}

std::string PathText(std::span<const std::string> path) {
    std::string out = "[";
    AppendPathSegments(out, path, ' ');
    out += ']';
    return out;
}

// The "!" join is undone by load, which splits directory names on it. The result is unique only
// for paths that IndexablePath accepts, as it refuses segments containing "!".
std::string IndexName(std::span<const std::string> path) {
    std::string out;
    AppendPathSegments(out, path, '!');
    return out;
}

std::int64_t StrHashText(std::string_view text) {
    std::uint64_t h = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = DecodeUtf8(text, i);
        // Equals c + h * 65599, modulo 2^64. For "ab", h is 97 after the first character and 98 +
        // 97 * 65599 = 6,363,201 after the second.
        h = c + (h << 6) + (h << 16) - h;
    }
    // The sign is dropped, so hashes lie between 0 and the largest signed value. They are stored
    // in index files, so changing this calculation would make existing entries impossible to find.
    auto signed_h = static_cast<std::int64_t>(h);
    if (signed_h >= 0) return signed_h;
    // The most negative value has no positive counterpart.
    if (signed_h == std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::max();
    return -signed_h;
}

// Values with the same text form get the same hash whatever their kind, so equal hashes do not
// prove equal values.
std::int64_t StrHash(const json::Value& value) {
    if (const auto* s = value.if_string()) return StrHashText(*s);
    return StrHashText(TextForm(value));
}

std::int64_t StrHashInt(std::int64_t value) {
    // The longest value, the most negative one, takes 20 characters, so the conversion always
    // fits.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return StrHashText(std::string_view(buf, end - buf));
}

std::vector<const json::Value*> GetIn(const json::Value& doc, std::span<const std::string> path) {
    std::vector<const json::Value*> out;
    CollectIn(doc, path, out);
    return out;
}

namespace {

std::string PartFile(const std::string& dir, const char* prefix, std::int64_t i) {
    return fmt::format("{}/{}{}", dir, prefix, i);
}

std::string JoinErrors(const std::vector<std::string>& errors) {
    return fmt::format("[{}]", fmt::join(errors, " "));
}

// Segments become directory names: they must be usable as such and must not
// hold the "!" that separates them in index names.
bool IndexablePath(const Path& path) {
    // An empty path would give an empty index name, and with it the collection's own directory.
    if (path.empty()) return false;
    for (const auto& s : path)
        if (s.empty() || s == "." || s == ".." ||
            s.find_first_of(std::string_view("!/\0", 3)) != std::string::npos)
            return false;
    return true;
}

}  // namespace

std::int64_t ScanPassCount(std::int64_t approxDocs, std::int64_t numParts) {
    // Divides a scan so that each pass copies roughly 4,000 lookup pairs per partition. With
    // 100,000 documents in 4 partitions, 25,000 / 4000 gives 6 passes. The result is at least 1,
    // as it is used as a divisor of the head buckets; numParts must not be 0.
    std::int64_t passes = approxDocs / numParts / 4000;
    return passes > 0 ? passes : 1;
}

static_assert(data::kMaxRoom == 2 * kMaxDocumentBytes, "a new slot's room is twice its document");

// A null file makes a mark that counts nothing.
WorkMark::WorkMark(std::shared_ptr<data::InFlight> file) : file_(std::move(file)) {
    if (file_) file_->Begin(data::InFlight::kWorks);
}

WorkMark& WorkMark::operator=(WorkMark&& other) noexcept {
    // The work held so far ends before the new one is taken over. Without the check, assigning a
    // mark to itself would end its count while it is still held.
    if (this != &other) {
        if (file_) file_->End(data::InFlight::kWorks);
        file_ = std::move(other.file_);
    }
    return *this;
}

WorkMark::~WorkMark() {
    if (file_) file_->End(data::InFlight::kWorks);
}

ColImpl::ColImpl(DBImpl& db, std::string name)
    : db_(db), name_(std::move(name)), numParts_(db.numParts()), ids_(db.idSeed(), name_) {}

ColImpl::~ColImpl() = default;

std::string ColImpl::dir() const {
    return fmt::format("{}/{}", db_.path(), name_);
}

Env& ColImpl::env() const {
    return db_.env();
}

std::string ColImpl::closedError() const {
    return fmt::format("Collection {} is closed", name_);
}

Result<std::shared_ptr<ColImpl>> ColImpl::OpenCol(DBImpl& db, std::string name) {
    std::shared_ptr<ColImpl> col(new ColImpl(db, std::move(name)));
    // On failure the half-loaded collection is destroyed with the last pointer to it, and the
    // caller gets only the error.
    if (auto st = col->load(); !st) return std::unexpected(st.error());
    return col;
}

Status ColImpl::load() {
    const std::string d = dir();
    if (auto st = MakeDirAll(d, env()); !st) return st;
    hts_.resize(numParts_);
    for (std::int64_t i = 0; i < numParts_; ++i) {
        auto p = data::OpenPartition(PartFile(d, "dat_", i), PartFile(d, "id_", i), env());
        if (!p) return std::unexpected(p.error());
        parts_.push_back(std::move(*p));
    }
    auto entries = ListDir(d, env());
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (!entry.isDir) continue;
        Path path;
        for (auto part : std::views::split(std::string_view(entry.name), '!'))
            path.emplace_back(part.begin(), part.end());
        if (auto st = openIndexFiles(entry.name, path); !st) return st;
    }
    auto inFlight = data::InFlight::Open(d + "/" + data::kInFlightFile, env());
    if (!inFlight) return std::unexpected(inFlight.error());
    inFlight_ = std::move(*inFlight);
    if (auto st = openRedo(); !st) return st;
    const bool writing = inFlight_->LeftAtOpen(data::InFlight::kWrites) != 0;
    interrupted_ = writing || inFlight_->LeftAtOpen(data::InFlight::kWorks) != 0;
    if (writing)
        if (auto st = repairAfterStop(); !st) return st;
    if (!db_.keepMarksUntilRepaired()) inFlight_->Reset();
    return {};
}

void ColImpl::Repaired() {
    if (inFlight_ && db_.keepMarksUntilRepaired()) inFlight_->LetGoOfLeft();
}

Status ColImpl::openRedo() {
    auto redo = data::RedoLog::Open(dir() + "/" + data::kRedoFile, numParts_, env());
    if (!redo) return std::unexpected(redo.error());
    redo_ = std::move(*redo);
    for (std::int64_t i = 0; i < numParts_; ++i) {
        parts_[i]->UseRedo(redo_->Area(i));
        // A rewrite left recorded is a write under way, whatever the
        // counters say (its index entries may not follow it), until the
        // repair it calls for is done.
        if (redo_->Area(i).Pending()) inFlight_->AddLeft(data::InFlight::kWrites);
        auto finished = parts_[i]->FinishRewrite();
        if (!finished) return std::unexpected(finished.error());
        if (!*finished) continue;
        notice::Noticef(
            "Collection {} was rewriting a document when its last process stopped: "
            "finished its rewrite at {} of partition {}",
            name_, **finished, i);
    }
    return {};
}

Status ColImpl::repairAfterStop() {
    std::int64_t pairs = 0;
    for (auto& p : parts_) pairs += p->RepairLookup();
    std::vector<std::pair<std::string, Path>> indexes(indexPaths_.begin(), indexPaths_.end());
    for (auto& files : hts_)
        for (auto& [name, file] : files)
            if (auto st = file->Clear(); !st) return st;
    if (auto st = fillIndexes(indexes); !st) return st;
    notice::Noticef(
        "Collection {} was being written when its last process stopped: "
        "removed {} stale lookup pairs and rebuilt {} indexes",
        name_, pairs, indexes.size());
    return {};
}

// Adds an entry for each value that the given paths reach in each document. The index files must
// already be registered, and the schema lock is left to the caller, since Index already holds it.
Status ColImpl::fillIndexes(const std::vector<std::pair<std::string, Path>>& indexes) {
    Status filled;
    forEachDoc(
        [&](std::int64_t id, std::string_view bytes) {
            auto doc = json::Parse(bytes);
            // Returning true skips a document that does not parse or is not an object and goes on
            // with the scan.
            if (!doc || !doc->is_object()) return true;
            for (const auto& [indexName, path] : indexes) {
                for (const json::Value* v : GetIn(*doc, path)) {
                    // Missing members also arrive as null, so documents without the path get no
                    // entry.
                    if (v->is_null()) continue;
                    std::int64_t key = StrHash(*v);
                    filled = indexFile(indexName, key)->Put(key, id);
                    // Ends the scan at once, which keeps this error in filled until it is
                    // returned.
                    if (!filled) return false;
                }
            }
            return true;
        },
        false);
    return filled;
}

Status ColImpl::openIndexFiles(const std::string& indexName, const Path& path) {
    // Collected here and registered only when every file has opened, so a failure leaves
    // indexPaths_ and hts_ as they were.
    std::vector<std::unique_ptr<HashTable>> files;
    for (std::int64_t i = 0; i < numParts_; ++i) {
        auto f = data::OpenHashTable(fmt::format("{}/{}/{}", dir(), indexName, i), env());
        if (!f) return std::unexpected(f.error());
        files.push_back(std::move(*f));
    }
    indexPaths_[indexName] = path;
    for (std::int64_t i = 0; i < numParts_; ++i) hts_[i][indexName] = std::move(files[i]);
    return {};
}

// Syncs (or closes) partition i and index files i under the partition's lock.
template <typename Op>
static Status EachPartition(
    std::vector<std::unique_ptr<Partition>>& parts,
    std::vector<std::unordered_map<std::string, std::unique_ptr<HashTable>>>& hts, Op&& op) {
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::unique_lock lock(parts[i]->Lock);
        if (auto st = op(*parts[i]); !st) errors.push_back(st.error());
        for (auto& [name, file] : hts[i])
            if (auto st = op(*file); !st) errors.push_back(st.error());
    }
    if (errors.empty()) return {};
    return std::unexpected(JoinErrors(errors));
}

Status ColImpl::sync() {
    if (closed()) return {};
    return EachPartition(parts_, hts_, [](auto& f) { return f.Sync(); });
}

Status ColImpl::release() {
    if (closed()) return {};
    Status redo = redo_->Release();
    Status parts = EachPartition(parts_, hts_, [](auto& f) { return f.Release(); });
    return parts ? redo : parts;
}

Status ColImpl::close() {
    // The exchange lets a single caller through; later calls return success without touching the
    // files.
    if (closed_.exchange(true)) return {};
    // Stops the counters before the first file closes, so works ending later do not change what is
    // left on record.
    if (inFlight_) inFlight_->Close();
    return EachPartition(parts_, hts_, [](auto& f) { return f.Close(); });
}

Status ColImpl::clear() {
    if (closed()) return std::unexpected(closedError());
    auto mark = markWrite();
    redo_->ClearAll();
    for (std::int64_t i = 0; i < numParts_; ++i) {
        if (auto st = parts_[i]->Clear(); !st) return st;
        for (auto& [name, file] : hts_[i])
            if (auto st = file->Clear(); !st) return st;
    }
    return {};
}

void ColImpl::removeFiles(std::vector<std::string>& errors) const {
    const std::string d = dir();
    for (std::int64_t i = 0; i < numParts_; ++i) {
        RemoveEntry(PartFile(d, "dat_", i), false, errors, env());
        RemoveEntry(PartFile(d, "id_", i), false, errors, env());
    }
    RemoveEntry(d + "/" + data::kInFlightFile, false, errors, env());
    RemoveEntry(d + "/" + data::kRedoFile, false, errors, env());
    for (const auto& [indexName, path] : indexPaths_) {
        for (std::int64_t i = 0; i < numParts_; ++i)
            RemoveEntry(fmt::format("{}/{}/{}", d, indexName, i), false, errors, env());
        RemoveEntry(fmt::format("{}/{}", d, indexName), true, errors, env());
    }
    RemoveEntry(d, true, errors, env());
}

Partition& ColImpl::partitionOf(std::int64_t id) {
    // The remainder takes the sign of id in C++: with 4 partitions, id -3 gives -3, which is moved
    // up to 1.
    std::int64_t i = id % numParts_;
    return *parts_[i < 0 ? i + numParts_ : i];
}

void ColImpl::forEachDoc(const DocVisitor& visit, bool placeSchemaLock) {
    std::shared_lock<SchemaLock> schema;
    if (placeSchemaLock) {
        schema = std::shared_lock(db_.schemaLock());
        if (closed()) return;
    }
    // Called with false because the schema lock is either held just above or left to the caller.
    std::int64_t partDiv = ScanPassCount(approxDocCount(false), numParts_);
    for (auto& p : parts_) {
        // Held shared through all passes over the partition, so visit must not take this lock
        // itself.
        std::shared_lock lock(p->Lock);
        for (std::int64_t i = 0; i < partDiv; ++i)
            if (!p->ForEachDoc(i, partDiv, visit)) return;
    }
}

void ColImpl::ForEachDocInPage(std::int64_t page, std::int64_t total, const DocVisitor& visit) {
    std::shared_lock schema(db_.schemaLock());
    // Also keeps total from reaching the partitions as a zero divisor.
    if (closed() || total <= 0 || page < 0 || page >= total) return;
    for (auto& p : parts_) {
        std::shared_lock lock(p->Lock);
        // A page is the same range of head buckets in each partition, so pages 0 to total - 1
        // together cover them all, though their sizes can differ.
        if (!p->ForEachDoc(page, total, visit)) return;
    }
}

std::int64_t ColImpl::approxDocCount(bool placeSchemaLock) {
    std::shared_lock<SchemaLock> schema;
    if (placeSchemaLock) {
        schema = std::shared_lock(db_.schemaLock());
        if (closed()) return 0;
    }
    std::int64_t total = 0;
    for (auto& p : parts_) {
        std::shared_lock lock(p->Lock);
        total += p->ApproxDocCount();
    }
    return total;
}

Status ColImpl::Index(const Path& path) {
    std::unique_lock schema(db_.schemaLock());
    // Tested under the schema lock here and in the other operations, so that the answer holds
    // while the lock is kept.
    if (closed()) return std::unexpected(closedError());
    std::string indexName = IndexName(path);
    if (indexPaths_.contains(indexName))
        return std::unexpected(fmt::format("Path {} is already indexed", PathText(path)));
    if (!IndexablePath(path))
        return std::unexpected(fmt::format("Path {} cannot be indexed", PathText(path)));
    auto mark = markWrite();
    const std::string indexDir = fmt::format("{}/{}", dir(), indexName);
    // Once this directory exists, the next load takes it for an index, which is why the failure
    // paths below remove it.
    if (auto st = MakeDirAll(indexDir, env()); !st) return st;
    if (auto st = openIndexFiles(indexName, path); !st) {
        (void)RemoveAll(indexDir, env());
        return st;
    }
    Status filled = fillIndexes({{indexName, path}});
    // An index that misses documents would give wrong answers: it goes.
    if (!filled) {
        (void)dropIndex(indexName);
        return filled;
    }
    return {};
}

Status ColImpl::Unindex(const Path& path) {
    std::unique_lock schema(db_.schemaLock());
    if (closed()) return std::unexpected(closedError());
    std::string indexName = IndexName(path);
    if (!indexPaths_.contains(indexName))
        return std::unexpected(fmt::format("Path {} is not indexed", PathText(path)));
    return dropIndex(indexName);
}

// Unregisters an index, closes its files and removes its directory.
Status ColImpl::dropIndex(const std::string& indexName) {
    // The name is still needed after this erase, so callers must pass a string of their own and
    // not the key inside indexPaths_.
    indexPaths_.erase(indexName);
    for (auto& files : hts_) {
        // The lookup is expected to succeed, because openIndexFiles registers the name for all
        // partition numbers or for none.
        auto it = files.find(indexName);
        (void)it->second->Close();
        files.erase(it);
    }
    return RemoveAll(fmt::format("{}/{}", dir(), indexName), env());
}

std::vector<Path> ColImpl::AllIndexes() {
    std::shared_lock schema(db_.schemaLock());
    return allIndexes();
}

// Takes no lock, for callers that already hold the schema lock. The paths are copies and stay
// valid after it is released.
std::vector<Path> ColImpl::allIndexes() const {
    std::vector<Path> paths;
    for (const auto& [name, path] : indexPaths_) paths.push_back(path);
    return paths;
}

// Returns null when the path is not indexed. fileNum must lie in 0 .. numParts_ - 1, and the
// pointer lasts until the index is dropped.
HashTable* ColImpl::indexFileAt(const std::string& indexName, std::int64_t fileNum) {
    auto& files = hts_[fileNum];
    auto it = files.find(indexName);
    return it == files.end() ? nullptr : it->second.get();
}

// Writers and readers both choose the file here, so an entry is looked for where it was stored.
HashTable* ColImpl::indexFile(const std::string& indexName, std::int64_t key) {
    std::int64_t i = key % numParts_;
    return indexFileAt(indexName, i < 0 ? i + numParts_ : i);
}

std::vector<std::int64_t> ColImpl::hashScan(const std::string& indexName, std::int64_t key,
                                            std::int64_t limit) {
    HashTable* f = indexFile(indexName, key);
    // An unknown index gives the same empty answer as a key without entries.
    if (!f) return {};
    std::shared_lock lock(f->Lock);
    // Gives document ids whose value has this hash. Since different values can share a hash, the
    // limit counts entries found, not confirmed matches.
    return f->Get(key, limit);
}

}  // namespace kelvox::engine
