#include "simulator/store/listing_memo.h"

#include <algorithm>
#include <span>

namespace kelvox::sim {

ListingOrder ListingMemo::Find(const std::string& key, std::uint64_t writes, std::int64_t now) {
    std::lock_guard lock(mu_);
    if (!enabled_) return nullptr;
    dropIdle(now);
    auto entry = std::ranges::find(entries_, key, &Entry::key);
    if (entry == entries_.end() || entry->writes != writes) return nullptr;
    entry->used = now;
    return entry->order;
}

void ListingMemo::Keep(const std::string& key, std::uint64_t writes, ListingOrder order,
                       std::int64_t now) {
    std::lock_guard lock(mu_);
    if (!enabled_ || !order || order->size() > limits_.numbers) return;
    std::erase_if(entries_, [&](const Entry& entry) { return entry.key == key; });
    dropIdle(now);
    // The least recently used others go until the bounds hold with it.
    entries_.push_back({key, writes, std::move(order), now});
    while (entries_.size() > limits_.listings || numbersHeld() > limits_.numbers) {
        auto others = std::span(entries_).first(entries_.size() - 1);
        auto oldest = std::ranges::min_element(others, {}, &Entry::used);
        entries_.erase(entries_.begin() + (oldest - others.begin()));
    }
}

void ListingMemo::SetEnabled(bool enabled) {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
}

void ListingMemo::dropIdle(std::int64_t now) {
    std::erase_if(entries_,
                  [&](const Entry& entry) { return now - entry.used > limits_.idle_seconds; });
}

std::size_t ListingMemo::numbersHeld() const {
    std::size_t held = 0;
    for (const auto& entry : entries_) held += entry.order->size();
    return held;
}

}  // namespace kelvox::sim
