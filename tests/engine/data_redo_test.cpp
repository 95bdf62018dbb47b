// Rewrites in place recorded first: a rewrite cut short anywhere (before,
// during or after its copy) is finished from its record, a record cut short
// itself changes nothing.
#include "engine/data/redo.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/data/collection.h"
#include "engine/data_temp_dir.h"

namespace kelvox::engine::data {
namespace {

const std::string kOld(1000, 'a');
const std::string kNew(1500, 'b');
constexpr int64_t kRoom = 2000;  // the room of kOld's slot

class RedoTest : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        openLog();
        auto opened = OpenCollection(path("dat_0"));
        ASSERT_TRUE(opened) << opened.error();
        col.emplace(std::move(*opened));
        col->Redo = log->Area(1);
        auto id = col->Insert(kOld);
        ASSERT_TRUE(id) << id.error();
        slot = *id;
    }

    void openLog() {
        log.reset();
        auto opened = RedoLog::Open(path(kRedoFile), 2, Env::Default());
        ASSERT_TRUE(opened) << opened.error();
        log = std::move(*opened);
    }

    // The first n bytes of the new version in the slot, as a copy cut short
    // leaves them.
    void copyIntoSlot(size_t n) {
        std::memcpy(col->File.Buf.data + slot + kSlotHeaderLen, kNew.data(), n);
    }

    // Flips a byte of partition 1's area in the file (the mapping shows it).
    void damageArea(int64_t offset) {
        const int64_t at = kRedoAreaLen + offset;
        auto byte = testing::ReadBytes(path(kRedoFile), at, 1);
        ASSERT_EQ(byte.size(), 1u);
        testing::WriteBytes(path(kRedoFile), at, {static_cast<unsigned char>(byte[0] ^ 0x5a)});
    }

    static std::string roomOf(const std::string& doc) {
        return doc + std::string(kRoom - doc.size(), ' ');
    }

    std::shared_ptr<RedoLog> log;
    std::optional<Collection> col;
    int64_t slot = 0;
};

TEST_F(RedoTest, NewFileHoldsAnEmptyAreaPerPartition) {
    EXPECT_EQ(std::filesystem::file_size(path(kRedoFile)), 2u * kRedoAreaLen);
    EXPECT_EQ(testing::ReadBytes(path(kRedoFile), 0, 2 * kRedoAreaLen),
              std::vector<unsigned char>(2 * kRedoAreaLen, 0));
}

TEST_F(RedoTest, ARewriteLeavesNoRecord) {
    auto id = col->Update(slot, kNew);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, slot);
    EXPECT_EQ(col->Read(slot), roomOf(kNew));
    EXPECT_FALSE(log->Area(1).Pending());
    EXPECT_FALSE(col->FinishRewrite().value());
}

// A process killed once the record was complete: before the copy, in its
// middle, at its end but before the record was cleared. The record outlives
// the process (it is in the file); the next open finishes the rewrite.
TEST_F(RedoTest, ACompleteRecordFinishesTheRewriteWhereverTheCopyStopped) {
    for (size_t copied : {size_t{0}, size_t{1}, kNew.size() / 2, kNew.size()}) {
        SCOPED_TRACE(copied);
        ASSERT_TRUE(col->Update(slot, kOld));
        col->Redo.Write(slot, kRoom, kNew);
        copyIntoSlot(copied);
        openLog();
        col->Redo = log->Area(1);
        EXPECT_EQ(col->FinishRewrite().value(), slot);
        EXPECT_EQ(col->Read(slot), roomOf(kNew));
        EXPECT_FALSE(log->Area(1).Pending()) << "cleared once finished";
        EXPECT_FALSE(log->Area(0).Pending()) << "the other partition's area";
    }
}

// A process killed while it wrote the record: a byte of the record (header
// or version) is not what its checksum covers, or the checksum is not
// written yet. The slot was not touched; the old version stays.
TEST_F(RedoTest, AnIncompleteRecordIsIgnored) {
    const int64_t offsets[] = {0, 8, 16, 24, kRedoHeaderLen, kRedoHeaderLen + 1499};
    for (int64_t offset : offsets) {
        SCOPED_TRACE(offset);
        col->Redo.Write(slot, kRoom, kNew);
        damageArea(offset);
        EXPECT_FALSE(col->FinishRewrite().value());
        EXPECT_EQ(col->Read(slot), roomOf(kOld));
        col->Redo.Clear();
    }
    col->Redo.Write(slot, kRoom, kNew);
    col->Redo.Clear();
    EXPECT_FALSE(col->FinishRewrite().value()) << "a cleared record";
    EXPECT_EQ(col->Read(slot), roomOf(kOld));
}

// A record that names no live slot of its room (the file was changed since)
// is dropped without writing anything.
TEST_F(RedoTest, ARecordOfAnotherSlotIsDropped) {
    struct Case {
        const char* what;
        int64_t id, room;
    };
    const Case cases[] = {
        {"another room", slot, kRoom - 2},
        {"not a slot", slot + 1, kRoom},
        {"past the used area", slot + kSlotHeaderLen + kRoom, kRoom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        col->Redo.Write(c.id, c.room, kNew);
        EXPECT_FALSE(col->FinishRewrite().value());
        EXPECT_FALSE(log->Area(1).Pending());
        EXPECT_EQ(col->Read(slot), roomOf(kOld));
    }
}

TEST_F(RedoTest, ClearAllEmptiesEveryArea) {
    log->Area(0).Write(5, 10, "0123456789");
    log->Area(1).Write(slot, kRoom, kNew);
    log->ClearAll();
    EXPECT_FALSE(log->Area(0).Pending());
    EXPECT_FALSE(log->Area(1).Pending());
}

// A slot whose room exceeds the area is not rewritten in place: its
// document moves (written whole, then switched to) and nothing is recorded.
TEST_F(RedoTest, LargerRoomsMoveInsteadOfBeingRecorded) {
    auto big = col->Insert(std::string(kInPlaceRoom, 'c'));
    ASSERT_TRUE(big) << big.error();
    auto moved = col->Update(*big, std::string(kInPlaceRoom + 1, 'd'));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(*moved, *big);
    EXPECT_FALSE(log->Area(1).Pending());
}

TEST(RecordHash, DependsOnEveryByteAndTheLength) {
    std::string bytes(100, 'x');
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint64_t base = RecordHash(data, 100);
    EXPECT_NE(base, 0u);
    EXPECT_NE(RecordHash(data, 99), base);
    for (size_t i : {size_t{0}, size_t{7}, size_t{8}, size_t{97}, size_t{99}}) {
        std::string changed = bytes;
        changed[i] = 'y';
        EXPECT_NE(RecordHash(reinterpret_cast<const unsigned char*>(changed.data()), 100), base)
            << i;
    }
}

}  // namespace
}  // namespace kelvox::engine::data
