#include "json/value.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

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

namespace {

// Byte order of keys, settled by the first byte when it differs (as it
// mostly does) without a call.
int CompareKeys(const std::string& a, const std::string& b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
    return a.compare(b);
}

}  // namespace

void Object::sort_keys() {
    // Documents written from sorted objects come back sorted: nothing to do.
    auto unordered = std::adjacent_find(
        members_.begin(), members_.end(),
        [](const Member& a, const Member& b) { return CompareKeys(a.first, b.first) >= 0; });
    if (unordered == members_.end()) return;
    // Order the positions by key, the later of equal keys first, as JSON
    // readers give the later member precedence; then move the members into
    // that order along the permutation's cycles (members hold whole values:
    // each is moved about once) and drop the earlier ones of equal keys.
    const std::size_t n = members_.size();
    std::array<std::uint32_t, 32> small;
    std::vector<std::uint32_t> large;
    std::uint32_t* order = small.data();
    if (n > small.size()) {
        large.resize(n);
        order = large.data();
    }
    std::iota(order, order + n, 0u);
    std::sort(order, order + n, [this](std::uint32_t a, std::uint32_t b) {
        int c = CompareKeys(members_[a].first, members_[b].first);
        return c < 0 || (c == 0 && a > b);
    });
    // Position k receives the member at order[k]; a placed position is
    // marked by order[k] == k.
    for (std::uint32_t k = 0; k < n; ++k) {
        if (order[k] == k) continue;
        Member held = std::move(members_[k]);
        std::uint32_t j = k;
        while (order[j] != k) {
            std::uint32_t from = order[j];
            members_[j] = std::move(members_[from]);
            order[j] = j;
            j = from;
        }
        members_[j] = std::move(held);
        order[j] = j;
    }
    auto same_key = [](const Member& a, const Member& b) { return a.first == b.first; };
    members_.erase(std::unique(members_.begin(), members_.end(), same_key), members_.end());
}

bool Object::operator==(const Object& other) const {
    return members_ == other.members_;
}

}  // namespace kelvox::json
