// A persistent multimap from signed 64-bit keys to signed 64-bit values in a
// growable mapped file. Serves as a partition's id lookup table (document id
// -> physical id) and as an index file (hash of a value -> document id).
// Keys may repeat; every (key, value) pair given is kept.
//
// File format: an array of 346-byte buckets; bucket n occupies bytes
// n*346 .. n*346+345. Buckets 0 .. 65,535 are head buckets and always exist;
// overflow buckets follow from 65,536 on, numbered in the order appended.
//   bucket: offset 0, 10 bytes  next bucket of the chain, signed varint
//                               (0 = end of chain)
//           offset 10 + 21*e    entry e, e = 0 .. 15
//   entry:  offset 0, 1 byte    validity: 1 = in use, other = free
//           offset 1, 10 bytes  key, signed varint
//           offset 11, 10 bytes value, signed varint
// A never-used entry is all zero; a removed one has validity 0 and keeps its
// key and value (a removed pair (0, 0) gets the value -1, so that it does not
// read as never used). Entries are filled first-free-first, so the first free
// entry with key 0 and value 0 ends every walk of a chain. The head bucket
// of key k is BucketHash(k) (below).
//
// Opening reads no bucket: the buckets in use (the farthest bucket any chain
// from a head reaches) are found before the first overflow bucket is
// appended, by reading the bucket headers with pread, skipping the holes of
// the sparse file, so that it touches no page of the mapping; lookups
// read buckets in holes as zeros without touching them either. A write
// reserves the space around its bucket: the 4 KiB pages of a head bucket,
// where keys land at random places and a larger chunk would take disk space
// for buckets never written (reserved by writing zeros over them, which
// leaves them in the page cache), and the 64 KiB chunk of an overflow
// bucket, appended one after the other and faulted in writable at once (a
// page first read and then written would cost two faults). The mapping is
// marked for random access, so that a fault reads only its own page.
//
// Used by the partition (partition.h) and by the database's index files.
// Not thread-safe: no operation takes `Lock`. The caller holds a lock that
// excludes writers around `Get`, `GetPartition` and reads, and an exclusive
// one around `Put`, `Remove`, `Clear` and the file operations (`Lock` of the
// table for index files, the partition's lock for an id lookup table).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "engine/data/file.h"

namespace kelvox::engine::data {

inline constexpr int64_t kBucketSize = 346;
inline constexpr int64_t kBucketEntries = 16;
inline constexpr int64_t kEntrySize = 21;
inline constexpr int64_t kHeadBuckets = 65'536;

// Head bucket of a key: 16 bits of a shift-xor hash.
inline int64_t BucketHash(int64_t k) {
    auto shl = [](int64_t x, int n) { return static_cast<int64_t>(static_cast<uint64_t>(x) << n); };
    int64_t a = k ^ (k >> 4);
    int64_t b = static_cast<int64_t>(static_cast<uint64_t>(a ^ 0xDEADBEEF) +
                                     static_cast<uint64_t>(shl(a, 5)));
    int64_t c = b ^ (b >> 11);
    return c & 0xFFFF;
}

class HashTable {
public:
    // Parallel lists of keys and values.
    struct Pairs {
        std::vector<int64_t> keys;
        std::vector<int64_t> values;
    };

    explicit HashTable(DataFile file) : File(std::move(file)) {}

    // Stores one pair in the first free entry of the key's chain, appending
    // an overflow bucket when the chain is full. Fails when the file cannot
    // grow or has no space for the bucket written ("no space"); the table
    // is then unchanged.
    Status Put(int64_t key, int64_t value);
    // Values of the entries holding key, in chain order; at most `limit` of
    // them when limit > 0.
    std::vector<int64_t> Get(int64_t key, int64_t limit) const;
    // The first value Get(key, 1) would give, without a list.
    std::optional<int64_t> First(int64_t key) const;
    // Frees the first entry holding exactly (key, value), if any.
    void Remove(int64_t key, int64_t value);
    // All pairs of the head buckets of range partNum of partSize nearly
    // equal ranges of the 65,536 heads, with their chains, heads ascending.
    Pairs GetPartition(int64_t partNum, int64_t partSize) const;
    // Number of pairs GetPartition(partNum, partSize) would return.
    int64_t CountPartition(int64_t partNum, int64_t partSize) const;
    // Empties the table back to a new one.
    Status Clear();

    Status EnsureSize(int64_t more) { return File.EnsureSize(more); }
    Status Sync() { return File.Sync(); }
    Status Release() { return File.Release(); }
    Status Close() { return File.Close(); }
    // Reopens the file and recomputes the buckets in use.
    Status Reopen();

    // Number of buckets in use, head and overflow (found on first need after
    // opening: the farthest bucket a chain reaches, plus one).
    int64_t NumBuckets();

    DataFile File;
    // Guards the table when it is an index file (taken by the database).
    mutable std::shared_mutex Lock;

private:
    const unsigned char* readBucket(int64_t n, unsigned char* scratch) const;
    Result<unsigned char*> writableBucket(int64_t n);
    Status storeEntry(int64_t n, int64_t e, int64_t key, int64_t value);
    int64_t checkedNext(int64_t n, int64_t next) const;
    Status growBucket(int64_t last);
    void setFirstFree(int64_t head, int64_t n);
    // A bucket whose next field is set, and the end of its chain once known.
    struct Link {
        int64_t from;
        int64_t to;
        int64_t last;
    };
    Result<std::vector<Link>> readLinks() const;
    Result<int64_t> farthestBucket() const;
    Status calculateNumBuckets();
    Status knowBuckets();
    template <typename Visit>
    void walkChain(int64_t head, Visit&& visit) const;
    template <typename Visit>
    void forEachStoredHead(int64_t start, int64_t end, Visit&& visit) const;
    void learnHeads(int64_t start, int64_t end) const;
    void forgetHeads();

    friend Result<std::unique_ptr<HashTable>> OpenHashTable(std::string path, Env& env);

    // Buckets in use; every bucket inside the file until `bucketsKnown`.
    int64_t numBuckets = 0;
    bool bucketsKnown = false;
    // Per head bucket whose chain has full buckets in front: the earliest
    // bucket of the chain that may hold a free entry. Absent means the head
    // itself. Kept by Put and Remove, forgotten when the file is reopened
    // or cleared.
    std::unordered_map<int64_t, int64_t> firstFree;

    // Which head buckets may hold entries (bit h of word h / 64), learnt a
    // block of 64 heads at a time when a scan first needs them (bit b of
    // word b / 64 of `known`) and kept by Put, so that scans pass over the
    // empty heads without reading them. A head whose entries were all
    // removed keeps its bit. Learnt under `learning` by readers that share
    // the table's lock; forgotten when the file is reopened or cleared.
    static constexpr int64_t kHeadWords = kHeadBuckets / 64;
    mutable std::array<std::atomic<uint64_t>, kHeadWords> occupied{};
    mutable std::array<std::atomic<uint64_t>, kHeadWords / 64> known{};
    mutable std::mutex learning;
};

// Opens (creating if absent) the hash file at path.
Result<std::unique_ptr<HashTable>> OpenHashTable(std::string path, Env& env = Env::Default());

}  // namespace kelvox::engine::data
