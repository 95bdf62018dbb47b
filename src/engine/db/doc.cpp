#include "engine/db/doc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/db/col.h"
#include "engine/db/db.h"
#include "engine/db/stored_form.h"
#include "engine/notice/notice.h"
#include "json/json.h"

namespace kelvox::engine {

namespace {

// Whether every object in v has strictly ascending keys; fails on numbers
// that have no JSON form.
std::expected<bool, std::string> CheckStoredForm(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Number:
            if (!std::isfinite(v.as_number()))
                return std::unexpected(fmt::format("json: unsupported value: {}", v.as_number()));
            return true;
        case json::Value::Kind::Array: {
            bool sorted = true;
            for (const auto& e : v.as_array()) {
                auto r = CheckStoredForm(e);
                if (!r) return r;
                sorted = sorted && *r;
            }
            return sorted;
        }
        case json::Value::Kind::Object: {
            bool sorted = true;
            const std::string* prev = nullptr;
            for (const auto& [key, member] : v.as_object()) {
                if (prev && !(*prev < key)) sorted = false;
                prev = &key;
                auto r = CheckStoredForm(member);
                if (!r) return r;
                sorted = sorted && *r;
            }
            return sorted;
        }
        default:
            return true;
    }
}

// Sorts in place and at every depth, including objects inside arrays; the order of array elements
// is kept.
void SortKeys(json::Value& v) {
    if (auto* obj = v.if_object()) {
        obj->sort_keys();
        for (auto& [key, member] : *obj) SortKeys(member);
    } else if (v.is_array()) {
        for (auto& e : v.as_array()) SortKeys(e);
    }
}

// Update and Delete return this text for any failure to get the update lock, in place of the
// guard's own error.
std::string LockedMessage(std::int64_t id) {
    return fmt::format("Document {} is locked for update, please try again later", id);
}

}  // namespace

// Copies the document only when some object is out of order. For example, {"b":1,"a":2} is copied,
// sorted and written with a before b, while {"a":2,"b":1} is written directly. The caller's
// document is never changed.
Result<std::string> EncodeDocument(const json::Value& doc) {
    auto sorted = CheckStoredForm(doc);
    if (!sorted) return std::unexpected(sorted.error());
    if (*sorted) return json::Write(doc);
    json::Value copy = doc;
    SortKeys(copy);
    return json::Write(copy);
}

DocIds::DocIds(std::uint64_t seed, std::string_view name) : state_(seed) {
    // FNV-1a of the name, so that collections draw different ids.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    state_.store(seed ^ hash, std::memory_order_relaxed);
}

std::int64_t DocIds::Next() {
    // splitmix64 over an atomic counter: lock-free and uniform.
    std::uint64_t z =
        state_.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<std::int64_t>(z >> 1);
}

Result<std::int64_t> ColImpl::Insert(const json::Value& doc) {
    if (!doc.is_object()) return std::unexpected(std::string("Document must be a JSON object"));
    auto text = EncodeDocument(doc);
    if (!text) return std::unexpected(text.error());
    return InsertEncoded(*text, doc);
}

Result<std::int64_t> ColImpl::InsertEncoded(std::string_view text, const json::Value& doc) {
    return InsertEncodedAs(ids_.Next(), text, doc);
}

Result<std::int64_t> ColImpl::InsertEncodedAs(std::int64_t id, std::string_view text,
                                              const json::Value& doc) {
    std::shared_lock schema(db_.schemaLock());
    if (closed()) return std::unexpected(closedError());
    auto mark = markWrite();
    Partition& p = partitionOf(id);
    std::unique_lock lock(p.Lock);
    if (auto phys = p.Insert(id, text); !phys) return std::unexpected(phys.error());
    // The guard is taken before the partition lock is first released, so no other writer can get
    // at the new document in between.
    data::UpdateGuard updating(p, id, lock);
    if (const Status& st = updating.status(); !st) return std::unexpected(st.error());
    // Indexing takes index file locks, which must not be waited for while holding the partition
    // lock.
    lock.unlock();
    Status indexed = indexDoc(id, doc);
    lock.lock();
    if (!indexed) {
        // A document that cannot be indexed is not kept: lookups would miss it.
        (void)p.Delete(id);
        return std::unexpected(indexed.error());
    }
    return id;
}

// Stores under the given id instead of a new one. It takes neither the schema lock, the partition
// lock nor an update guard, so it relies on the caller to keep other operations out.
Status ColImpl::InsertRecovery(std::int64_t id, const json::Value& doc) {
    if (!doc.is_object()) return std::unexpected(std::string("Document must be a JSON object"));
    auto text = EncodeDocument(doc);
    if (!text) return std::unexpected(text.error());
    auto mark = markWrite();
    if (auto phys = partitionOf(id).Insert(id, *text); !phys) return std::unexpected(phys.error());
    Status indexed = indexDoc(id, doc);
    if (!indexed) (void)partitionOf(id).Delete(id);
    return indexed;
}

Result<json::Value> ColImpl::read(std::int64_t id, bool placeSchemaLock) {
    std::shared_lock<SchemaLock> schema;
    if (placeSchemaLock) {
        schema = std::shared_lock(db_.schemaLock());
        if (closed()) return std::unexpected(closedError());
    }
    Partition& p = partitionOf(id);
    Result<json::Value> doc;
    {
        // Decoded in place: readers share the lock, and a copy of the bytes
        // would cost as much again.
        std::shared_lock lock(p.Lock);
        auto bytes = p.View(id);
        if (!bytes) return std::unexpected(std::string("Document does not exist"));
        doc = DecodeStored(*bytes);
    }
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object())
        return std::unexpected(fmt::format("Document {} is not a JSON object", id));
    return doc;
}

Status ColImpl::Update(std::int64_t id, const json::Value& doc) {
    if (doc.is_null())
        return std::unexpected(fmt::format("Updating {}: input doc may not be nil", id));
    if (!doc.is_object()) return std::unexpected(std::string("Document must be a JSON object"));
    auto text = EncodeDocument(doc);
    if (!text) return std::unexpected(text.error());
    std::shared_lock schema(db_.schemaLock());
    if (closed()) return std::unexpected(closedError());
    auto mark = markWrite();
    Partition& p = partitionOf(id);
    std::unique_lock lock(p.Lock);
    data::UpdateGuard updating(p, id, lock);
    if (!updating.status()) return std::unexpected(LockedMessage(id));
    auto oldBytes = p.Read(id);
    if (!oldBytes)
        return std::unexpected(fmt::format(
            "Cannot update {}: cannot read back original document - {}", id, oldBytes.error()));
    if (auto st = p.Update(id, *text); !st) return st;
    lock.unlock();
    auto old = json::Parse(*oldBytes);
    if (!old) notice::Noticef("Will not attempt to unindex document {} during update", id);
    Status indexed = reindexDoc(id, old ? &*old : nullptr, &doc);
    lock.lock();
    if (!indexed) restore(p, id, *oldBytes);
    return indexed;
}

// Puts a document's old stored text back after its new index entries could
// not be stored. The old text fits the slot the document has now (its old
// slot, or a larger one it moved to), so this needs no new space.
void ColImpl::restore(Partition& p, std::int64_t id, std::string_view oldBytes) {
    const auto end = oldBytes.find_last_not_of(' ');
    const std::string_view text = oldBytes.substr(0, end == std::string_view::npos ? 0 : end + 1);
    if (auto st = p.Update(id, text); !st)
        notice::Noticef("Cannot restore document {} after a failed update: {}", id, st.error());
}

Status ColImpl::Delete(std::int64_t id) {
    std::shared_lock schema(db_.schemaLock());
    if (closed()) return std::unexpected(closedError());
    auto mark = markWrite();
    Partition& p = partitionOf(id);
    std::unique_lock lock(p.Lock);
    data::UpdateGuard updating(p, id, lock);
    if (!updating.status()) return std::unexpected(LockedMessage(id));
    auto oldBytes = p.Read(id);
    if (!oldBytes)
        return std::unexpected(fmt::format("Cannot delete {}: {}", id, oldBytes.error()));
    if (auto st = p.Delete(id); !st) return st;
    lock.unlock();
    auto old = json::Parse(*oldBytes);
    if (!old)
        notice::Noticef("Will not attempt to unindex document {} during delete", id);
    else
        (void)unindexDoc(id, *old);
    return {};
}

Status ColImpl::indexDoc(std::int64_t id, const json::Value& doc) {
    return reindexDoc(id, nullptr, &doc);
}

Status ColImpl::unindexDoc(std::int64_t id, const json::Value& doc) {
    return reindexDoc(id, &doc, nullptr);
}

// Puts the entries of newDoc that oldDoc lacks, then removes those of oldDoc
// that newDoc lacks (an unchanged member keeps its entries). When a put
// fails (no space), the entries put so far are removed again, nothing is
// removed and the error is returned; removing never fails. Takes one index
// file's lock at a time; the caller holds the schema lock shared and no
// partition lock.
Status ColImpl::reindexDoc(std::int64_t id, const json::Value* oldDoc, const json::Value* newDoc) {
    // An entry pairs the address of an index name with a value's hash. Both documents take names
    // from the same indexPaths_, so equal names have equal addresses and the pairs can be compared
    // directly. Null values get no entry.
    auto entriesOf = [&](const json::Value* doc) {
        std::vector<Entry> entries;
        if (!doc) return entries;
        for (const auto& [name, path] : indexPaths_)
            for (const json::Value* v : GetIn(*doc, path))
                if (!v->is_null()) entries.emplace_back(&name, StrHash(*v));
        return entries;
    };
    std::vector<Entry> removed = entriesOf(oldDoc), added = entriesOf(newDoc);
    // Needed only when both sides have entries, and set_difference requires both sorted alike. If
    // a stays 1 while b goes from 2 to 3, only b's hash of 2 is removed and its hash of 3 added.
    if (!removed.empty() && !added.empty()) {
        std::sort(removed.begin(), removed.end());
        std::sort(added.begin(), added.end());
        std::vector<Entry> onlyOld, onlyNew;
        std::set_difference(removed.begin(), removed.end(), added.begin(), added.end(),
                            std::back_inserter(onlyOld));
        std::set_difference(added.begin(), added.end(), removed.begin(), removed.end(),
                            std::back_inserter(onlyNew));
        removed = std::move(onlyOld);
        added = std::move(onlyNew);
    }
    for (std::size_t i = 0; i < added.size(); ++i) {
        Status put = changeEntry(id, added[i], true);
        if (!put) {
            // A failure at i = 2 takes back entries 0 and 1; the failed one was not stored.
            for (std::size_t j = 0; j < i; ++j) (void)changeEntry(id, added[j], false);
            return put;
        }
    }
    for (const Entry& entry : removed) (void)changeEntry(id, entry, false);
    return {};
}

// Puts or removes one index entry under its index file's lock.
Status ColImpl::changeEntry(std::int64_t id, const Entry& entry, bool put) {
    // The hash both selects the index file and serves as the key inside it.
    HashTable& f = *indexFile(*entry.first, entry.second);
    std::unique_lock lock(f.Lock);
    if (put) return f.Put(entry.second, id);
    f.Remove(entry.second, id);
    return {};
}

}  // namespace kelvox::engine
