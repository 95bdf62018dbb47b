// The service token keys, the event log and the client configurations.
#include "simulator/store/database.h"

#include <algorithm>

#include "simulator/store/store_internal.h"

namespace kelvox::sim {

using namespace store_detail;

// ---- Service token keys ------------------------------------------------------------

Result<> Database::SetSToken(const TokenKeys& token) {
    auto doc = ConvertTypeToMap(token);
    if (!doc) return Panic(doc.error());
    auto col = db_->Use("stoken");
    if (!col) return std::unexpected(fmt::format("Error while selecting {} column", "stoken"));
    // Held across the delete and the insert, so the collection keeps one
    // document whatever runs at the same time.
    auto lock = AccountLock();
    std::optional<std::int64_t> previous;
    col->ForEachDoc([&](std::int64_t id, std::string_view) {
        previous = id;
        return false;
    });
    if (previous) (void)col->Delete(*previous);
    if (auto id = col->Insert(*doc); !id) return Panic(id.error());
    return {};
}

// ---- Event log ------------------------------------------------------------------------

Result<> Database::insertLogEntry(LogEntry entry) {
    const std::int64_t id = entry.id;
    const std::size_t printed_size = entry.printed_size;
    // The document is the entry's compact text decoded again (as
    // ConvertTypeToMap makes it); that text gives its size, written out only
    // for an entry that may be near the limit (not one whose printed text,
    // never shorter, is within it).
    json::Value value = json::ToValue(std::move(entry));
    const auto limit = static_cast<std::size_t>(kMaxLogDocumentBytes);
    const bool may_pass = printed_size == 0 || printed_size > limit;
    if (may_pass && json::CompactLengthBound(value) > limit && json::Write(value).size() > limit) {
        dlog("The size of the document you're trying to insert in the logs table is too large. "
             "Skipping.");
        return {};
    }
    // The stored text is written straight from the entry; the index entry
    // (the date, a plain text) is the same in the entry as in that text.
    auto text = json::RoundTripText(value);
    if (!text) return Panic(text.error());
    auto col = db_->Use("event_log");
    if (!col) return Panic("Collection event_log does not exist");
    if (auto stored = col->InsertEncodedAs(id, *text, value); !stored)
        return Panic(stored.error());
    if (log_limit_ > 0) {
        log_ids_.insert(id);
        trimLog(*col);
    }
    return {};
}

void Database::trimLog(engine::Col& col) {
    while (static_cast<std::int64_t>(log_ids_.size()) > log_limit_) {
        (void)col.Delete(*log_ids_.begin());
        log_ids_.erase(log_ids_.begin());
    }
}

std::vector<std::int64_t> Database::storedLogIds() {
    std::vector<std::int64_t> ids;
    if (auto col = db_->Use("event_log")) {
        col->ForEachDoc([&](std::int64_t id, std::string_view) {
            ids.push_back(id);
            return true;
        });
    }
    return ids;
}

Result<> Database::SetLogLimit(std::int64_t limit) {
    FlushLogEntries();
    std::lock_guard storing(log_storing_);
    log_limit_ = std::max<std::int64_t>(limit, 0);
    log_ids_.clear();
    if (log_limit_ == 0) return {};
    auto ids = storedLogIds();
    log_ids_.insert(ids.begin(), ids.end());
    auto col = db_->Use("event_log");
    if (!col) return Panic("Collection event_log does not exist");
    trimLog(*col);
    return {};
}

void Database::StoreLogEntry(LogEntry entry, std::size_t size) {
    entry.id = next_log_id_.fetch_add(1, std::memory_order_relaxed);
    entry.printed_size = size;
    // Two threads storing at once would contend for the event log's
    // collection, the one waiting held up by whatever holds up the other (a
    // preemption, a page fault in the data file); the second hands its
    // entry over instead.
    if (std::unique_lock storing(log_storing_, std::try_to_lock); storing)
        return insertLogEntryReported(std::move(entry));
    log_queue_->Add(std::move(entry), size);
}

void Database::insertLogEntryReported(LogEntry entry) {
    if (auto stored = insertLogEntry(std::move(entry)); !stored) dpanic(stored.error());
}

void Database::FlushLogEntries() { log_queue_->Flush(); }

Result<std::vector<LogEntry>> Database::FetchAllLogs() {
    FlushLogEntries();
    auto col = db_->Use("event_log");
    if (!col) return Panic("Collection event_log does not exist");
    auto ids = Eval(*col, json::Value("all"));
    if (!ids) return Panic(ids.error());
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

// ---- Client configurations --------------------------------------------------------

Result<> Database::SetClientConfig(ClientConfig& context) {
    auto id = insertDocument("client_config", context);
    if (!id) return Panic(id.error());
    context.id = *id;
    return {};
}

void Database::DeleteClientConfig(const ClientConfig& context) {
    if (auto col = db_->Use("client_config")) (void)col->Delete(context.id);
}

Result<std::optional<ClientConfig>> Database::GetClientConfig(const std::string& stoken) {
    auto configs = recordsWith<ClientConfig>("client_config", "sToken", json::Value(stoken), 1);
    if (!configs) return Panic(configs.error());
    return lastRecord(std::move(configs));
}

}  // namespace kelvox::sim
