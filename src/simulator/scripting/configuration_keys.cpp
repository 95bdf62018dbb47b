#include "simulator/scripting/configuration_keys.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "json/json.h"
#include "simulator/common/errors.h"
#include "simulator/common/request_values.h"
#include "simulator/scripting/configuration.h"

namespace kelvox::sim {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The keys an object of one kind may hold, what the value of each holds in
// turn (an object or a list of objects of another kind), and for a
// scripted response the response keys its API accepts.
struct Shape {
    std::vector<std::string> keys;
    std::map<std::string, const Shape*> nested;  // by lower-case key
    const ValidResponses* responses = nullptr;

    bool Knows(std::string_view key) const {
        const std::string lower = Lower(key);
        return std::ranges::any_of(keys, [&](const std::string& k) { return Lower(k) == lower; });
    }
    const Shape* Inside(std::string_view key) const {
        auto found = nested.find(Lower(key));
        return found == nested.end() ? nullptr : found->second;
    }
};

template <typename T>
Shape ShapeOf(std::map<std::string, const Shape*> nested = {}) {
    Shape shape;
    std::apply([&](const auto&... field) { (shape.keys.emplace_back(field.key), ...); },
               T::kJsonFields);
    shape.nested = std::move(nested);
    return shape;
}

const Shape& LicenseShape() {
    static const Shape shape = ShapeOf<License>();
    return shape;
}

const Shape& UserShape() {
    static const Shape shape = ShapeOf<User>({{"licenses", &LicenseShape()}});
    return shape;
}

// The scripted-response shape of each list, with its API's response keys
// (a list without a table: its response names are not checked).
std::vector<Shape> ResponseShapes(ScriptedListTables tables) {
    std::vector<Shape> made;
    for (std::size_t i = 0; i < ResponseListFields().size(); ++i) {
        made.push_back(ShapeOf<Response>({{"license", &LicenseShape()}, {"users", &UserShape()}}));
        if (i < tables.size()) made.back().responses = tables[i];
    }
    return made;
}

// The shape of a document; its response lists point into `lists`.
Shape DocumentShape(const std::vector<Shape>& lists) {
    static const Shape token = ShapeOf<TokenConfiguration>();
    static const Shape insertion = ShapeOf<LicenseConcurrentAction>({{"license", &LicenseShape()}});
    static const Shape association = ShapeOf<UserConcurrentAction>({{"user_list", &UserShape()}});
    Shape document = ShapeOf<Configuration>({{"stoken", &token},
                                             {"license_insertions", &insertion},
                                             {"associate_users", &association}});
    const auto& fields = ResponseListFields();
    for (std::size_t i = 0; i < fields.size(); ++i)
        document.nested[Lower(fields[i].key)] = &lists[i];
    static const Shape network = ShapeOf<NetworkRule>();
    for (const auto& f : NetworkListFields()) document.nested[Lower(f.key)] = &network;
    return document;
}

void CheckResponse(const json::Value& value, const ValidResponses& table, const std::string& where,
                   std::vector<UnknownName>& found) {
    if (!value.is_string()) return;
    const std::string name = Lower(TrimSpace(value.as_string()));
    if (table.contains(name)) return;
    std::vector<std::string> known;
    for (const auto& entry : table.entries) known.push_back(entry.first);
    found.push_back(
        {UnknownName::Kind::kResponse, where, value.as_string(), NearestName(name, known)});
}

void Walk(const json::Value& value, const Shape& shape, const std::string& where,
          std::vector<UnknownName>& found) {
    if (value.is_array()) {
        std::size_t i = 0;
        for (const json::Value& element : value.as_array())
            Walk(element, shape, fmt::format("{}[{}]", where, i++), found);
        return;
    }
    if (!value.is_object()) return;
    for (const auto& [key, member] : value.as_object()) {
        const std::string at = where.empty() ? key : where + "." + key;
        if (!shape.Knows(key)) {
            found.push_back({UnknownName::Kind::kKey, at, key, NearestName(key, shape.keys)});
            continue;
        }
        if (const Shape* inside = shape.Inside(key)) Walk(member, *inside, at, found);
        if (shape.responses && Lower(key) == "response")
            CheckResponse(member, *shape.responses, at, found);
    }
}

// Single-character insertions, deletions and replacements from a to b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string UnknownName::Message() const {
    if (kind == Kind::kResponse)
        return fmt::format("unknown response \"{}\" at {} (did you mean \"{}\"?)", name, where,
                           nearest);
    return fmt::format("unknown configuration key {} (did you mean \"{}\"?)", where, nearest);
}

std::string NearestName(std::string_view name, const std::vector<std::string>& known) {
    const std::string lower = Lower(name);
    std::string nearest;
    std::size_t best = 0;
    for (const std::string& candidate : known) {
        std::size_t distance = EditDistance(lower, Lower(candidate));
        if (nearest.empty() || distance < best) {
            nearest = candidate;
            best = distance;
        }
    }
    return nearest;
}

std::vector<UnknownName> UnknownConfigurationNames(std::string_view document,
                                                   ScriptedListTables tables) {
    std::vector<UnknownName> found;
    auto value = json::Parse(document);
    if (!value || !value->is_object()) return found;
    const std::vector<Shape> lists = ResponseShapes(tables);
    Walk(*value, DocumentShape(lists), "", found);
    return found;
}

}  // namespace kelvox::sim
