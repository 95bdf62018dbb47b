// Opening a hash file: the buckets in use must come out exactly as walking
// every chain from its head through the whole file gives them, whatever holes,
// chains and damage the file holds; and opening must not touch the mapping.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "engine/data/hashtable.h"
#include "engine/data_temp_dir.h"

namespace kelvox::engine::data {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::ResidentBytes;

// The buckets in use by the plain definition: every head's chain followed
// through the file's bytes, the farthest bucket reached plus one.
int64_t WalkedNumBuckets(const Bytes& file) {
    const int64_t inFile = static_cast<int64_t>(file.size()) / kBucketSize;
    auto next = [&](int64_t n) -> int64_t {
        if (n >= inFile) {
            return 0;
        }
        const int64_t to = GetVarint(file.data() + n * kBucketSize, 10);
        if (to == 0 || to <= n || to >= inFile || to < kHeadBuckets) {
            return 0;
        }
        return to;
    };
    int64_t largest = kHeadBuckets - 1;
    for (int64_t head = 0; head < kHeadBuckets; head++) {
        int64_t last = head;
        for (int64_t to = next(last); to != 0; to = next(last)) {
            last = to;
        }
        if (last > largest && last < inFile) {
            largest = last;
        }
    }
    return largest + 1;
}

// A write into the file at a place: the bytes, or a varint next field.
struct Write {
    int64_t offset;
    Bytes bytes;
};

Write Next(int64_t bucket, int64_t to) {
    Bytes field(kMaxVarintLen, 0);
    PutVarint(field.data(), to);
    return {bucket * kBucketSize, field};
}

// An entry in use in a bucket, so that the bucket is not all zeros.
Write InUse(int64_t bucket, int64_t e = 0) {
    return {bucket * kBucketSize + 10 + e * kEntrySize, {1, 2, 4}};
}

// The first bucket whose next field crosses a 4 KiB boundary.
int64_t StraddlingBucket() {
    for (int64_t b = 65'536;; b++) {
        const int64_t at = b * kBucketSize;
        if (at / 4096 != (at + 9) / 4096) {
            return b;
        }
    }
}

class HashTableOpenTest : public testing::TempDirTest {
protected:
    // Makes a sparse file of `size` bytes holding only the given writes.
    void makeFile(int64_t size, const std::vector<Write>& writes) {
        const int fd = ::open(path("ht").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        for (const auto& w : writes) {
            ASSERT_EQ(::pwrite(fd, w.bytes.data(), w.bytes.size(), w.offset),
                      static_cast<ssize_t>(w.bytes.size()));
        }
        ::close(fd);
    }

    Bytes fileBytes() {
        Bytes bytes(static_cast<size_t>(std::filesystem::file_size(path("ht"))));
        std::ifstream(path("ht"), std::ios::binary)
            .read(reinterpret_cast<char*>(bytes.data()), bytes.size());
        return bytes;
    }
};

TEST_F(HashTableOpenTest, BucketsInUseMatchTheFullWalk) {
    const int64_t straddling = StraddlingBucket();
    std::vector<Write> merging = {Next(3, 65'540), Next(9, 65'541), Next(65'540, 65'541),
                                  Next(65'541, 65'600)};
    struct Case {
        const char* what;
        int64_t size;
        std::vector<Write> writes;
    };
    const std::vector<Case> cases = {
        {"new file", kFileGrowth, {}},
        {"entries in heads only", kFileGrowth, {InUse(0), InUse(100), InUse(65'535, 15)}},
        {"chain of overflow buckets",
         kFileGrowth,
         {InUse(5), Next(5, 65'536), Next(65'536, 65'537), Next(65'537, 65'539), InUse(65'539)}},
        {"chain across a hole", kFileGrowth, {Next(5, 70'000)}},
        {"unreachable overflow buckets",
         kFileGrowth,
         {InUse(65'536), InUse(65'700), Next(65'536, 65'700)}},
        {"pointing beyond the file", kFileGrowth, {Next(7, 200'000), Next(8, 96'977)}},
        {"pointing backwards", kFileGrowth, {Next(1, 65'540), Next(65'540, 65'538)}},
        {"pointing at itself", kFileGrowth, {Next(2, 65'545), Next(65'545, 65'545)}},
        {"head to head", kFileGrowth, {Next(10, 20), Next(20, 65'550)}},
        {"negative", kFileGrowth, {Next(11, -70'000)}},
        {"undecodable field", kFileGrowth, {{12 * kBucketSize, Bytes(10, 0xff)}, Next(13, 65'560)}},
        {"chains merging", kFileGrowth, merging},
        {"field across a page boundary",
         kFileGrowth,
         {Next(4, straddling), Next(straddling, 66'000)}},
        {"whole file written",
         kFileGrowth,
         {{0, Bytes(static_cast<size_t>(kFileGrowth), 0)}, Next(6, 65'536), Next(65'536, 80'000)}},
        {"second growth step", 2 * kFileGrowth, {Next(6, 100'000), Next(100'000, 190'000)}},
        {"last whole bucket", kFileGrowth, {Next(6, kFileGrowth / kBucketSize - 1)}},
        {"short file grown at open", 20'000 * kBucketSize, {Next(6, 65'536)}},
    };
    for (const auto& c : cases) {
        makeFile(c.size, c.writes);
        auto table = OpenHashTable(path("ht"));
        ASSERT_TRUE(table) << c.what << ": " << table.error();
        // Opening grows a short file; the walk reads the file as opened.
        const int64_t walked = WalkedNumBuckets(fileBytes());
        EXPECT_EQ((*table)->NumBuckets(), walked) << c.what;
        EXPECT_EQ((*table)->File.Used, walked * kBucketSize) << c.what;
    }
}

TEST_F(HashTableOpenTest, RandomDamageMatchesTheFullWalk) {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int64_t> bucket(0, kFileGrowth / kBucketSize - 1);
    std::uniform_int_distribution<int64_t> overflow(kHeadBuckets, kFileGrowth / kBucketSize + 50);
    for (int round = 0; round < 8; round++) {
        std::vector<Write> writes;
        for (int i = 0; i < 300; i++) {
            const int64_t from = bucket(rng);
            writes.push_back(
                Next(from, i % 7 == 0 ? bucket(rng) : std::max(from + 1, overflow(rng))));
        }
        for (int i = 0; i < 50; i++) {
            Bytes noise(static_cast<size_t>(1 + rng() % 40));
            for (auto& b : noise) {
                b = static_cast<unsigned char>(rng());
            }
            writes.push_back({static_cast<int64_t>(rng() % (kFileGrowth - 40)), noise});
        }
        makeFile(kFileGrowth, writes);
        const int64_t walked = WalkedNumBuckets(fileBytes());
        auto table = OpenHashTable(path("ht"));
        ASSERT_TRUE(table) << table.error();
        EXPECT_EQ((*table)->NumBuckets(), walked) << "round " << round;
    }
}

TEST_F(HashTableOpenTest, OpeningAndLookingUpHolesTouchNoPage) {
    makeFile(kFileGrowth,
             {InUse(40'000), Next(40'000, 65'536), InUse(65'536), Next(30'000, 65'537)});
    auto table = OpenHashTable(path("ht"));
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ((*table)->NumBuckets(), 65'538);
    const void* start = (*table)->File.Buf.data;
    EXPECT_EQ(ResidentBytes(start), 0);
    // Keys whose head buckets lie in holes are looked up without faulting.
    int64_t inHoles = 0;
    for (int64_t key = 0; key < 200; key++) {
        const int64_t head = BucketHash(key);
        if (!(*table)->File.Backed(head * kBucketSize, kBucketSize)) {
            EXPECT_TRUE((*table)->Get(key, 0).empty());
            inHoles++;
        }
    }
    EXPECT_GT(inHoles, 100);
    EXPECT_EQ((*table)->CountPartition(0, 32), 0);
    EXPECT_EQ(ResidentBytes(start), 0);
    // Storing a pair in a hole writes its page through the page cache, not
    // through the mapping: still nothing resident, and the pair reads back.
    ASSERT_FALSE((*table)->File.Backed(BucketHash(1) * kBucketSize, kBucketSize));
    ASSERT_TRUE((*table)->Put(1, 10));
    EXPECT_EQ(ResidentBytes(start), 0);
    EXPECT_EQ((*table)->Get(1, 0), std::vector<int64_t>{10});
    EXPECT_GT(ResidentBytes(start), 0);
}

}  // namespace
}  // namespace kelvox::engine::data
