#include "engine/data/partition.h"

#include <algorithm>
#include <map>
#include <vector>

#include "engine/data_temp_dir.h"

namespace kelvox::engine::data {
namespace {

// Holds one open partition on "dat_0" and "id_0"; tests that reopen it close it first, then assign
// a new one.
class PartitionTest : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        part = open();
    }

    std::unique_ptr<Partition> open() {
        auto opened = OpenPartition(path("dat_0"), path("id_0"));
        EXPECT_TRUE(opened) << opened.error();
        return opened ? std::move(*opened) : nullptr;
    }

    // Returns the position of the document in the collection file, or -1 after a recorded failure,
    // which is no valid position.
    int64_t insert(int64_t id, std::string_view doc) {
        auto physical = part->Insert(id, doc);
        EXPECT_TRUE(physical) << physical.error();
        return physical.value_or(-1);
    }

    // Visits all shares 0 to totalPart - 1 and collects the documents in one map, so an id seen
    // twice, within a share or across two, fails the test. Text is copied, as a string_view owns
    // nothing.
    std::map<int64_t, std::string> visitAll(int64_t totalPart) {
        std::map<int64_t, std::string> seen;
        for (int64_t i = 0; i < totalPart; i++) {
            EXPECT_TRUE(part->ForEachDoc(i, totalPart, [&](int64_t id, std::string_view doc) {
                EXPECT_TRUE(seen.emplace(id, std::string(doc)).second) << "visited twice: " << id;
                return true;
            }));
        }
        return seen;
    }

    std::unique_ptr<Partition> part;
};

TEST_F(PartitionTest, InsertThenRead) {
    EXPECT_EQ(insert(123, "{\"a\":1}"), 0);
    // The first slot takes 11 bytes ahead of its text and 14 for the 7-byte document doubled, so
    // the second starts at 25.
    EXPECT_EQ(insert(456, "{}"), 25);
    EXPECT_EQ(part->Read(123), "{\"a\":1}" + std::string(7, ' '));
    EXPECT_EQ(part->Read(456), "{}  ");
}

TEST_F(PartitionTest, MissingDocuments) {
    insert(1, "{}");
    // No id is out of range: negative and extreme ones are looked up like others and are just not
    // found.
    for (int64_t id : {int64_t{2}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
        auto read = part->Read(id);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Document does not exist");
        auto update = part->Update(id, "{}");
        ASSERT_FALSE(update);
        EXPECT_EQ(update.error(), "Document does not exist");
        auto deleted = part->Delete(id);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "Document does not exist");
    }
}

TEST_F(PartitionTest, UpdateFollowsAMovedDocument) {
    insert(7, "{}");
    insert(8, "{}");
    // The slot of 7 has room for 4 bytes, so these 7 bytes need a new slot. The next update and
    // the reads must find it through the changed lookup pair.
    ASSERT_TRUE(part->Update(7, "{\"a\":3}"));
    EXPECT_EQ(part->Read(7), "{\"a\":3}" + std::string(7, ' '));
    ASSERT_TRUE(part->Update(7, "{\"a\":4}"));
    EXPECT_EQ(part->Read(7), "{\"a\":4}" + std::string(7, ' '));
    ASSERT_TRUE(part->Update(8, "{}"));
    EXPECT_EQ(part->Read(8), "{}  ");
    // The slot left behind must not show up as another document.
    const auto seen = visitAll(1);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.at(7), "{\"a\":4}" + std::string(7, ' '));
}

// The text is one byte over 5 MiB. The refusal has to come before the old slot or its lookup pair
// is given up.
TEST_F(PartitionTest, UpdateTooLargeKeepsTheDocument) {
    insert(7, "{}");
    auto update = part->Update(7, std::string(5'242'881, 'x'));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), "Document is too large");
    EXPECT_EQ(part->Read(7), "{}  ");
}

TEST_F(PartitionTest, DeleteTwice) {
    insert(9, "{}");
    ASSERT_TRUE(part->Delete(9));
    EXPECT_FALSE(part->Read(9));
    auto again = part->Delete(9);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Document does not exist");
    EXPECT_TRUE(visitAll(1).empty());
}

// Locks are held per id and need no stored document. A second lock fails at once instead of
// waiting, and unlocking an id that was not locked has no effect.
TEST_F(PartitionTest, LockUpdate) {
    ASSERT_TRUE(part->LockUpdate(5));
    auto second = part->LockUpdate(5);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Document is already locked");
    EXPECT_TRUE(part->LockUpdate(6));
    part->UnlockUpdate(5);
    EXPECT_TRUE(part->LockUpdate(5));
    part->UnlockUpdate(77);
}

TEST_F(PartitionTest, ApproxDocCount) {
    EXPECT_EQ(part->ApproxDocCount(), 0);
    // One document whose lookup pair lies in the first 2,048 heads.
    int64_t id = 0;
    while (BucketHash(id) >= 2048) {
        id++;
    }
    insert(id, "{}");
    // The first 2,048 heads are 1/32 of all 65,536, so one pair found there is scaled to 32.
    EXPECT_EQ(part->ApproxDocCount(), 32);
}

TEST_F(PartitionTest, ApproxDocCountSamplesWiderWhenNeeded) {
    struct Case {
        int64_t lowHead;  // heads [lowHead, highHead) hold one pair each
        int64_t highHead;
        int64_t count;
    };
    const Case cases[] = {
        {2048, 2051, 48},   // first found in 1/16: 3 x 16
        {4096, 4098, 16},   // in 1/8: 2 x 8
        {8192, 8193, 4},    // in 1/4: 1 x 4
        {16384, 16390, 0},  // beyond the first quarter: not seen
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(part->Clear());
        for (int64_t id = 0, head = c.lowHead; head < c.highHead; id++) {
            if (BucketHash(id) == head) {
                insert(id, "{}");
                head++;
                id = -1;
            }
        }
        EXPECT_EQ(part->ApproxDocCount(), c.count) << c.lowHead;
    }
}

TEST_F(PartitionTest, ForEachDocCoversEveryDocumentOnce) {
    std::map<int64_t, std::string> stored;
    for (int64_t i = 0; i < 300; i++) {
        const int64_t id = i * 7919 + 13;
        const std::string doc = "{\"n\":" + std::to_string(i) + "}";
        insert(id, doc);
        stored[id] = doc + std::string(doc.size(), ' ');
    }
    // 3 and 7 do not divide the 65,536 heads evenly, so a gap or overlap at the borders of the
    // shares would show.
    for (int64_t totalPart : {1, 3, 7}) {
        EXPECT_EQ(visitAll(totalPart), stored) << totalPart;
    }
    int visits = 0;
    // The callback returns false on its fifth call, which stops the walk and makes ForEachDoc
    // return false too.
    EXPECT_FALSE(part->ForEachDoc(0, 1, [&](int64_t, std::string_view) { return ++visits < 5; }));
    EXPECT_EQ(visits, 5);
}

TEST_F(PartitionTest, ForEachDocSkipsPairsOfDeadSlots) {
    insert(1, "{}");
    insert(2, "{}");
    // Kill the slot behind the lookup pair of 2.
    ASSERT_TRUE(part->Sync());
    // The slot of 1 takes 11 + 4 bytes, so the slot of 2 starts at 15. Its first byte marks it as
    // live, and zero makes it dead.
    testing::WriteBytes(path("dat_0"), 15, {0x00});
    const auto seen = visitAll(1);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.contains(1));
    // Delete still removes the stale pair.
    EXPECT_TRUE(part->Delete(2));
    EXPECT_FALSE(part->Delete(2));
}

// The states a move or a delete cut short can leave, and what repair keeps.
TEST_F(PartitionTest, RepairLookupKeepsOneLiveSlotPerId) {
    insert(1, "{\"v\":\"old\"}");
    const int64_t slotOf2 = insert(2, "{}");
    // Closed so that the block below can open both files on its own and stop halfway through a
    // move and a delete.
    ASSERT_TRUE(part->Close());
    {
        auto col = OpenCollection(path("dat_0"));
        auto lookup = OpenHashTable(path("id_0"));
        ASSERT_TRUE(col && lookup);
        // 1 moved to a new slot whose pair was stored, the old pair not yet gone.
        auto moved = col->Insert("{\"v\":\"new and longer\"}");
        ASSERT_TRUE(moved);
        ASSERT_TRUE((*lookup)->Put(1, *moved));
        // 2 deleted: its slot freed, its pair not yet removed.
        ASSERT_TRUE(col->Delete(slotOf2));
        ASSERT_TRUE(col->Close());
        ASSERT_TRUE((*lookup)->Close());
    }
    part = open();
    // Two pairs go: the surplus one of id 1 and the one of id 2, whose slot is dead.
    EXPECT_EQ(part->RepairLookup(), 2);
    const auto seen = visitAll(1);
    ASSERT_EQ(seen.size(), 1u);
    // The text is 22 bytes long; cutting there leaves out the padding.
    EXPECT_EQ(seen.at(1).substr(0, 22), "{\"v\":\"new and longer\"}");
    EXPECT_EQ(part->Read(1)->substr(0, 22), "{\"v\":\"new and longer\"}");
    EXPECT_EQ(part->RepairLookup(), 0) << "nothing left to repair";
}

TEST_F(PartitionTest, SurvivesCloseAndReopen) {
    insert(11, "{\"x\":\"y\"}");
    insert(12, "{}");
    // The 14-byte text does not fit the 4 bytes of the first slot, so reopening also has to find a
    // moved document.
    ASSERT_TRUE(part->Update(12, "{\"moved\":true}"));
    ASSERT_TRUE(part->Close());
    part = open();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->Read(11), "{\"x\":\"y\"}" + std::string(9, ' '));
    EXPECT_EQ(part->Read(12), "{\"moved\":true}" + std::string(14, ' '));
    EXPECT_EQ(visitAll(2).size(), 2u);
}

TEST_F(PartitionTest, ClearAndSync) {
    insert(1, "{}");
    ASSERT_TRUE(part->LockUpdate(1));
    ASSERT_TRUE(part->Sync());
    EXPECT_TRUE(part->Read(1));
    ASSERT_TRUE(part->Clear());
    EXPECT_FALSE(part->Read(1));
    EXPECT_EQ(part->ApproxDocCount(), 0);
    // The ids being updated are kept.
    EXPECT_FALSE(part->LockUpdate(1));
    // The collection starts again at position 0, and the lock still held on id 1 does not stop an
    // insert.
    EXPECT_EQ(insert(1, "{}"), 0);
}

TEST_F(PartitionTest, FailuresOfBothFilesAreCombined) {
    // Closed files cannot be synced.
    ASSERT_TRUE(part->Close());
    auto sync = part->Sync();
    ASSERT_FALSE(sync);
    // Both files fail here, and the caller gets one general message for the two.
    EXPECT_EQ(sync.error(), "Operation did not complete successfully");
}

TEST_F(PartitionTest, OpenFailures) {
    auto badCol = OpenPartition(path("none/dat_0"), path("id_0"));
    EXPECT_FALSE(badCol);
    // The collection file can be created here, but the lookup file cannot, as its directory does
    // not exist; one failure is enough to refuse the partition.
    auto badLookup = OpenPartition(path("dat_1"), path("none/id_1"));
    EXPECT_FALSE(badLookup);
}

}  // namespace
}  // namespace kelvox::engine::data
