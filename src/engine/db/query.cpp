// Query evaluation (EvalQuery, EvalLookup of engine.h): a query is answered
// from a collection's indexes into a set of document ids. Holds the
// database's schema lock shared for the whole evaluation and index files'
// locks shared one at a time, so queries run in parallel with each other and
// with document writes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/db/col.h"
#include "engine/db/db.h"
#include "engine/engine.h"
#include "engine/notice/notice.h"

namespace kelvox::engine {

namespace {

using json::Object;
using json::Value;

// Ranges of at most this many values are always walked value by value.
constexpr std::int64_t kNarrowRange = 1000;

// Text kept as a raw number counts only if it is consumed whole and fits a double, so "1e999"
// yields nothing. Results are doubles, so integers beyond 2^53 may be rounded.
std::optional<double> NumberOf(const Value& v) {
    if (const double* d = v.if_number()) return *d;
    if (v.is_raw_number()) {
        const std::string& text = v.as_raw_number().text;
        double d = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec == std::errc() && ptr == text.data() + text.size()) return d;
    }
    return std::nullopt;
}

// Truncates toward zero, saturating at the ends of the 64-bit range.
std::int64_t TruncateToInt64(double d) {
    // Tested first because NaN fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(d)) return 0;
    // The largest 64-bit integer has no exact double, so the test is against 2^63 itself, the
    // first value that no longer fits. In range, 2.9 becomes 2 and -2.9 becomes -2.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Plain decimal integer text as an integer (optional sign), like a document id.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    // from_chars accepts a minus sign but no plus sign, so the plus is removed by hand. "+7" gives
    // 7, and "+-7" is refused here because the rest would otherwise parse as -7.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Refuses a lone "+", trailing characters and numbers outside 64 bits. Leading zeros are
    // accepted, so "007" gives 7.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// The integer whose text form is exactly text ("-12", not "+12", "012" or "-0").
std::optional<std::int64_t> ParseIntegerTextForm(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '+') return std::nullopt;
    // A leading zero is allowed only when it is the whole text: "0" passes, "012" fails on the
    // digit count and "-0" on the text length.
    if (digits[0] == '0' && (digits.size() > 1 || text.size() > 1)) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Stopping short of the end rules out forms such as "1.5" or "1e3", and the error code rules
    // out overflow.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// A string is compared directly, which avoids building its text form. Types are not compared, so
// the string "5" matches a text of "5" that came from a number.
bool TextFormEquals(const Value& v, std::string_view text) {
    if (const auto* s = v.if_string()) return *s == text;
    return TextForm(v) == text;
}

// Whether v's text form is that of `looked` (whose text form is text). Two
// numbers have the same shortest round-trip text when they are the same
// number with the same sign (0 and -0 differ), so they are compared as such.
bool SameTextForm(const Value& v, const Value& looked, std::string_view text) {
    const double* a = v.if_number();
    const double* b = looked.if_number();
    if (a && b) return *a == *b && std::signbit(*a) == std::signbit(*b);
    return TextFormEquals(v, text);
}

Path PathOf(const json::Array& segments) {
    Path path;
    path.reserve(segments.size());
    // Segments need not be strings; a number in the path is used by its text form.
    for (const auto& s : segments) path.push_back(TextForm(s));
    return path;
}

// "limit": absent, zero or negative means none (0).
std::expected<std::int64_t, std::string> LimitOf(const Object& query) {
    const Value* limit = query.find("limit");
    if (!limit) return 0;
    auto n = NumberOf(*limit);
    if (!n)
        return std::unexpected(
            fmt::format("Expecting `limit` as a number, but {} given", TextForm(*limit)));
    return std::max<std::int64_t>(TruncateToInt64(*n), 0);
}

class Evaluator {
public:
    Evaluator(ColImpl& col, CheckedDocs* checked) : col_(col), checked_(checked) {}

    Status eval(const Value& query, IdSet& result) {
        switch (query.kind()) {
            case Value::Kind::Array:
                return evalUnion(query.as_array(), result);
            case Value::Kind::String:
                return evalString(query.as_string(), result);
            case Value::Kind::Object:
                return evalObject(query, result);
            // Numbers, booleans and null are no error; they simply select nothing.
            default:
                return {};
        }
    }

    // The documents whose value at `path` has `value`'s text form, at most
    // `limit` (0: all) candidates from the index; queryText names the query
    // in the error of a path without an index.
    template <typename QueryText>
    Status lookup(const Path& path, const Value& value, std::int64_t limit, IdSet& result,
                  QueryText queryText) {
        std::string text = TextForm(value);
        std::int64_t key = StrHashText(text);
        std::string indexName = IndexName(path);
        if (!col_.hasIndex(indexName))
            return std::unexpected(
                fmt::format("Please index {} and retry query {}", indexName, queryText()));
        for (std::int64_t id : col_.hashScan(indexName, key, limit)) {
            if (result.contains(id)) continue;
            auto doc = col_.read(id, false);
            if (!doc) continue;
            const auto values = GetIn(*doc, path);
            bool matches = std::any_of(values.begin(), values.end(), [&](const Value* v) {
                return SameTextForm(*v, value, text);
            });
            if (!matches) continue;
            result.insert(id);
            if (checked_ && checked_->docs.size() < checked_->capacity)
                checked_->docs.insert_or_assign(id, std::move(*doc));
        }
        return {};
    }

private:
    Status evalUnion(const json::Array& queries, IdSet& result) {
        // An empty list succeeds and leaves the result as it is; the first failing subquery ends
        // the evaluation.
        for (const auto& q : queries)
            if (auto st = eval(q, result); !st) return st;
        return {};
    }

    Status evalString(const std::string& text, IdSet& result) {
        if (text == "all") return evalAllIDs(result);
        auto id = ParseDecimal(text);
        if (!id) return std::unexpected(fmt::format("{} is not a document PK ID", text));
        // The id is not looked up, so the result can name a document that does not exist.
        result.insert(*id);
        return {};
    }

    Status evalObject(const Value& query, IdSet& result) {
        const Object& obj = query.as_object();
        // The order of these tests decides when a query holds several operations: one with both
        // "eq" and "n" runs as a lookup, and "n" is ignored.
        if (const Value* v = obj.find("eq")) return lookup(*v, query, result);
        if (const Value* v = obj.find("has")) return pathExistence(*v, query, result);
        if (const Value* v = obj.find("n")) return intersect(*v, result);
        if (const Value* v = obj.find("c")) return complement(*v, result);
        if (const Value* v = obj.find("int-from")) return intRange(*v, query, result);
        if (const Value* v = obj.find("int from")) return intRange(*v, query, result);
        return std::unexpected(fmt::format(
            "Query {} does not contain any operation (lookup/union/etc)", TextForm(query)));
    }

    Status evalAllIDs(IdSet& result) {
        col_.forEachDoc(
            [&](std::int64_t id, std::string_view) {
                // Only the id is needed, so the stored text is not parsed.
                result.insert(id);
                return true;
            },
            false);
        return {};
    }

    Status lookup(const Value& value, const Value& query, IdSet& result) {
        const Object& obj = query.as_object();
        const Value* in = obj.find("in");
        if (!in) return std::unexpected("Missing lookup path `in`");
        if (!in->is_array())
            return std::unexpected(
                fmt::format("Expecting vector lookup path `in`, but {} given", TextForm(*in)));
        Path path = PathOf(in->as_array());
        auto limit = LimitOf(obj);
        if (!limit) return std::unexpected(limit.error());
        // The query's text is built inside the callback, so that its cost is paid only when the
        // index is missing.
        return lookup(path, value, *limit, result, [&] { return TextForm(query); });
    }

    Status pathExistence(const Value& pathValue, const Value& query, IdSet& result) {
        if (!pathValue.is_array())
            return std::unexpected(
                fmt::format("Expecting vector path, but {} given", TextForm(pathValue)));
        Path path = PathOf(pathValue.as_array());
        auto limit = LimitOf(query.as_object());
        if (!limit) return std::unexpected(limit.error());
        std::string indexName = IndexName(path);
        if (!col_.hasIndex(indexName))
            return std::unexpected(
                fmt::format("Please index {} and retry query {}", PathText(path), TextForm(query)));
        std::int64_t counter = 0;
        forEachIndexPass(indexName, [&](const std::vector<std::int64_t>& ids) {
            for (std::int64_t id : ids) {
                result.insert(id);
                if (++counter == *limit) return false;
            }
            return true;
        });
        return {};
    }

    // Calls visit with the document ids of every entry of an index, in
    // passes of about 4,000 documents per index file. Each pass is copied
    // under the file's lock held shared; visit runs after it is released, so
    // it may read documents. Stops when visit returns false.
    template <typename Visit>
    void forEachIndexPass(const std::string& indexName, Visit&& visit) {
        // The pass count grows with the approximate number of documents, which bounds how many ids
        // are copied and how long each lock is held.
        std::int64_t partDiv = ScanPassCount(col_.approxDocCount(false), col_.numParts());
        for (std::int64_t i = 0; i < col_.numParts(); ++i) {
            HashTable* file = col_.indexFileAt(indexName, i);
            for (std::int64_t j = 0; j < partDiv; ++j) {
                std::vector<std::int64_t> ids;
                {
                    // Each pass locks anew, so writers can get in between passes and the walk is
                    // not a single snapshot of the index.
                    std::shared_lock lock(file->Lock);
                    ids = std::move(file->GetPartition(j, partDiv).values);
                }
                if (!visit(ids)) return;
            }
        }
    }

    Status intersect(const Value& operand, IdSet& result) {
        if (!operand.is_array())
            return std::unexpected(
                fmt::format("Expecting a vector of sub-queries, but {} given", TextForm(operand)));
        bool first = true;
        for (const auto& q : operand.as_array()) {
            IdSet sub;
            if (auto st = eval(q, sub); !st) return st;
            // The first subquery's ids are taken over whole, since intersecting with an empty set
            // would leave nothing. Later ones only remove: {1,2,3} followed by {2,3,4} leaves
            // {2,3}.
            if (first) {
                result = std::move(sub);
                first = false;
                continue;
            }
            // Later subqueries are still evaluated when nothing is left, so their errors are
            // reported as well.
            std::erase_if(result, [&](std::int64_t id) { return !sub.contains(id); });
        }
        return {};
    }

    Status complement(const Value& operand, IdSet& result) {
        if (!operand.is_array())
            return std::unexpected(
                fmt::format("Expecting a vector of sub-queries, but {} given", TextForm(operand)));
        for (const auto& q : operand.as_array()) {
            IdSet sub;
            if (auto st = eval(q, sub); !st) return st;
            // Each id is toggled: removed if present, added if not. From an empty set, {1,2} and
            // then {2,3} give {1,3}; in general an id stays when an odd number of subqueries
            // return it.
            for (std::int64_t id : sub)
                if (!result.erase(id)) result.insert(id);
        }
        return {};
    }

    Status intRange(const Value& fromValue, const Value& query, IdSet& result) {
        const Object& obj = query.as_object();
        const Value* in = obj.find("in");
        if (!in) return std::unexpected("Missing path `in`");
        if (!in->is_array())
            return std::unexpected(
                fmt::format("Expecting vector path `in`, but {} given", TextForm(*in)));
        Path path = PathOf(in->as_array());
        auto limit = LimitOf(obj);
        if (!limit) return std::unexpected(limit.error());
        auto from = NumberOf(fromValue);
        if (!from)
            return std::unexpected(fmt::format("Expecting `int-from` as an integer, but {} given",
                                               TextForm(fromValue)));
        const Value* toValue = obj.find("int-to");
        if (!toValue) toValue = obj.find("int to");
        if (!toValue) return std::unexpected("Missing `int-to`");
        auto to = NumberOf(*toValue);
        if (!to)
            return std::unexpected(
                fmt::format("Expecting `int-to` as an integer, but {} given", TextForm(*toValue)));
        IntRangeBounds range{TruncateToInt64(*from), TruncateToInt64(*to)};
        if (range.width() > 1000)
            notice::CritNoRepeat(
                "Query {} involves index lookup on more than 1000 values, which can be very "
                "inefficient",
                TextForm(query));
        std::string indexName = IndexName(path);
        if (!col_.hasIndex(indexName))
            return std::unexpected(
                fmt::format("Please index {} and retry query {}", PathText(path), TextForm(query)));
        if (range.width() <= kNarrowRange ||
            static_cast<unsigned __int128>(range.width()) <= estimateEntries(indexName))
            walkValues(indexName, range, *limit, result);
        else
            walkEntries(indexName, path, range, *limit, result);
        return {};
    }

    // Keeps the bounds in the order given, because walkValues follows that direction; low and high
    // serve plain range tests.
    struct IntRangeBounds {
        std::int64_t from, to;
        // |to - from|, exact over the whole 64-bit range.
        unsigned __int128 width() const {
            // Subtracting in 128 bits avoids overflow for bounds at opposite ends of the range.
            // The width is one less than the number of integers covered: 3 to 7 has width 4 but
            // five values.
            return from <= to ? static_cast<unsigned __int128>(static_cast<__int128>(to) - from)
                              : static_cast<unsigned __int128>(static_cast<__int128>(from) - to);
        }
        std::int64_t low() const { return std::min(from, to); }
        std::int64_t high() const { return std::max(from, to); }
    };

    // One hash lookup per integer of the range, from `from` towards `to`.
    // Entries of other values with the same hash are admitted.
    void walkValues(const std::string& indexName, const IntRangeBounds& range, std::int64_t limit,
                    IdSet& result) {
        std::int64_t added = 0;
        const std::int64_t step = range.from <= range.to ? 1 : -1;
        for (std::int64_t v = range.from;; v += step) {
            for (std::int64_t id : col_.hashScan(indexName, StrHashInt(v), limit)) {
                result.insert(id);
                if (limit > 0 && ++added == limit) return;
            }
            if (v == range.to) return;
        }
    }

    // For ranges wider than the index: reads the documents the index refers
    // to and selects those whose value at the path is the text form of an
    // integer in the range. Cost is bounded by the index's size.
    void walkEntries(const std::string& indexName, const Path& path, const IntRangeBounds& range,
                     std::int64_t limit, IdSet& result) {
        std::int64_t added = 0;
        // Kept apart from result, which may already hold ids from other subqueries. It makes sure
        // a document with several index entries is read and counted once.
        IdSet seen;
        forEachIndexPass(indexName, [&](const std::vector<std::int64_t>& ids) {
            for (std::int64_t id : ids) {
                if (!seen.insert(id).second) continue;
                auto doc = col_.read(id, false);
                if (!doc) continue;
                for (const Value* v : GetIn(*doc, path)) {
                    // Compares by text form, so a string "7" counts like the number 7, while 7.5
                    // does not.
                    auto n = ParseIntegerTextForm(TextForm(*v));
                    if (!n || *n < range.low() || *n > range.high()) continue;
                    result.insert(id);
                    // With a limit, the documents found first in index file order are chosen, not
                    // those nearest to the starting bound.
                    if (limit > 0 && ++added == limit) return false;
                    // One matching value admits the document; going on would count it against the
                    // limit again.
                    break;
                }
            }
            return true;
        });
    }

    // Estimated number of entries of an index, from a sample of its files.
    unsigned __int128 estimateEntries(const std::string& indexName) {
        unsigned __int128 total = 0;
        for (std::int64_t i = 0; i < col_.numParts(); ++i) {
            HashTable* file = col_.indexFileAt(indexName, i);
            std::shared_lock lock(file->Lock);
            // Counts the smallest share first and turns to a larger one only if it was empty. With
            // nothing in one thirty-second but 3 entries in one sixteenth, the file counts as 48.
            // A file whose four samples are all empty adds 0.
            for (std::int64_t t : {32, 16, 8, 4}) {
                if (std::int64_t n = file->CountPartition(0, t); n > 0) {
                    total += static_cast<unsigned __int128>(n) * t;
                    break;
                }
            }
        }
        return total;
    }

    ColImpl& col_;
    // May be null, when the caller does not want the documents read during lookups.
    CheckedDocs* checked_;
};

}  // namespace

// Hands the document over and drops its entry, so a second call for the same id returns nothing
// and the place becomes free under the capacity.
std::optional<json::Value> CheckedDocs::take(std::int64_t id) {
    auto it = docs.find(id);
    if (it == docs.end()) return std::nullopt;
    std::optional<json::Value> doc(std::move(it->second));
    docs.erase(it);
    return doc;
}

// The collection must be a ColImpl, as the cast is unchecked. The result set is not cleared first,
// so callers normally pass an empty one.
Status EvalQuery(const json::Value& query, Col& col, IdSet& result, CheckedDocs* checked) {
    auto& impl = static_cast<ColImpl&>(col);
    std::shared_lock lock(impl.db().schemaLock());
    if (impl.closed()) return std::unexpected(impl.closedError());
    return Evaluator(impl, checked).eval(query, result);
}

Status EvalQuery(const Query& query, Col& col, IdSet& result, CheckedDocs* checked) {
    return EvalQuery(query.Json(), col, result, checked);
}

Status EvalLookup(std::string_view field, const json::Value& value, std::int64_t limit, Col& col,
                  IdSet& result, CheckedDocs* checked) {
    auto& impl = static_cast<ColImpl&>(col);
    std::shared_lock lock(impl.db().schemaLock());
    if (impl.closed()) return std::unexpected(impl.closedError());
    // The field is a single path segment and is not split, so "a.b" names one key.
    const Path path{std::string(field)};
    // Rebuilds the query as Query::Eq would write it, so the error for a missing index names the
    // same query; it is called only for that error.
    auto queryText = [&] {
        Object query;
        query.push_back("eq", value);
        query.push_back("in", json::Array{Value(std::string(field))});
        if (limit >= 1) query.push_back("limit", Value(limit));
        return TextForm(query);
    };
    // A negative limit becomes 0, which means all candidates.
    return Evaluator(impl, checked)
        .lookup(path, value, std::max<std::int64_t>(limit, 0), result, queryText);
}

namespace {

json::Array PathArray(const Path& path) {
    json::Array segments;
    for (const auto& segment : path) segments.push_back(Value(segment));
    return segments;
}

// Members go in ascending order of their names, as parsed queries have them
// (the text form of a query names it in errors); "limit", last, only when
// positive.
Value WithLimit(Object query, std::int64_t limit) {
    if (limit > 0) query.push_back("limit", Value(limit));
    return query;
}

}  // namespace

Query Query::All() {
    return Query(Value(std::string("all")));
}

// The id goes in as text because the evaluator reads ids from strings; a JSON number as a query
// would select nothing.
Query Query::Id(std::int64_t id) {
    return Query(Value(std::to_string(id)));
}

Query Query::Eq(const Path& path, json::Value value, std::int64_t limit) {
    Object query;
    query.push_back("eq", std::move(value));
    query.push_back("in", PathArray(path));
    return Query(WithLimit(std::move(query), limit));
}

Query Query::Has(const Path& path, std::int64_t limit) {
    Object query;
    query.push_back("has", PathArray(path));
    return Query(WithLimit(std::move(query), limit));
}

Query Query::IntRange(const Path& path, std::int64_t from, std::int64_t to, std::int64_t limit) {
    Object query;
    // "in" sorts before "int-from", and "limit" after "int-to", which gives the ascending order of
    // names.
    query.push_back("in", PathArray(path));
    query.push_back("int-from", Value(from));
    query.push_back("int-to", Value(to));
    return Query(WithLimit(std::move(query), limit));
}

Query Query::Union(std::vector<Query> queries) {
    // A union is written as a bare array with no operator name; without queries it is an empty
    // array, which selects nothing.
    json::Array all;
    for (auto& q : queries) all.push_back(std::move(q.value_));
    return Query(std::move(all));
}

Query Query::Of(std::string_view op, std::vector<Query> queries) {
    Object query;
    // Reuses the array that Union builds as the operand, since the evaluator expects a list of
    // subqueries under the operator's name.
    query.push_back(std::string(op), Union(std::move(queries)).value_);
    return Query(std::move(query));
}

Query Query::Intersect(std::vector<Query> queries) {
    return Of("n", std::move(queries));
}

// Combines by toggling ids, so with two queries it selects the documents found by exactly one of
// them.
Query Query::Complement(std::vector<Query> queries) {
    return Of("c", std::move(queries));
}

}  // namespace kelvox::engine
