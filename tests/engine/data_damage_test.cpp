// Damaged files: garbage, truncation and bad chains must never crash opening,
// reading or scanning.
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/data/partition.h"
#include "engine/data_temp_dir.h"

namespace kelvox::engine::data {
namespace {

class StorageDamageTest : public testing::TempDirTest {
protected:
    // A partition holding `count` small documents, closed again.
    void makePartition(int count) {
        auto part = OpenPartition(path("dat_0"), path("id_0"));
        ASSERT_TRUE(part) << part.error();
        for (int i = 0; i < count; i++) {
            // exercise derives its ids by the same formula, so its first lookups aim at these
            // documents.
            ASSERT_TRUE((*part)->Insert(i * 1'000'003, "{\"n\":" + std::to_string(i) + "}"));
        }
        ASSERT_TRUE((*part)->Close());
    }

    // Overwrites `count` random runs of random bytes in [from, to) of a file.
    void scribble(const std::string& file, int64_t from, int64_t to, int count,
                  std::mt19937_64& rng) {
        std::uniform_int_distribution<int64_t> where(from, to - 64);
        std::uniform_int_distribution<int> length(1, 64);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < count; i++) {
            std::vector<unsigned char> bytes(static_cast<size_t>(length(rng)));
            for (auto& b : bytes) {
                b = static_cast<unsigned char>(byte(rng));
            }
            testing::WriteBytes(file, where(rng), bytes);
        }
    }

    // Every operation on the reopened partition must return, whatever it finds.
    void exercise() {
        auto part = OpenPartition(path("dat_0"), path("id_0"));
        ASSERT_TRUE(part) << part.error();
        Partition& p = **part;
        int64_t visited = 0;
        for (int64_t i = 0; i < 4; i++) {
            p.ForEachDoc(i, 4, [&](int64_t, std::string_view doc) {
                visited += doc.empty() ? 0 : 1;
                return true;
            });
        }
        EXPECT_GE(p.ApproxDocCount(), 0);
        for (int i = 0; i < 300; i++) {
            const int64_t id = i * 1'000'003;
            if (auto read = p.Read(id); read) {
                EXPECT_FALSE(read->empty());
            }
            if (i % 3 == 0) {
                [[maybe_unused]] auto updated =
                    p.Update(id, "{\"updated\":true,\"pad\":\"xxxxxxxxxx\"}");
            } else if (i % 3 == 1) {
                [[maybe_unused]] auto deleted = p.Delete(id);
            }
        }
        // Ids never stored before in these files.
        const int64_t fresh = 5'000'000'000 + 1000 * exercised++;
        for (int i = 0; i < 200; i++) {
            ASSERT_TRUE(p.Insert(fresh + i, "{\"new\":1}"));
            EXPECT_TRUE(p.Read(fresh + i)) << i;
        }
        EXPECT_TRUE(p.Close());
    }

    // Moves the fresh ids by 1000 for each call, more than the 200 used, because the files can
    // outlive a call within one test.
    int64_t exercised = 0;
};

TEST_F(StorageDamageTest, GarbageInBothFiles) {
    // A fixed seed makes a failing run repeatable; as the generator lives outside the loop, the
    // rounds still differ.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 3; round++) {
        std::filesystem::remove(path("dat_0"));
        std::filesystem::remove(path("id_0"));
        makePartition(300);
        // A little more than the slots need: the longest document has 9 bytes, which gives 11 + 18
        // = 29.
        const int64_t used = 300 * 30;
        scribble(path("dat_0"), 0, used, 40, rng);
        // Heads, then the start of the overflow area.
        scribble(path("id_0"), 0, 65'600 * kBucketSize, 4000, rng);
        exercise();
    }
}

TEST_F(StorageDamageTest, FilesFullOfGarbage) {
    std::mt19937_64 rng(7);
    std::ofstream dat(path("dat_0"), std::ios::binary);
    std::ofstream id(path("id_0"), std::ios::binary);
    std::uniform_int_distribution<int> byte(0, 255);
    // About one byte in 256 is a 1, so the scan meets thousands of apparent slot starts with
    // random rooms.
    for (int i = 0; i < 3'000'000; i++) {
        dat.put(static_cast<char>(byte(rng)));
    }
    for (int64_t i = 0; i < 70'000 * kBucketSize; i++) {
        id.put(static_cast<char>(byte(rng)));
    }
    dat.close();
    id.close();
    exercise();
}

TEST_F(StorageDamageTest, TruncatedFiles) {
    makePartition(300);
    for (int64_t length : {int64_t{0}, int64_t{5}, int64_t{4321}}) {
        // Length 5 cuts the first slot within its 11-byte header; 4321 falls among later slots.
        std::filesystem::resize_file(path("dat_0"), length);
        std::filesystem::resize_file(path("id_0"), length * 1000);
        exercise();
        makePartition(20);
    }
}

TEST_F(StorageDamageTest, ChainsPointingBackwardsEnd) {
    makePartition(0);
    {
        auto table = OpenHashTable(path("id_0"));
        ASSERT_TRUE(table);
        // Fill one chain over three buckets, then point its last bucket back
        // at the first overflow bucket.
        for (int i = 0; i < 40; i++) {
            ASSERT_TRUE((*table)->Put(0, i));
        }
        // 65,536 heads, numbered from 0, and the two overflow buckets 65,536 and 65,537.
        ASSERT_EQ((*table)->NumBuckets(), 65'538);
        ASSERT_TRUE((*table)->Close());
    }
    // Stores 65,536 as a varint at the start of bucket 65,537, where the number of the next bucket
    // stands. A walk that followed it would go round the last two buckets forever.
    testing::WriteBytes(path("id_0"), 65'537 * kBucketSize, {0x80, 0x80, 0x08});
    auto table = OpenHashTable(path("id_0"));
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)->NumBuckets(), 65'538);
    EXPECT_EQ((*table)->Get(0, 0).size(), 40u);
    // Adding walks the same chain and must also end there, then still find a place for the entry.
    ASSERT_TRUE((*table)->Put(-1, 1));  // same head as key 0
    EXPECT_EQ((*table)->Get(-1, 0).size(), 1u);
}

}  // namespace
}  // namespace kelvox::engine::data
