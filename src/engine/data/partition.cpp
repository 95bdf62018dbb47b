#include "engine/data/partition.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/notice/notice.h"

namespace kelvox::engine::data {

namespace {

constexpr const char* kNoDocument = "Document does not exist";
constexpr const char* kIncomplete = "Operation did not complete successfully";

// Reports each failed result of a file operation; fails when any did.
Status report(const char* verb,
              std::initializer_list<std::pair<const std::string*, Status>> results) {
    bool ok = true;
    for (const auto& [path, result] : results) {
        if (!result) {
            notice::CritNoRepeat("Failed to {} {}: {}", verb, *path, result.error());
            ok = false;
        }
    }
    if (!ok) {
        return std::unexpected(kIncomplete);
    }
    return {};
}

}  // namespace

Result<int64_t> Partition::Insert(int64_t id, std::string_view data) {
    auto physical = col.Insert(data);
    if (physical) {
        if (auto put = lookup->Put(id, *physical); !put) {
            // The slot stays unreachable; undo it so a scan never sees it.
            [[maybe_unused]] auto undone = col.Delete(*physical);
            return std::unexpected(put.error());
        }
    }
    return physical;
}

Result<std::string> Partition::Read(int64_t id) const {
    auto physical = lookup->Get(id, 1);
    if (physical.empty()) {
        return std::unexpected(kNoDocument);
    }
    auto bytes = col.Read(physical.front());
    if (!bytes) {
        return std::unexpected(kNoDocument);
    }
    return std::move(*bytes);
}

std::optional<std::string_view> Partition::View(int64_t id) const {
    auto physical = lookup->First(id);
    if (!physical) {
        return std::nullopt;
    }
    return col.View(*physical);
}

// A document that moves gets its new lookup pair before its old slot and
// pair go, so that no moment exists (nor a failure leaves one) in which the
// id finds neither slot.
Status Partition::Update(int64_t id, std::string_view data) {
    auto physical = lookup->Get(id, 1);
    if (physical.empty()) {
        return std::unexpected(kNoDocument);
    }
    const int64_t old = physical.front();
    // The callback receives the new physical id. A failed Put returns before Remove is reached, so
    // the old pair stays in the table.
    auto moved = col.Update(old, data, [&](int64_t now) -> Status {
        if (auto put = lookup->Put(id, now); !put) {
            return put;
        }
        lookup->Remove(id, old);
        return {};
    });
    if (!moved) {
        return std::unexpected(moved.error());
    }
    return {};
}

Status Partition::Delete(int64_t id) {
    auto physical = lookup->Get(id, 1);
    if (physical.empty()) {
        return std::unexpected(kNoDocument);
    }
    // A pair pointing at an already deleted slot is cleaned up too.
    [[maybe_unused]] auto deleted = col.Delete(physical.front());
    lookup->Remove(id, physical.front());
    return {};
}

Status Partition::LockUpdate(int64_t id) {
    if (!updating.insert(id).second) {
        return std::unexpected("Document is already locked");
    }
    return {};
}

void Partition::UnlockUpdate(int64_t id) {
    updating.erase(id);
}

bool Partition::ForEachDoc(int64_t partNum, int64_t totalPart,
                           const std::function<bool(int64_t, std::string_view)>& callback) const {
    // The pairs are copied out before the first call. A pair whose slot cannot be viewed is
    // skipped and does not stop the visit.
    auto pairs = lookup->GetPartition(partNum, totalPart);
    for (size_t i = 0; i < pairs.keys.size(); i++) {
        auto bytes = col.View(pairs.values[i]);
        if (bytes && !callback(pairs.keys[i], *bytes)) {
            return false;
        }
    }
    return true;
}

int64_t Partition::ApproxDocCount() const {
    // Counts the pairs of the first 1/t of the heads and scales up: with t = 32 that is 2,048
    // heads, and 10 pairs there give 320. An empty sample is retried over twice as many heads, up
    // to a quarter of the table. A result of 0 means that quarter is empty, not that the table is.
    for (int64_t t : {32, 16, 8, 4}) {
        const int64_t k = lookup->CountPartition(0, t);
        if (k > 0) {
            return static_cast<int64_t>(static_cast<double>(k) * static_cast<double>(t));
        }
    }
    return 0;
}

Status Partition::Clear() {
    // Both operations run before either result is looked at.
    return report("clear", {{&col.File.Path, col.Clear()}, {&lookup->File.Path, lookup->Clear()}});
}

int64_t Partition::RepairLookup() {
    const auto pairs = lookup->GetPartition(0, 1);
    std::unordered_map<int64_t, int64_t> kept;  // id -> physical id
    std::vector<std::pair<int64_t, int64_t>> dropped;
    for (size_t i = 0; i < pairs.keys.size(); i++) {
        const int64_t id = pairs.keys[i], physical = pairs.values[i];
        if (!col.View(physical)) {
            dropped.emplace_back(id, physical);
            continue;
        }
        auto [it, fresh] = kept.emplace(id, physical);
        if (fresh) continue;
        dropped.emplace_back(id, std::min(it->second, physical));
        it->second = std::max(it->second, physical);
    }
    for (const auto& [id, physical] : dropped) {
        lookup->Remove(id, physical);
        auto live = kept.find(id);
        if (live != kept.end() && live->second != physical) [[maybe_unused]]
            auto freed = col.Delete(physical);
    }
    return static_cast<int64_t>(dropped.size());
}

Status Partition::Sync() {
    return report("sync", {{&col.File.Path, col.Sync()}, {&lookup->File.Path, lookup->Sync()}});
}

Status Partition::Release() {
    return report("release",
                  {{&col.File.Path, col.Release()}, {&lookup->File.Path, lookup->Release()}});
}

Status Partition::Close() {
    return report("close", {{&col.File.Path, col.Close()}, {&lookup->File.Path, lookup->Close()}});
}

Result<std::unique_ptr<Partition>> OpenPartition(std::string colPath, std::string lookupPath,
                                                 Env& env) {
    auto col = OpenCollection(std::move(colPath), env);
    if (!col) {
        return std::unexpected(col.error());
    }
    auto lookup = OpenHashTable(std::move(lookupPath), env);
    if (!lookup) {
        return std::unexpected(lookup.error());
    }
    return std::make_unique<Partition>(std::move(*col), std::move(*lookup));
}

}  // namespace kelvox::engine::data
