#include "simulator/store/event_log.h"

#include <algorithm>

#include "simulator/common/messages.h"

namespace kelvox::sim {

EventLogStore::EventLogStore(Documents& docs)
    : docs_(docs), queue_(std::make_unique<LogQueue>([this](LogEntry entry) {
          std::lock_guard storing(storing_);
          insertReported(std::move(entry));
      })) {}

EventLogStore::~EventLogStore() {
    queue_.reset();
}

void EventLogStore::NumberOnFromStored() {
    auto ids = storedIds();
    if (!ids.empty()) next_id_ = *std::max_element(ids.begin(), ids.end()) + 1;
    std::lock_guard settled(settled_mutex_);
    settled_ = next_id_ - 1;
}

Result<> EventLogStore::insert(LogEntry entry) {
    const std::int64_t id = entry.id;
    const std::size_t printed_size = entry.printed_size;
    // The document is the entry's compact text decoded again (as
    // ConvertTypeToMap makes it); that text gives its size, written out only
    // for an entry that may be near the limit (not one whose printed text,
    // never shorter, is within it).
    json::Value value = json::ToValue(std::move(entry));
    const auto limit = static_cast<std::size_t>(kMaxDocumentBytes);
    const bool may_pass = printed_size == 0 || printed_size > limit;
    if (may_pass && json::CompactLengthBound(value) > limit && json::Write(value).size() > limit) {
        dlog(
            "The size of the document you're trying to insert in the logs table is too large. "
            "Skipping.");
        return {};
    }
    // The stored text is written straight from the entry; the index entry
    // (the date, a plain text) is the same in the entry as in that text.
    auto text = json::RoundTripText(value);
    if (!text) return Panic(text.error());
    auto col = docs_.Use(Collection::kEventLog);
    if (!col) return Panic("Collection event_log does not exist");
    if (auto stored = col->InsertEncodedAs(id, *text, value); !stored) return Panic(stored.error());
    if (limit_ > 0) {
        ids_.insert(id);
        trim(*col);
    }
    return {};
}

void EventLogStore::insertReported(LogEntry entry) {
    const std::int64_t id = entry.id;
    if (auto stored = insert(std::move(entry)); !stored) dpanic(stored.error());
    markSettled(id);
}

void EventLogStore::markSettled(std::int64_t id) {
    settled_ring_[static_cast<std::size_t>(id) % kSettledRing].store(id, std::memory_order_release);
}

std::int64_t EventLogStore::Settled() {
    std::lock_guard settled(settled_mutex_);
    const std::int64_t newest = next_id_.load() - 1;
    while (settled_ < newest) {
        const std::int64_t next = settled_ + 1;
        // A later number at the place means this one's turn passed long ago.
        if (settled_ring_[static_cast<std::size_t>(next) % kSettledRing].load(
                std::memory_order_acquire) < next)
            break;
        settled_ = next;
    }
    return settled_;
}

std::optional<LogEntry> EventLogStore::Read(std::int64_t id) {
    auto col = docs_.Use(Collection::kEventLog);
    if (!col) return std::nullopt;
    auto doc = col->Read(id);
    if (!doc) return std::nullopt;
    LogEntry entry;
    if (!ConvertLogMapToType(*doc, entry)) return std::nullopt;
    entry.id = id;
    return entry;
}

void EventLogStore::trim(engine::Col& col) {
    while (static_cast<std::int64_t>(ids_.size()) > limit_) {
        (void)col.Delete(*ids_.begin());
        ids_.erase(ids_.begin());
    }
}

std::vector<std::int64_t> EventLogStore::storedIds() {
    std::vector<std::int64_t> ids;
    if (auto col = docs_.Use(Collection::kEventLog)) {
        col->ForEachDoc([&](std::int64_t id, std::string_view) {
            ids.push_back(id);
            return true;
        });
    }
    return ids;
}

Result<> EventLogStore::SetLimit(std::int64_t limit) {
    Flush();
    std::lock_guard storing(storing_);
    limit_ = std::max<std::int64_t>(limit, 0);
    ids_.clear();
    if (limit_ == 0) return {};
    auto ids = storedIds();
    ids_.insert(ids.begin(), ids.end());
    auto col = docs_.Use(Collection::kEventLog);
    if (!col) return Panic("Collection event_log does not exist");
    trim(*col);
    return {};
}

void EventLogStore::Store(LogEntry entry, std::size_t size) {
    entry.id = next_id_.fetch_add(1, std::memory_order_relaxed);
    entry.printed_size = size;
    // Two threads storing at once would contend for the event log's
    // collection, the one waiting held up by whatever holds up the other (a
    // preemption, a page fault in the data file); the second hands its
    // entry over instead.
    if (std::unique_lock storing(storing_, std::try_to_lock); storing)
        return insertReported(std::move(entry));
    queue_->Add(std::move(entry), size);
}

void EventLogStore::Flush() {
    queue_->Flush();
}

void EventLogStore::Clear() {
    Flush();
    std::lock_guard storing(storing_);
    first_kept_ = next_id_.load();
    docs_.DeleteAll(Collection::kEventLog);
    ids_.clear();
}

Result<std::vector<LogEntry>> EventLogStore::FetchAll() {
    Flush();
    auto col = docs_.Use(Collection::kEventLog);
    if (!col) return Panic("Collection event_log does not exist");
    auto ids = docs_.Eval(Collection::kEventLog, json::Value("all"));
    if (!ids) return std::unexpected(ids.error());
    std::vector<std::int64_t> ordered(ids->begin(), ids->end());
    std::sort(ordered.begin(), ordered.end());
    std::vector<LogEntry> entries;
    entries.reserve(ordered.size());
    // An entry that cannot be read or converted is reported and left out.
    for (auto id : ordered) {
        auto doc = col->Read(id);
        if (!doc) {
            dpanic(fmt::format("Skipping document {} of event_log: {}", id, doc.error()));
            continue;
        }
        LogEntry entry;
        if (auto ok = ConvertLogMapToType(*doc, entry); !ok) {
            dpanic(fmt::format("Skipping document {} of event_log: {}", id, ok.error()));
            continue;
        }
        entry.id = id;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace kelvox::sim
