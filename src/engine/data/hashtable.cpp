#include "engine/data/hashtable.h"

#include <algorithm>

#include "engine/log/log.h"

namespace kelvox::engine::data {

namespace {

constexpr int64_t kBucketHeaderLen = 10;
constexpr unsigned char kInUse = 1;
constexpr unsigned char kFree = 0;
// Result lists never reserve more than this up front, whatever the limit.
constexpr int64_t kMaxReserve = 1024;

struct Entry {
    unsigned char* at;

    bool inUse() const { return at[0] == kInUse; }
    int64_t key() const { return GetVarint(at + 1, kMaxVarintLen); }
    int64_t value() const { return GetVarint(at + 1 + kMaxVarintLen, kMaxVarintLen); }
    // A free entry with key 0 and value 0 was never used: the chain ends.
    bool neverUsed() const { return !inUse() && key() == 0 && value() == 0; }
};

Entry entry(unsigned char* bucket, int64_t e) {
    return Entry{bucket + kBucketHeaderLen + e * kEntrySize};
}

// First head and end (exclusive) of range partNum of partSize ranges.
std::pair<int64_t, int64_t> headRange(int64_t partNum, int64_t partSize) {
    const int64_t q = kHeadBuckets / partSize;
    const int64_t r = kHeadBuckets % partSize;
    const int64_t start = partNum * q + std::min(partNum, r);
    int64_t end = start + q + (partNum < r ? 1 : 0);
    if (partNum == partSize - 1) {
        end = kHeadBuckets;
    }
    return {start, end};
}

bool validRange(int64_t partNum, int64_t partSize) {
    return partSize > 0 && partSize <= kHeadBuckets && partNum >= 0 && partNum < partSize;
}

}  // namespace

// Bucket n in place, or null when it lies outside the buckets in use or
// outside the mapping.
unsigned char* HashTable::bucket(int64_t n) const {
    if (n < 0 || n >= numBuckets || (n + 1) * kBucketSize > File.Buf.len) {
        return nullptr;
    }
    return File.Buf.data + n * kBucketSize;
}

int64_t HashTable::nextBucket(int64_t n) const {
    const unsigned char* b = bucket(n);
    if (b == nullptr) {
        return 0;
    }
    const int64_t next = GetVarint(b, kBucketHeaderLen);
    if (next == 0) {
        return 0;
    }
    if (next <= n || next >= numBuckets || next < kHeadBuckets) {
        log::CritNoRepeat("Bad hash table - repair ASAP {}", File.Path);
        return 0;
    }
    return next;
}

int64_t HashTable::lastBucket(int64_t n) const {
    for (int64_t next = nextBucket(n); next != 0; next = nextBucket(n)) {
        n = next;
    }
    return n;
}

Status HashTable::calculateNumBuckets() {
    firstFree.clear();
    numBuckets = File.Size / kBucketSize;
    int64_t largest = kHeadBuckets - 1;
    for (int64_t head = 0; head < kHeadBuckets; head++) {
        const int64_t last = lastBucket(head);
        if (last > largest && last < numBuckets) {
            largest = last;
        }
    }
    numBuckets = largest + 1;
    const int64_t used = numBuckets * kBucketSize;
    if (File.Size < used) {
        File.Used = File.Size;
        if (auto grown = File.EnsureSize(used - File.Used); !grown) {
            return grown;
        }
    }
    File.Used = used;
    log::Infof("{}: calculated used size is {}", File.Path, used);
    return {};
}

// Appends a new bucket to the chain whose last bucket is `last`.
Status HashTable::growBucket(int64_t last) {
    if (auto grown = File.EnsureSize(kBucketSize); !grown) {
        return grown;
    }
    unsigned char* tail = bucket(last);
    if (tail == nullptr || (numBuckets + 1) * kBucketSize > File.Buf.len) {
        return std::unexpected(File.Path + ": file is not mapped");
    }
    PutVarint(tail, numBuckets);
    File.Used += kBucketSize;
    numBuckets++;
    return {};
}

void HashTable::setFirstFree(int64_t head, int64_t n) {
    if (n == head) {
        firstFree.erase(head);
    } else {
        firstFree[head] = n;
    }
}

// Calls visit(entry) for every entry of the chain from head up to the first
// never-used one; visit returns false to stop.
template <typename Visit>
void HashTable::walkChain(int64_t head, Visit&& visit) const {
    for (int64_t n = head; n >= 0;) {
        unsigned char* b = bucket(n);
        if (b == nullptr) {
            return;
        }
        for (int64_t e = 0; e < kBucketEntries; e++) {
            Entry at = entry(b, e);
            if (at.neverUsed() || !visit(at)) {
                return;
            }
        }
        n = nextBucket(n);
        if (n == 0) {
            return;
        }
    }
}

// Walks the chain from the earliest bucket that may hold a free entry (the
// buckets before it are full), so a long chain is not walked from its head.
Status HashTable::Put(int64_t key, int64_t value) {
    const int64_t head = BucketHash(key);
    auto known = firstFree.find(head);
    for (int64_t n = known == firstFree.end() ? head : known->second;;) {
        unsigned char* b = bucket(n);
        if (b == nullptr) {
            return std::unexpected(File.Path + ": file is not mapped");
        }
        for (int64_t e = 0; e < kBucketEntries; e++) {
            Entry free = entry(b, e);
            if (!free.inUse()) {
                free.at[0] = kInUse;
                PutVarint(free.at + 1, key);
                PutVarint(free.at + 1 + kMaxVarintLen, value);
                setFirstFree(head, n);
                return {};
            }
        }
        const int64_t next = nextBucket(n);
        if (next != 0) {
            n = next;
            continue;
        }
        if (auto grown = growBucket(n); !grown) {
            log::Noticef("{}: cannot store a pair: {}", File.Path, grown.error());
            return grown;
        }
        n = numBuckets - 1;
    }
}

std::vector<int64_t> HashTable::Get(int64_t key, int64_t limit) const {
    std::vector<int64_t> values;
    values.reserve(limit > 0 ? static_cast<size_t>(std::min<int64_t>(limit, kMaxReserve)) : 10);
    walkChain(BucketHash(key), [&](const Entry& at) {
        if (at.inUse() && at.key() == key) {
            values.push_back(at.value());
            if (limit > 0 && static_cast<int64_t>(values.size()) == limit) {
                return false;
            }
        }
        return true;
    });
    return values;
}

void HashTable::Remove(int64_t key, int64_t value) {
    const int64_t head = BucketHash(key);
    walkChain(head, [&](const Entry& at) {
        if (at.inUse() && at.key() == key && at.value() == value) {
            at.at[0] = kFree;
            // Buckets are chained in ascending order, so the earliest
            // bucket with a free entry is the lower of the two.
            const int64_t n = (at.at - File.Buf.data) / kBucketSize;
            auto known = firstFree.find(head);
            if (known != firstFree.end() && n < known->second) {
                setFirstFree(head, n);
            }
            return false;
        }
        return true;
    });
}

HashTable::Pairs HashTable::GetPartition(int64_t partNum, int64_t partSize) const {
    Pairs pairs;
    if (!validRange(partNum, partSize)) {
        return pairs;
    }
    auto [start, end] = headRange(partNum, partSize);
    pairs.keys.reserve(static_cast<size_t>(kBucketEntries * (end - start)));
    pairs.values.reserve(static_cast<size_t>(kBucketEntries * (end - start)));
    for (int64_t head = start; head < end; head++) {
        walkChain(head, [&](const Entry& at) {
            if (at.inUse()) {
                pairs.keys.push_back(at.key());
                pairs.values.push_back(at.value());
            }
            return true;
        });
    }
    return pairs;
}

int64_t HashTable::CountPartition(int64_t partNum, int64_t partSize) const {
    int64_t count = 0;
    if (!validRange(partNum, partSize)) {
        return count;
    }
    auto [start, end] = headRange(partNum, partSize);
    for (int64_t head = start; head < end; head++) {
        walkChain(head, [&](const Entry& at) {
            count += at.inUse() ? 1 : 0;
            return true;
        });
    }
    return count;
}

Status HashTable::Clear() {
    if (auto cleared = File.Clear(); !cleared) {
        return cleared;
    }
    return calculateNumBuckets();
}

Status HashTable::Reopen() {
    if (auto reopened = File.Reopen(); !reopened) {
        return reopened;
    }
    return calculateNumBuckets();
}

Result<std::unique_ptr<HashTable>> OpenHashTable(std::string path) {
    auto file = OpenDataFile(std::move(path), kFileGrowth);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto table = std::make_unique<HashTable>(std::move(*file));
    if (auto counted = table->calculateNumBuckets(); !counted) {
        return std::unexpected(counted.error());
    }
    return table;
}

}  // namespace kelvox::engine::data
