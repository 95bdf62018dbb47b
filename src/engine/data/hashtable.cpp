#include "engine/data/hashtable.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/notice/notice.h"

namespace kelvox::engine::data {

namespace {

constexpr int64_t kBucketHeaderLen = 10;
constexpr unsigned char kInUse = 1;
constexpr unsigned char kFree = 0;
// Result lists never reserve more than this up front, whatever the limit.
constexpr int64_t kMaxReserve = 1024;
// Opening reads the bucket headers in batches of this many buckets.
constexpr int64_t kReadBatch = 3000;

// What a bucket in a hole reads as.
constexpr unsigned char kZeroBucket[kBucketSize] = {};

// An entry as read (`at`, possibly a copy) and its place in the file.
struct Entry {
    const unsigned char* at;
    int64_t offset;

    bool inUse() const { return at[0] == kInUse; }
    int64_t key() const { return GetVarint(at + 1, kMaxVarintLen); }
    int64_t value() const { return GetVarint(at + 1 + kMaxVarintLen, kMaxVarintLen); }
    // A free entry with key 0 and value 0 was never used: the chain ends.
    bool neverUsed() const { return !inUse() && key() == 0 && value() == 0; }
};

Entry entry(const unsigned char* bucket, int64_t n, int64_t e) {
    const int64_t inBucket = kBucketHeaderLen + e * kEntrySize;
    return Entry{bucket + inBucket, n * kBucketSize + inBucket};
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

// Bucket n to read, or null when it lies outside the buckets in use or
// outside the mapping. Parts of it in holes of the file read as zeros
// without touching the mapping; a bucket that is partly in a hole is
// assembled in `scratch`.
const unsigned char* HashTable::readBucket(int64_t n, unsigned char* scratch) const {
    if (n < 0 || n >= numBuckets || (n + 1) * kBucketSize > File.Buf.len) {
        return nullptr;
    }
    const int64_t at = n * kBucketSize;
    const unsigned char* mapped = File.Buf.data + at;
    const bool first = File.UnitBacked(at);
    const bool second = File.UnitBacked(at + kBucketSize - 1);
    if (first && second) {
        return mapped;
    }
    if (!first && !second) {
        return kZeroBucket;
    }
    const int64_t head = (at / DataFile::kUnit + 1) * DataFile::kUnit - at;
    std::memcpy(scratch, first ? mapped : kZeroBucket, static_cast<size_t>(head));
    std::memcpy(scratch + head, second ? mapped + head : kZeroBucket,
                static_cast<size_t>(kBucketSize - head));
    return scratch;
}

// Bucket n to write: its disk space is reserved first.
Result<unsigned char*> HashTable::writableBucket(int64_t n) {
    if (n < 0 || n >= numBuckets || (n + 1) * kBucketSize > File.Buf.len) {
        return std::unexpected(File.Path + ": file is not mapped");
    }
    // Head buckets are written at scattered places, a page each; overflow
    // buckets one after the other.
    const int64_t chunk = n < kHeadBuckets ? DataFile::kUnit : DataFile::kReserveChunk;
    if (auto reserved = File.Reserve(n * kBucketSize, kBucketSize, /*populate=*/true, chunk);
        !reserved) {
        return std::unexpected(reserved.error());
    }
    return File.Buf.data + n * kBucketSize;
}

// The number in a next field, or 0 when the chain ends there (reported when
// the field is bad: pointing backwards, below the overflow area or beyond
// the buckets in use).
int64_t HashTable::checkedNext(int64_t n, int64_t next) const {
    if (next == 0) {
        return 0;
    }
    if (next <= n || next >= numBuckets || next < kHeadBuckets) {
        notice::CritNoRepeat("Bad hash table - repair ASAP {}", File.Path);
        return 0;
    }
    return next;
}

// The buckets of the file whose next field is not 0, in ascending order,
// read with pread from the parts of the file that are not holes (holes hold
// zeros).
Result<std::vector<HashTable::Link>> HashTable::readLinks() const {
    std::vector<Link> links;
    std::vector<unsigned char> batch;
    int64_t done = 0;
    std::string failure;
    File.ForEachBackedRun([&](int64_t start, int64_t end) {
        const int64_t last = std::min((end + kBucketSize - 1) / kBucketSize, numBuckets);
        for (int64_t n = std::max(done, start / kBucketSize); n < last && failure.empty();) {
            const int64_t count = std::min(kReadBatch, last - n);
            batch.resize(static_cast<size_t>(count * kBucketSize));
            if (auto read = File.ReadAt(n * kBucketSize, batch.data(), count * kBucketSize);
                !read) {
                failure = read.error();
            }
            for (int64_t i = 0; i < count; i++) {
                if (const int64_t next =
                        GetVarint(batch.data() + i * kBucketSize, kBucketHeaderLen);
                    next != 0) {
                    links.push_back(Link{n + i, next, -1});
                }
            }
            n += count;
            done = n;
        }
    });
    if (!failure.empty()) {
        return std::unexpected(failure);
    }
    return links;
}

// The farthest bucket that a chain from a head reaches, as following every
// chain from its head would find it. Only buckets whose next field is set
// can lead anywhere, so only those are read (with pread, skipping holes:
// no page of the mapping is touched); each is followed once, since chains
// only ever point forwards.
Result<int64_t> HashTable::farthestBucket() const {
    auto links = readLinks();
    if (!links) {
        return std::unexpected(links.error());
    }
    auto linkOf = [&](int64_t n) -> Link* {
        auto at = std::lower_bound(links->begin(), links->end(), n,
                                   [](const Link& l, int64_t from) { return l.from < from; });
        return at != links->end() && at->from == n ? &*at : nullptr;
    };
    int64_t largest = kHeadBuckets - 1;
    std::vector<Link*> path;
    for (Link& head : *links) {
        if (head.from >= kHeadBuckets) {
            break;
        }
        path.clear();
        int64_t end = -1;
        for (Link* at = &head; end < 0;) {
            if (at->last >= 0) {
                end = at->last;
                break;
            }
            path.push_back(at);
            const int64_t next = checkedNext(at->from, at->to);
            Link* following = next == 0 ? nullptr : linkOf(next);
            if (following == nullptr) {
                end = next == 0 ? at->from : next;
            }
            at = following;
        }
        for (Link* visited : path) {
            visited->last = end;
        }
        largest = std::max(largest, end);
    }
    return largest;
}

// At open, every bucket that lies inside the file counts as in use: a walk
// from a head then follows exactly the chains the farthest-bucket search
// follows, and reaches only buckets up to the farthest, so lookups and scans
// answer as they would with the exact count. The exact count (which costs a
// read of every bucket header) is needed only where the next overflow bucket
// goes, and is found before the first one is appended (knowBuckets).
Status HashTable::calculateNumBuckets() {
    firstFree.clear();
    forgetHeads();
    numBuckets = File.Size / kBucketSize;
    bucketsKnown = false;
    return {};
}

Status HashTable::knowBuckets() {
    if (bucketsKnown) {
        return {};
    }
    numBuckets = File.Size / kBucketSize;
    auto largest = farthestBucket();
    if (!largest) {
        return std::unexpected(largest.error());
    }
    numBuckets = *largest + 1;
    const int64_t used = numBuckets * kBucketSize;
    if (File.Size < used) {
        File.Used = File.Size;
        if (auto grown = File.EnsureSize(used - File.Used); !grown) {
            return grown;
        }
    }
    File.Used = used;
    bucketsKnown = true;
    notice::Infof("{}: calculated used size is {}", File.Path, used);
    return {};
}

int64_t HashTable::NumBuckets() {
    (void)knowBuckets();
    return numBuckets;
}

// Appends a new bucket to the chain whose last bucket is `last`. Space for
// both buckets is reserved before either is written.
Status HashTable::growBucket(int64_t last) {
    if (auto grown = File.EnsureSize(kBucketSize); !grown) {
        return grown;
    }
    if ((numBuckets + 1) * kBucketSize > File.Buf.len) {
        return std::unexpected(File.Path + ": file is not mapped");
    }
    if (auto reserved = File.Reserve(numBuckets * kBucketSize, kBucketSize, /*populate=*/true);
        !reserved) {
        return reserved;
    }
    auto tail = writableBucket(last);
    if (!tail) {
        return std::unexpected(tail.error());
    }
    PutVarint(*tail, numBuckets);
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
    unsigned char scratch[kBucketSize];
    for (int64_t n = head; n >= 0;) {
        const unsigned char* b = readBucket(n, scratch);
        if (b == nullptr) {
            return;
        }
        for (int64_t e = 0; e < kBucketEntries; e++) {
            Entry at = entry(b, n, e);
            if (at.neverUsed() || !visit(at)) {
                return;
            }
        }
        n = checkedNext(n, GetVarint(b, kBucketHeaderLen));
        if (n == 0) {
            return;
        }
    }
}

// Learns which heads of the blocks of 64 covering [start, end) hold
// entries: a head in a hole holds none, and a head whose first entry was
// never used has an empty chain.
void HashTable::learnHeads(int64_t start, int64_t end) const {
    std::unique_lock<std::mutex> lock(learning, std::defer_lock);
    unsigned char scratch[kBucketSize];
    for (int64_t block = start / 64; block < (end + 63) / 64; block++) {
        const uint64_t bit = uint64_t{1} << (block % 64);
        if ((known[block / 64].load(std::memory_order_acquire) & bit) != 0) {
            continue;
        }
        if (!lock.owns_lock()) {
            lock.lock();
            if ((known[block / 64].load(std::memory_order_acquire) & bit) != 0) {
                continue;
            }
        }
        uint64_t word = 0;
        for (int64_t i = 0; i < 64; i++) {
            const int64_t head = block * 64 + i;
            if (!File.Backed(head * kBucketSize, kBucketSize)) {
                continue;
            }
            const unsigned char* b = readBucket(head, scratch);
            if (b != nullptr && !entry(b, head, 0).neverUsed()) {
                word |= uint64_t{1} << i;
            }
        }
        occupied[block].fetch_or(word, std::memory_order_relaxed);
        known[block / 64].fetch_or(bit, std::memory_order_release);
    }
}

void HashTable::forgetHeads() {
    for (auto& word : occupied) {
        word.store(0, std::memory_order_relaxed);
    }
    for (auto& word : known) {
        word.store(0, std::memory_order_relaxed);
    }
}

// Calls visit(head) for the head buckets in [start, end), ascending, that
// may hold entries, so that scans skip the empty heads at once.
template <typename Visit>
void HashTable::forEachStoredHead(int64_t start, int64_t end, Visit&& visit) const {
    if (start >= end) {
        return;
    }
    learnHeads(start, end);
    for (int64_t block = start / 64; block < (end + 63) / 64; block++) {
        uint64_t word = occupied[block].load(std::memory_order_relaxed);
        while (word != 0) {
            const int64_t head = block * 64 + std::countr_zero(word);
            word &= word - 1;
            if (head >= start && head < end) {
                visit(head);
            }
        }
    }
}

// Writes (key, value) into the free entry e of bucket n. An entry in a hole
// of the file (all zeros there) is written with the hole's pages, zeros
// around it, in one call that also takes their disk space and leaves no page
// to fault in; one in storage is written in place.
Status HashTable::storeEntry(int64_t n, int64_t e, int64_t key, int64_t value) {
    const int64_t at = n * kBucketSize + kBucketHeaderLen + e * kEntrySize;
    if (!File.UnitBacked(at) || !File.UnitBacked(at + kEntrySize - 1)) {
        unsigned char bytes[kEntrySize] = {};
        bytes[0] = kInUse;
        PutVarint(bytes + 1, key);
        PutVarint(bytes + 1 + kMaxVarintLen, value);
        return File.StoreOverHoles(at, bytes, kEntrySize);
    }
    auto bucket = writableBucket(n);
    if (!bucket) {
        return std::unexpected(bucket.error());
    }
    unsigned char* free = *bucket + kBucketHeaderLen + e * kEntrySize;
    free[0] = kInUse;
    PutVarint(free + 1, key);
    PutVarint(free + 1 + kMaxVarintLen, value);
    return {};
}

// Walks the chain from the earliest bucket that may hold a free entry (the
// buckets before it are full), so a long chain is not walked from its head.
// Nothing is written unless the pair can be stored whole.
Status HashTable::Put(int64_t key, int64_t value) {
    const int64_t head = BucketHash(key);
    auto known = firstFree.find(head);
    unsigned char scratch[kBucketSize];
    for (int64_t n = known == firstFree.end() ? head : known->second;;) {
        const unsigned char* b = readBucket(n, scratch);
        if (b == nullptr) {
            return std::unexpected(File.Path + ": file is not mapped");
        }
        for (int64_t e = 0; e < kBucketEntries; e++) {
            if (entry(b, n, e).inUse()) {
                continue;
            }
            if (auto stored = storeEntry(n, e, key, value); !stored) {
                return stored;
            }
            setFirstFree(head, n);
            occupied[head / 64].fetch_or(uint64_t{1} << (head % 64), std::memory_order_relaxed);
            return {};
        }
        const int64_t next = checkedNext(n, GetVarint(b, kBucketHeaderLen));
        if (next != 0) {
            n = next;
            continue;
        }
        Status grown = knowBuckets();
        if (grown) {
            grown = growBucket(n);
        }
        if (!grown) {
            notice::Noticef("{}: cannot store a pair: {}", File.Path, grown.error());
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

std::optional<int64_t> HashTable::First(int64_t key) const {
    std::optional<int64_t> first;
    walkChain(BucketHash(key), [&](const Entry& at) {
        if (at.inUse() && at.key() == key) {
            first = at.value();
            return false;
        }
        return true;
    });
    return first;
}

// An entry in use holds a non-zero byte, so it lies in a part of the file
// that has storage: freeing it writes in place without reserving. A freed
// entry keeps its key and value, except that the pair (0, 0) gets the value
// -1: a free entry holding (0, 0) reads as never used and would end every
// walk of the chain there, hiding the entries behind it.
void HashTable::Remove(int64_t key, int64_t value) {
    const int64_t head = BucketHash(key);
    walkChain(head, [&](const Entry& at) {
        if (at.inUse() && at.key() == key && at.value() == value) {
            File.Buf.data[at.offset] = kFree;
            if (key == 0 && value == 0) {
                PutVarint(File.Buf.data + at.offset + 1 + kMaxVarintLen, -1);
            }
            // Buckets are chained in ascending order, so the earliest
            // bucket with a free entry is the lower of the two.
            const int64_t n = at.offset / kBucketSize;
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
    // Room for full head buckets, but no more than a small table's worth:
    // most heads of a large range are empty.
    const auto room =
        static_cast<size_t>(std::min(kBucketEntries * (end - start), kMaxReserve * kBucketEntries));
    pairs.keys.reserve(room);
    pairs.values.reserve(room);
    forEachStoredHead(start, end, [&](int64_t head) {
        walkChain(head, [&](const Entry& at) {
            if (at.inUse()) {
                pairs.keys.push_back(at.key());
                pairs.values.push_back(at.value());
            }
            return true;
        });
    });
    return pairs;
}

int64_t HashTable::CountPartition(int64_t partNum, int64_t partSize) const {
    int64_t count = 0;
    if (!validRange(partNum, partSize)) {
        return count;
    }
    auto [start, end] = headRange(partNum, partSize);
    forEachStoredHead(start, end, [&](int64_t head) {
        walkChain(head, [&](const Entry& at) {
            count += at.inUse() ? 1 : 0;
            return true;
        });
    });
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

Result<std::unique_ptr<HashTable>> OpenHashTable(std::string path, Env& env) {
    auto file = OpenDataFile(std::move(path), kFileGrowth, env);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto table = std::make_unique<HashTable>(std::move(*file));
    // Lookups land on buckets at random: reading pages around them is waste.
    table->File.AdviseRandom();
    if (auto counted = table->calculateNumBuckets(); !counted) {
        return std::unexpected(counted.error());
    }
    return table;
}

}  // namespace kelvox::engine::data
