#include "simulator/store/documents.h"

#include "simulator/common/messages.h"

namespace kelvox::sim {

namespace query {

json::Value Eq(const std::string& path, json::Value value) {
    json::Object q;
    q.set("in", json::Array{json::Value(path)});
    q.set("eq", std::move(value));
    return q;
}

json::Value Has(const std::string& path) {
    json::Object q;
    q.set("has", json::Array{json::Value(path)});
    return q;
}

json::Value Intersect(json::Array queries) {
    json::Object q;
    q.set("n", std::move(queries));
    return q;
}

json::Value Complement(json::Array queries) {
    json::Object q;
    q.set("c", std::move(queries));
    return q;
}

json::Value IntRange(const std::string& path, std::int64_t from, std::int64_t to) {
    json::Object q;
    q.set("in", json::Array{json::Value(path)});
    q.set("int-from", json::Value(from));
    q.set("int-to", json::Value(to));
    return q;
}

}  // namespace query

// ---- Selection -------------------------------------------------------------------

Selection& Selection::Equal(const std::string& path, json::Value value) {
    if (conditions_.empty()) plain_.emplace(path, value);
    conditions_.push_back(query::Eq(path, std::move(value)));
    return *this;
}

Selection& Selection::Where(json::Value condition) {
    conditions_.push_back(std::move(condition));
    return *this;
}

const std::pair<std::string, json::Value>* Selection::Lookup() const {
    return conditions_.size() == 1 && plain_ ? &*plain_ : nullptr;
}

json::Value Selection::Query() const {
    if (conditions_.empty()) return json::Value("all");
    if (conditions_.size() == 1) return conditions_.front();
    return query::Intersect(conditions_);
}

// ---- Documents -------------------------------------------------------------------

Documents::Documents(std::unique_ptr<engine::DB> db) : db_(std::move(db)) {}

Documents::~Documents() {
    if (db_) (void)db_->Close();
}

std::shared_ptr<engine::Col> Documents::Use(Collection collection) const {
    return db_->Use(std::string(CollectionName(collection)));
}

// ---- AccountChange ---------------------------------------------------------------

AccountChange::AccountChange(Documents& docs) : docs_(&docs) {
    docs.account_mu_.lock();
    ++docs.depth_;
    if (docs.account_marks_) mark_ = docs.account_marks_->BeginWork();
}

void AccountChange::unlock() {
    if (!docs_) return;
    Documents& docs = *docs_;
    docs_ = nullptr;
    if (docs.depth_ == 1 && docs.failed_) {
        // The repair runs under this hold; its own writes may fail too.
        docs.failed_ = false;
        auto repaired = docs.repair_ ? docs.repair_() : Result<>();
        for (Collection collection : kAccountCollections) docs.wrote(collection);
        if (!repaired || docs.failed_) {
            dlog("A change of the account failed and could not be repaired now: {}",
                 repaired ? "a write failed" : repaired.error());
            keep_ = true;
        }
        docs.failed_ = false;
    }
    if (keep_) docs.kept_marks_.push_back(std::move(mark_));
    mark_ = {};
    --docs.depth_;
    docs.account_mu_.unlock();
}

Result<engine::IdSet> Documents::Eval(Collection collection, const json::Value& query,
                                      engine::CheckedDocs* checked) {
    auto col = Use(collection);
    if (!col) return Panic(fmt::format("Collection {} does not exist", CollectionName(collection)));
    // Numbers of a query are already 64-bit floats in an untyped value, the
    // form the evaluator compares.
    engine::IdSet result;
    if (auto ok = engine::EvalQuery(query, *col, result, checked); !ok) return Panic(ok.error());
    return result;
}

Result<engine::IdSet> Documents::queryDB(Collection collection, const std::string& path,
                                         const json::Value& value, std::int64_t limit,
                                         engine::CheckedDocs* checked) {
    auto col = Use(collection);
    if (!col) return std::unexpected(std::string("Queried column does not exist"));
    engine::IdSet result;
    if (auto ok = engine::EvalLookup(path, value, limit, *col, result, checked); !ok)
        return Panic(ok.error());
    return result;
}

Result<engine::IdSet> Documents::Find(Collection collection, const Selection& selection,
                                      engine::CheckedDocs* checked) {
    if (const auto* lookup = selection.Lookup())
        return queryDB(collection, lookup->first, lookup->second, 0, checked);
    return Eval(collection, selection.Query(), checked);
}

std::int64_t Documents::DeleteAll(Collection collection) {
    auto col = Use(collection);
    if (!col) return 0;
    std::vector<std::int64_t> ids;
    col->ForEachDoc([&](std::int64_t id, std::string_view) {
        ids.push_back(id);
        return true;
    });
    for (auto id : ids) (void)col->Delete(id);
    wrote(collection);
    return static_cast<std::int64_t>(ids.size());
}

Result<ListingOrder> Documents::Remembered(
    Collection collection, const std::string& key,
    const std::function<Result<std::vector<std::int64_t>>()>& gather) {
    const std::string full_key = fmt::format("{}/{}", CollectionName(collection), key);
    // Counted before gathering: a write during the gathering makes the
    // next call gather again.
    const std::uint64_t writes = Writes(collection);
    if (auto kept = listings_.Find(full_key, writes, Now())) return kept;
    auto ids = gather();
    if (!ids) return std::unexpected(ids.error());
    auto order = std::make_shared<const std::vector<std::int64_t>>(std::move(*ids));
    listings_.Keep(full_key, writes, order, Now());
    return order;
}

}  // namespace kelvox::sim
