#include "json/value.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace kelvox::json {

void Object::push_back(std::string key, Value value) {
    members_.emplace_back(std::move(key), std::move(value));
}

void Object::set(std::string key, Value value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return;
    }
    members_.emplace(it, std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
    for (const auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

bool Object::erase(std::string_view key) {
    auto it = std::find_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.first == key; });
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
}

void Object::sort_keys() {
    // Documents written from sorted objects come back sorted: nothing to do.
    auto unordered = std::adjacent_find(members_.begin(), members_.end(),
                                        [](const Member& a, const Member& b) { return !(a.first < b.first); });
    if (unordered == members_.end()) return;
    // Order the positions by key, the later of equal keys first, as JSON
    // readers give the later member precedence; then move each key's winner
    // into place once (members hold whole values: moving them is not free).
    std::vector<std::uint32_t> order(members_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        int c = members_[a].first.compare(members_[b].first);
        return c < 0 || (c == 0 && a > b);
    });
    std::vector<Member> sorted;
    sorted.reserve(members_.size());
    for (std::uint32_t i : order)
        if (sorted.empty() || sorted.back().first != members_[i].first)
            sorted.push_back(std::move(members_[i]));
    members_ = std::move(sorted);
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

}  // namespace kelvox::json
