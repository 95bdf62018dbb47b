// What the stores remember between the pages of a listing: the document
// numbers a listing pages through, in listing order, kept with the number
// of writes its collection had seen before they were gathered. A later call
// for the same listing takes them only while the collection has not been
// written since, so it shows what gathering afresh would show, at the cost
// of its page alone; after a write it gathers again. Bounded in listings
// kept, in numbers held and in time unused; the least recently used goes
// first.
//
// Owned by the Documents (one per store); used through
// Documents::Remembered by the user and license stores. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvox::sim {

// The document numbers of a listing, in listing order; shared by the calls
// that page through it.
using ListingOrder = std::shared_ptr<const std::vector<std::int64_t>>;

class ListingMemo {
public:
    struct Limits {
        std::size_t listings = 16;
        std::size_t numbers = 8'000'000;  // 64 MB of document numbers
        std::int64_t idle_seconds = 600;
    };

    ListingMemo() = default;
    explicit ListingMemo(Limits limits) : limits_(limits) {}

    // The listing kept under `key` when it was gathered after `writes`
    // writes of its collection; null otherwise. `now` in seconds.
    ListingOrder Find(const std::string& key, std::uint64_t writes, std::int64_t now);
    // Keeps a listing gathered after `writes` writes (one larger than the
    // limit of numbers is not kept).
    void Keep(const std::string& key, std::uint64_t writes, ListingOrder order, std::int64_t now);
    // Off: Find finds nothing and Keep keeps nothing, and what is kept stays
    // (for comparing remembered listings with listings gathered afresh).
    void SetEnabled(bool enabled);

private:
    struct Entry {
        std::string key;
        std::uint64_t writes = 0;
        ListingOrder order;
        std::int64_t used = 0;
    };

    void dropIdle(std::int64_t now);
    std::size_t numbersHeld() const;

    std::mutex mu_;
    Limits limits_;
    bool enabled_ = true;
    std::vector<Entry> entries_;  // with mu_
};

}  // namespace kelvox::sim
