#include "engine/data/hashtable.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/data_temp_dir.h"

namespace kelvox::engine::data {
namespace {

using testing::ReadBytes;
using Bytes = std::vector<unsigned char>;
using Values = std::vector<int64_t>;

// The first n non-negative keys whose head bucket is head.
Values keysWithHead(int64_t head, size_t n) {
    // Keys are tried upwards from 0, so the result is ascending and the same on each run. The head
    // must lie in 0 to 65,535, or the loop finds no match to end on.
    Values keys;
    for (int64_t k = 0; keys.size() < n; k++) {
        if (BucketHash(k) == head) {
            keys.push_back(k);
        }
    }
    return keys;
}

// Holds one open table on the file "ht", reached through the public methods or, to inspect and
// damage buckets, through the mapping itself.
class HashTableTest : public testing::TempDirTest {
protected:
    // The base class goes first: it makes the directory that path() needs.
    void SetUp() override {
        TempDirTest::SetUp();
        table = open();
    }

    // A failure is recorded without stopping the test and gives nullptr, so reopen() checks the
    // pointer again before the table is used.
    std::unique_ptr<HashTable> open() {
        auto opened = OpenHashTable(path("ht"));
        EXPECT_TRUE(opened) << opened.error();
        return opened ? std::move(*opened) : nullptr;
    }

    // Close comes before open(), because the assignment destroys the old table only after the new
    // one exists, and both would otherwise hold the file at once.
    void reopen() {
        ASSERT_TRUE(table->Close());
        table = open();
        ASSERT_NE(table, nullptr);
    }

    // Computed from the mapping of the current table on each call; a pointer obtained before
    // reopen() belongs to the old table and must not be kept.
    unsigned char* bucketAt(int64_t n) { return table->File.Buf.data + n * kBucketSize; }

    // Overwrites the whole 10-byte field, so that no bytes of a longer old varint stay behind the
    // new one. The table is not told: NumBuckets() takes a bucket linked this way into account
    // only after reopen().
    void setNext(int64_t bucket, int64_t next) {
        unsigned char field[kMaxVarintLen] = {};
        PutVarint(field, next);
        std::memcpy(bucketAt(bucket), field, kMaxVarintLen);
    }

    // The assertion leaves only this helper, not the calling test, which goes on with the pair
    // missing.
    void put(int64_t key, int64_t value) { ASSERT_TRUE(table->Put(key, value)); }

    std::unique_ptr<HashTable> table;
};

TEST(BucketHashTest, KnownKeys) {
    struct Case {
        int64_t key;
        int64_t head;
    };
    // Keys 0 and -1 share head 27480, so a head alone does not tell keys apart.
    const Case cases[] = {{0, 27480}, {1, 27321}, {12345, 9067}, {-1, 27480}};
    for (const auto& c : cases) {
        EXPECT_EQ(BucketHash(c.key), c.head) << c.key;
    }
    // A head is multiplied by the bucket size to give a file offset, so extreme and negative keys
    // must still land in 0 to 65,535.
    for (int64_t k : {INT64_MIN, INT64_MAX, int64_t{1} << 62, int64_t{-123456789}}) {
        EXPECT_GE(BucketHash(k), 0);
        EXPECT_LT(BucketHash(k), kHeadBuckets);
    }
}

TEST_F(HashTableTest, NewFile) {
    EXPECT_EQ(table->File.Size, kFileGrowth);
    EXPECT_EQ(table->NumBuckets(), 65'536);
    // 65,536 head buckets of 346 bytes each: the heads count as used even while they are empty.
    EXPECT_EQ(table->File.Used, 22'675'456);
    EXPECT_TRUE(table->Get(0, 0).empty());
}

TEST_F(HashTableTest, EntryBytesOnDisk) {
    put(1, 100);
    ASSERT_TRUE(table->Sync());
    // A bucket starts with its 10-byte next field, zero here as nothing overflowed. Entry 0
    // follows: validity at byte 10, ten bytes of key from 11, ten bytes of value from 21.
    Bytes expected(kBucketSize, 0);
    expected[10] = 0x01;  // validity
    expected[11] = 0x02;  // key 1
    // Signed numbers are zigzag coded, so 100 becomes 200. Its low seven bits, 0x48, get the
    // continuation bit and give 0xc8; the remaining bit gives 0x01.
    expected[21] = 0xc8;  // value 100
    expected[22] = 0x01;
    EXPECT_EQ(ReadBytes(path("ht"), 27321 * kBucketSize, kBucketSize), expected);
}

// A bucket has room for 16 entries: 10 + 16 x 21 = 346 bytes. The next pair of the same head needs
// the first overflow bucket.
TEST_F(HashTableTest, SeventeenthPairOverflows) {
    const int64_t head = BucketHash(0);
    const Values keys = keysWithHead(head, 17);
    for (size_t i = 0; i < keys.size(); i++) {
        put(keys[i], static_cast<int64_t>(i));
    }
    EXPECT_EQ(table->NumBuckets(), 65'537);
    EXPECT_EQ(table->File.Used, 65'537 * kBucketSize);
    ASSERT_TRUE(table->Sync());
    // The head now points at bucket 65,536, which zigzag coding turns into 131,072, or 8 x 2^14:
    // two groups of seven zero bits with the continuation bit set, then 0x08.
    EXPECT_EQ(ReadBytes(path("ht"), head * kBucketSize, 4), (Bytes{0x80, 0x80, 0x08, 0x00}));
    // The seventeenth pair sits in entry 0 of bucket 65,536.
    const Bytes entry = ReadBytes(path("ht"), 65'536 * kBucketSize + 10, 1);
    EXPECT_EQ(entry, Bytes{0x01});
    // The offset 11 skips the next field and the validity byte.
    EXPECT_EQ(GetVarint(bucketAt(65'536) + 11, kMaxVarintLen), keys[16]);
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(table->Get(keys[i], 0), Values{static_cast<int64_t>(i)});
    }
    // The chain survives reopening.
    reopen();
    EXPECT_EQ(table->NumBuckets(), 65'537);
    EXPECT_EQ(table->Get(keys[16], 0), Values{16});
}

TEST_F(HashTableTest, GetHonoursLimitAndOrder) {
    for (int64_t v : {5, 3, 9, 1}) {
        put(42, v);
    }
    put(-42, 7);
    struct Case {
        int64_t limit;
        Values values;
    };
    const Case cases[] = {
        {1, {5}}, {2, {5, 3}}, {0, {5, 3, 9, 1}}, {-1, {5, 3, 9, 1}}, {100, {5, 3, 9, 1}}};
    for (const auto& c : cases) {
        EXPECT_EQ(table->Get(42, c.limit), c.values) << c.limit;
    }
    EXPECT_EQ(table->Get(-42, 0), Values{7});
    EXPECT_TRUE(table->Get(43, 0).empty());
    EXPECT_EQ(table->Get(42, INT64_MAX).size(), 4u);
}

// Key 0 and value 0 are both coded as zero bytes, so only the validity byte tells this entry from
// an unused one. Equal pairs are kept side by side, not merged.
TEST_F(HashTableTest, KeyZeroValueZeroIsStored) {
    put(0, 0);
    put(0, 0);
    EXPECT_EQ(table->Get(0, 0), (Values{0, 0}));
}

TEST_F(HashTableTest, RemoveTakesTheFirstCopyOnly) {
    put(7, 70);
    put(7, 70);
    put(7, 71);
    table->Remove(7, 70);
    EXPECT_EQ(table->Get(7, 0), (Values{70, 71}));
    // Neither pair exists: key 7 has no value 99 and key 8 has no values. Removing them must
    // change nothing.
    table->Remove(7, 99);
    table->Remove(8, 70);
    EXPECT_EQ(table->Get(7, 0), (Values{70, 71}));
}

// Pairs follow their place in the chain, so once an entry has been freed, a newer pair can come
// before an older one.
TEST_F(HashTableTest, RemovedEntryIsReused) {
    const Values keys = keysWithHead(BucketHash(12345), 3);
    put(keys[0], 1);
    put(keys[1], 2);
    table->Remove(keys[0], 1);
    put(keys[2], 3);
    // keys[2] took entry 0, in front of keys[1].
    const unsigned char* entry0 = bucketAt(BucketHash(12345)) + 10;
    EXPECT_EQ(entry0[0], 1);
    EXPECT_EQ(GetVarint(entry0 + 1, kMaxVarintLen), keys[2]);
    EXPECT_EQ(table->Get(keys[1], 0), Values{2});
    EXPECT_EQ(table->Get(keys[2], 0), Values{3});
    EXPECT_TRUE(table->Get(keys[0], 0).empty());
}

// Removing the pair (0, 0) must not leave an entry that reads as never used:
// the pairs behind it in the chain stay reachable.
TEST_F(HashTableTest, RemovedZeroPairDoesNotEndTheWalk) {
    const Values keys = keysWithHead(BucketHash(0), 3);
    // The test depends on the pair (0, 0) taking entry 0, in front of the others.
    ASSERT_EQ(keys[0], 0);
    put(0, 0);
    put(keys[1], 5);
    put(0, 7);
    table->Remove(0, 0);
    EXPECT_EQ(table->Get(keys[1], 0), Values{5});
    EXPECT_EQ(table->Get(0, 0), Values{7});
    // One range of one covers all heads; the pairs left are (keys[1], 5) and (0, 7).
    EXPECT_EQ(table->CountPartition(0, 1), 2);
    // The freed entry is filled again first.
    put(keys[2], 9);
    EXPECT_EQ(GetVarint(bucketAt(BucketHash(0)) + 10 + 1, kMaxVarintLen), keys[2]);
}

// Sixteen pairs fill the head and four go to the overflow bucket. With the whole head freed, the
// lookup must still follow its next field to reach keys[19] in entry 3 there.
TEST_F(HashTableTest, RemovedEntriesDoNotEndTheWalk) {
    const Values keys = keysWithHead(BucketHash(1), 20);
    for (int64_t k : keys) {
        put(k, k);
    }
    for (size_t i = 0; i < 16; i++) {
        table->Remove(keys[i], keys[i]);
    }
    EXPECT_EQ(table->Get(keys[19], 0), Values{keys[19]});
}

TEST_F(HashTableTest, LongChainFillsTheEarliestFreeEntry) {
    // 60 keys of one head: the head, bucket 65,536, 65,537 full and 12 in
    // 65,538. Freed entries are filled again in chain order, before the tail.
    const int64_t head = BucketHash(99);
    // 60 keys build the chain, three go to the cases below, and the last is put after reopening.
    const Values keys = keysWithHead(head, 64);
    for (size_t i = 0; i < 60; i++) {
        put(keys[i], 1);
    }
    ASSERT_EQ(table->NumBuckets(), 65'539);
    auto keyAt = [&](int64_t bucket, int64_t e) {
        return GetVarint(bucketAt(bucket) + 10 + e * kEntrySize + 1, kMaxVarintLen);
    };
    // Index 36 is past two full buckets: 36 - 32 = 4. It is removed before the earlier entry, so
    // that reuse by chain order can be told from reuse of the latest freed entry.
    table->Remove(keys[36], 1);  // bucket 65,537 entry 4
    table->Remove(keys[3], 1);   // head entry 3
    struct Case {
        int64_t bucket, entry;
    };
    // With both freed entries taken again, the third put goes to the tail, where keys 48 to 59
    // occupy entries 0 to 11.
    const Case cases[] = {{head, 3}, {65'537, 4}, {65'538, 12}};
    for (size_t i = 0; i < std::size(cases); i++) {
        put(keys[60 + i], 2);
        EXPECT_EQ(keyAt(cases[i].bucket, cases[i].entry), keys[60 + i]) << i;
    }
    // The same after reopening, which forgets what was learned about the chain.
    reopen();
    table->Remove(keys[20], 1);  // bucket 65,536 entry 4
    put(keys[63], 3);
    EXPECT_EQ(keyAt(65'536, 4), keys[63]);
    EXPECT_EQ(table->NumBuckets(), 65'539);
    EXPECT_EQ(table->Get(keys[63], 0), Values{3});
    EXPECT_TRUE(table->Get(keys[20], 0).empty());
}

TEST_F(HashTableTest, PartitionRanges) {
    // Range boundaries for three ranges: 0-21845, 21846-43690, 43691-65535.
    struct Case {
        int64_t head;
        int64_t range;
    };
    const Case cases[] = {{0, 0}, {21845, 0}, {21846, 1}, {43690, 1}, {43691, 2}, {65535, 2}};
    // The value stored is the head itself, so each result shows which bucket it came from.
    for (const auto& c : cases) {
        put(keysWithHead(c.head, 1)[0], c.head);
    }
    for (const auto& c : cases) {
        for (int64_t range = 0; range < 3; range++) {
            const auto pairs = table->GetPartition(range, 3);
            const bool found =
                std::find(pairs.values.begin(), pairs.values.end(), c.head) != pairs.values.end();
            EXPECT_EQ(found, range == c.range) << "head " << c.head << " range " << range;
        }
    }
    const auto all = table->GetPartition(0, 1);
    // Pairs come out in head order, with keys and values in matching positions.
    EXPECT_EQ(all.values, (Values{0, 21845, 21846, 43690, 43691, 65535}));
    for (size_t i = 0; i < all.keys.size(); i++) {
        EXPECT_EQ(BucketHash(all.keys[i]), all.values[i]);
    }
    EXPECT_EQ(table->CountPartition(0, 1), 6);
    EXPECT_EQ(table->CountPartition(1, 3), 2);
    // Nonsense ranges yield nothing.
    for (auto [num, size] : {std::pair{0, 0}, {-1, 3}, {3, 3}, {0, -2}}) {
        // Ranges are numbered from 0, so 3 of 3 is already one too far.
        EXPECT_TRUE(table->GetPartition(num, size).keys.empty());
        EXPECT_EQ(table->CountPartition(num, size), 0);
    }
}

// Range 0 of 32 covers heads 0 to 2,047. The 40 pairs run through head 100 and two overflow
// buckets, whose pairs belong to the range of their head, whatever the number of the bucket.
TEST_F(HashTableTest, PartitionIncludesChains) {
    const Values keys = keysWithHead(100, 40);
    for (int64_t k : keys) {
        put(k, k * 2);
    }
    const auto pairs = table->GetPartition(0, 32);
    EXPECT_EQ(pairs.keys, keys);
    EXPECT_EQ(pairs.values.back(), keys.back() * 2);
}

// Scans pass over the heads known to be empty: what they learnt of a range
// must follow later puts into it, removals and reopening.
TEST_F(HashTableTest, ScansFollowPutsAfterTheyLearntTheHeads) {
    const Values first = keysWithHead(300, 1), later = keysWithHead(301, 1);
    const Values far = keysWithHead(65'000, 1);
    put(first[0], 1);
    EXPECT_EQ(table->GetPartition(0, 1).values, Values{1});
    EXPECT_EQ(table->CountPartition(0, 32), 1);
    put(later[0], 2);
    put(far[0], 3);
    EXPECT_EQ(table->GetPartition(0, 1).values, (Values{1, 2, 3}));
    EXPECT_EQ(table->CountPartition(0, 1), 3);
    table->Remove(later[0], 2);
    EXPECT_EQ(table->GetPartition(0, 1).values, (Values{1, 3}));
    reopen();
    EXPECT_EQ(table->GetPartition(0, 1).values, (Values{1, 3}));
    put(later[0], 4);
    EXPECT_EQ(table->GetPartition(0, 1).values, (Values{1, 4, 3}));
}

// Buckets 65,536 to 69,999 are in no chain, yet they count as used, since the count is the
// farthest reachable bucket plus one.
TEST_F(HashTableTest, ReopenFindsTheFarthestReachableBucket) {
    setNext(5, 70'000);
    reopen();
    EXPECT_EQ(table->NumBuckets(), 70'001);
    EXPECT_EQ(table->File.Used, 70'001 * kBucketSize);
}

// After opening, the buckets in use are found only when a chain first needs
// a new bucket: it goes right after the farthest reachable one all the same.
TEST_F(HashTableTest, ReopenedTableAppendsAfterTheFarthestReachableBucket) {
    setNext(5, 70'000);
    reopen();
    const Values keys = keysWithHead(5, 33);
    for (int64_t k : keys) {
        put(k, k + 1);
    }
    EXPECT_EQ(table->NumBuckets(), 70'002);
    EXPECT_EQ(GetVarint(bucketAt(70'000), kMaxVarintLen), 70'001);
    for (int64_t k : keys) {
        EXPECT_EQ(table->Get(k, 0), Values{k + 1});
    }
    EXPECT_EQ(table->CountPartition(0, 1), 33);
}

TEST_F(HashTableTest, BadChainsEnd) {
    struct Case {
        const char* what;
        int64_t next;
    };
    const Case cases[] = {
        {"backwards", 65'536},      {"itself", 65'537},
        {"below overflow area", 3}, {"beyond buckets in use", 1'000'000},
        {"negative", -70'000},
    };
    const int64_t head = BucketHash(0);
    const Values keys = keysWithHead(head, 34);
    for (int64_t k : keys) {
        put(k, 1);
    }
    ASSERT_EQ(table->NumBuckets(), 65'538);
    for (const auto& c : cases) {
        // Bucket 65,537 is the second overflow bucket of the chain.
        setNext(65'537, c.next);
        EXPECT_EQ(table->Get(keys[33], 0), Values{1}) << c.what;
        EXPECT_TRUE(table->Get(-5, 0).empty()) << c.what;
    }
    // An undecodable next field ends the chain silently.
    std::memset(bucketAt(65'537), 0xff, kMaxVarintLen);
    EXPECT_EQ(table->Get(keys[33], 0), Values{1});
    // A put that needs a new bucket replaces the bad field.
    for (int i = 0; i < 15; i++) {
        put(keys[0], 2);
    }
    EXPECT_EQ(table->NumBuckets(), 65'539);
    EXPECT_EQ(GetVarint(bucketAt(65'537), kMaxVarintLen), 65'538);
    EXPECT_EQ(table->Get(keys[0], 0).size(), 16u);
    EXPECT_EQ(table->Get(keys[33], 0), Values{1});
}

TEST_F(HashTableTest, CycleThroughHeadsEnds) {
    // A head pointing at another head, and an overflow bucket pointing back.
    setNext(10, 20);
    reopen();
    // Bucket 20 is a head, and a next field naming a head counts as the end of the chain.
    EXPECT_EQ(table->NumBuckets(), 65'536);
    EXPECT_TRUE(table->Get(0, 0).empty());
    put(keysWithHead(10, 1)[0], 1);
}

TEST_F(HashTableTest, GrowsWhenOverflowAreaIsFull) {
    // The last bucket that fits in the first 32 MiB is 96,977: a chain
    // reaching it leaves no room for another one.
    setNext(5, 96'977);
    reopen();
    ASSERT_EQ(table->NumBuckets(), 96'978);
    // 16 keys fill head 5 and 16 fill bucket 96,977. The last needs bucket 96,978, which would end
    // at byte 33,554,734, past the 33,554,432 of the file, so the file grows by one step.
    const Values keys = keysWithHead(5, 33);
    for (int64_t k : keys) {
        put(k, k);
    }
    EXPECT_EQ(table->NumBuckets(), 96'979);
    EXPECT_EQ(table->File.Size, 2 * kFileGrowth);
    EXPECT_EQ(GetVarint(bucketAt(96'977), kMaxVarintLen), 96'978);
    for (int64_t k : keys) {
        EXPECT_EQ(table->Get(k, 0), Values{k});
    }
}

// Twenty keys of one head bring an overflow bucket into use, so Clear has to reset the bucket
// count as well as the entries.
TEST_F(HashTableTest, ClearReturnsToNew) {
    const Values keys = keysWithHead(7, 20);
    for (int64_t k : keys) {
        put(k, k);
    }
    ASSERT_TRUE(table->Clear());
    EXPECT_EQ(table->NumBuckets(), 65'536);
    EXPECT_EQ(table->File.Used, 22'675'456);
    EXPECT_EQ(table->File.Size, kFileGrowth);
    EXPECT_TRUE(table->Get(keys[0], 0).empty());
    EXPECT_EQ(table->CountPartition(0, 1), 0);
}

}  // namespace
}  // namespace kelvox::engine::data
