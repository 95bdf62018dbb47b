/*
 * Tests a file of document slots through one Collection on dat_0, which the fixture opens anew for
 * each test. Insert appends a slot and returns its byte offset, the id that Read, View, Update and
 * Delete take and ForEachDoc reports. A slot is a byte 1, a ten-byte field holding the room as a
 * varint, and the room itself, twice the length of the inserted document and padded with spaces.
 * Some tests write to File.Buf and File.Used directly to damage slots, so they depend on that
 * layout.
 */
#include "engine/data/collection.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/data_temp_dir.h"

namespace kelvox::engine::data {
namespace {

using testing::ReadBytes;
using testing::WriteBytes;
using Bytes = std::vector<unsigned char>;

class CollectionTest : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto opened = OpenCollection(path("dat_0"));
        ASSERT_TRUE(opened) << opened.error();
        col.emplace(std::move(*opened));
    }

    int64_t insert(std::string_view data) {
        auto id = col->Insert(data);
        EXPECT_TRUE(id) << id.error();
        return id.value_or(-1);
    }

    std::vector<std::pair<int64_t, std::string>> scan() {
        std::vector<std::pair<int64_t, std::string>> seen;
        col->ForEachDoc([&](int64_t id, std::string_view room) {
            seen.emplace_back(id, std::string(room));
            return true;
        });
        return seen;
    }

    std::optional<Collection> col;
};

TEST_F(CollectionTest, SlotsFollowEachOther) {
    EXPECT_EQ(insert("0123456789"), 0);
    // The first slot takes 11 header bytes and a room of 2 * 10, so the second starts at 31 and
    // Used ends at 62.
    EXPECT_EQ(insert("abcdefghij"), 31);
    EXPECT_EQ(col->File.Used, 62);
    EXPECT_EQ(col->Read(31), "abcdefghij" + std::string(10, ' '));
}

TEST_F(CollectionTest, SlotBytesOnDisk) {
    struct Case {
        std::string doc;
        Bytes room;
    };
    // Rooms are 4, 100 and 200. Zigzag coding doubles them to 8, 200 and 400, which in groups of
    // seven bits, lowest first, give these bytes.
    const Case cases[] = {
        {"{}", {0x08}},
        {std::string(50, 'x'), {0xc8, 0x01}},
        {std::string(100, 'y'), {0x90, 0x03}},
    };
    int64_t at = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(insert(c.doc), at);
        ASSERT_TRUE(col->Sync());
        Bytes header = {0x01};
        header.insert(header.end(), c.room.begin(), c.room.end());
        // The field keeps its full ten bytes however short the varint is, so the document starts
        // at offset 11 of its slot.
        header.resize(11, 0x00);
        Bytes expected = header;
        expected.insert(expected.end(), c.doc.begin(), c.doc.end());
        expected.insert(expected.end(), c.doc.size(), ' ');
        EXPECT_EQ(ReadBytes(path("dat_0"), at, static_cast<int64_t>(expected.size())), expected);
        at += static_cast<int64_t>(expected.size());
    }
}

TEST_F(CollectionTest, UpdateInPlaceLeavesNoTrace) {
    // The document has 17 bytes and so a room of 34; without the new padding, the tail of the old
    // text would still be read.
    int64_t id = insert("{\"a\":\"long text\"}");
    auto updated = col->Update(id, "{}");
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, id);
    EXPECT_EQ(col->Read(id), "{}" + std::string(32, ' '));
    // Exactly filling the room also stays in place.
    updated = col->Update(id, std::string(34, 'z'));
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, id);
    EXPECT_EQ(col->Read(id), std::string(34, 'z'));
}

TEST_F(CollectionTest, UpdateBeyondRoomMovesTheDocument) {
    int64_t id = insert("{}");
    int64_t other = insert("{\"b\":1}");
    // The first slot has a room of 4, too small for 8 bytes, so the update must append a slot at
    // the present end of the used area.
    const int64_t oldUsed = col->File.Used;
    auto moved = col->Update(id, "{\"a\":12}");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, oldUsed);
    EXPECT_EQ(col->Read(id), std::nullopt);
    EXPECT_EQ(col->Read(*moved), "{\"a\":12}" + std::string(8, ' '));
    auto seen = scan();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, other);
    EXPECT_EQ(seen[1].first, *moved);
}

// A moving update tells its caller the new place while the old slot is still
// live; when the caller fails, the new slot is dropped and the old one kept.
TEST_F(CollectionTest, MovedDocumentIsFollowedBeforeTheOldSlotGoes) {
    int64_t id = insert("{}");
    const std::string bigger = "{\"a\":12}";
    struct Case {
        bool follows;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        int64_t seenAt = -1;
        auto moved = col->Update(id, bigger, [&](int64_t now) -> Status {
            seenAt = now;
            // Both copies are readable during the callback, so a caller can repoint its records
            // before the old id goes dead.
            EXPECT_EQ(col->Read(id), "{}  ");
            EXPECT_EQ(col->Read(now), bigger + std::string(8, ' '));
            if (!c.follows) {
                return std::unexpected("cannot follow");
            }
            return {};
        });
        ASSERT_GE(seenAt, 0);
        if (!c.follows) {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), "cannot follow");
            EXPECT_EQ(col->Read(id), "{}  ");
            EXPECT_EQ(col->Read(seenAt), std::nullopt);
            EXPECT_EQ(scan().size(), 1u);
        } else {
            ASSERT_TRUE(moved);
            EXPECT_EQ(*moved, seenAt);
            EXPECT_EQ(col->Read(id), std::nullopt);
        }
    }
}

TEST_F(CollectionTest, SizeLimits) {
    // 5 MiB doubles to a room of exactly 10 MiB, the largest accepted; one byte more would need
    // 10,485,762.
    const std::string largest(5'242'880, 'x');
    auto id = col->Insert(largest);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(col->Read(*id)->size(), 10'485'760u);

    const int64_t used = col->File.Used;
    auto tooLarge = col->Insert(largest + "x");
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error(), "Document is too large");
    EXPECT_EQ(col->File.Used, used);

    // An update may fill a room of the largest size in place...
    auto inPlace = col->Update(*id, std::string(10'485'760, 'y'));
    ASSERT_TRUE(inPlace) << inPlace.error();
    EXPECT_EQ(*inPlace, *id);
    // ...but not exceed it.
    auto huge = col->Update(*id, std::string(10'485'761, 'y'));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "Document is too large");
    // A move of a document that is too large for a new slot keeps the old one.
    int64_t small = insert("{}");
    // 5,242,881 bytes are within the limit of a room, but the doubled room a move needs is not, so
    // the move fails before the old slot is dropped.
    auto noMove = col->Update(small, largest + "x");
    ASSERT_FALSE(noMove);
    EXPECT_EQ(noMove.error(), "Document is too large");
    EXPECT_TRUE(col->Read(small));
}

TEST_F(CollectionTest, DeletedSlots) {
    int64_t id = insert("{\"a\":1}");
    int64_t next = insert("{\"b\":2}");
    ASSERT_TRUE(col->Delete(id));
    EXPECT_EQ(col->Read(id), std::nullopt);
    auto again = col->Delete(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Document does not exist");
    auto update = col->Update(id, "{}");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), "Document does not exist");
    auto seen = scan();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, next);
}

TEST_F(CollectionTest, PositionsThatAreNotLiveSlots) {
    insert("{\"a\":1}");
    const int64_t used = col->File.Used;
    // Used is 25 here, 11 plus a room of 14. Offsets 1 and 11 lie inside the slot; at 15 fewer
    // than 11 bytes remain for a header. INT64_MAX would overflow if the header length were added
    // before the range check.
    for (int64_t id : {int64_t{-1}, int64_t{1}, int64_t{11}, used - 11 + 1, used, int64_t{1} << 40,
                       INT64_MAX, INT64_MIN}) {
        EXPECT_EQ(col->Read(id), std::nullopt) << id;
        EXPECT_FALSE(col->Delete(id)) << id;
        EXPECT_FALSE(col->Update(id, "{}")) << id;
    }
}

TEST_F(CollectionTest, ScanStepsOverImplausibleBytes) {
    int64_t first = insert("{\"a\":1}");
    // A stray byte 2 where the next slot would start.
    col->File.Buf.data[col->File.Used] = 2;
    // The second slot now starts at 26 and not 25, so the scan has to pick up again right behind
    // the stray byte.
    col->File.Used++;
    int64_t second = insert("{\"b\":2}");
    auto seen = scan();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, first);
    EXPECT_EQ(seen[1].first, second);
}

TEST_F(CollectionTest, ScanStopsWhenAsked) {
    insert("{}");
    insert("{}");
    int visits = 0;
    col->ForEachDoc([&](int64_t, std::string_view) { return ++visits < 1; });
    EXPECT_EQ(visits, 1);
}

TEST_F(CollectionTest, ReopenFindsTheDocuments) {
    int64_t a = insert("{\"a\":1}");
    int64_t b = insert("{\"b\":2}");
    ASSERT_TRUE(col->Update(a, std::string(40, 'q')));
    // Reopening finds Used again as the end of the last non-zero byte. The space padding of the
    // last slot keeps that exact: 25 + 25 + 91 = 141.
    const int64_t used = col->File.Used;
    ASSERT_TRUE(col->Close());

    auto reopened = OpenCollection(path("dat_0"));
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->File.Used, used);
    EXPECT_EQ(reopened->Read(b), "{\"b\":2}" + std::string(7, ' '));
    EXPECT_EQ(reopened->Read(a), std::nullopt);
    EXPECT_EQ(reopened->Insert("{}").value_or(-1), used);
}

TEST_F(CollectionTest, GrowsWhenFull) {
    const std::string doc(1'000'000, 'd');
    std::vector<int64_t> ids;
    // Each slot takes 2,000,011 bytes, so 16 fit into the first 32 MiB and the 17th makes the file
    // grow by one more step.
    for (int i = 0; i < 20; i++) {
        ids.push_back(insert(doc));
    }
    EXPECT_EQ(col->File.Size, 2 * kFileGrowth);
    for (int64_t id : ids) {
        ASSERT_TRUE(col->View(id));
        EXPECT_EQ(col->View(id)->substr(0, doc.size()), doc);
    }
}

TEST_F(CollectionTest, ClearForgetsEverything) {
    insert("{}");
    ASSERT_TRUE(col->Clear());
    EXPECT_EQ(col->File.Used, 0);
    EXPECT_EQ(col->Read(0), std::nullopt);
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(insert("{}"), 0);
}

TEST_F(CollectionTest, ImplausibleRoomsAreNotLive) {
    int64_t id = insert("{\"a\":1}");
    auto setRoom = [&](int64_t at, int64_t room) {
        unsigned char field[kMaxVarintLen] = {};
        PutVarint(field, room);
        std::memcpy(col->File.Buf.data + at + 1, field, kMaxVarintLen);
    };
    // The values near INT64_MAX overflow if added to the header length before they are checked.
    // They and INT64_MIN also end in a byte 1, which looks like a live marker; the brace behind it
    // decodes to -62, no valid room.
    for (int64_t room : {kMaxRoom + 1, int64_t{-5}, INT64_MIN, INT64_MAX, INT64_MAX - 5}) {
        setRoom(id, room);
        EXPECT_FALSE(col->Read(id).has_value()) << room;
        EXPECT_FALSE(col->Update(id, "{}")) << room;
        EXPECT_TRUE(scan().empty()) << room;
    }
    // A slot whose room runs past the end of the file.
    const int64_t nearEnd = col->File.Size - 20;
    col->File.Used = col->File.Size;
    col->File.Buf.data[nearEnd] = 1;
    setRoom(nearEnd, 100);
    EXPECT_FALSE(col->Read(nearEnd).has_value());
    // With Used raised to the file size, only the file end limits the room: 20 bytes minus the
    // header leave 9, an exact fit.
    setRoom(nearEnd, 9);
    EXPECT_EQ(col->Read(nearEnd), std::string(9, '\0'));
}

TEST_F(CollectionTest, RoomPastTheUsedAreaIsNotWritten) {
    int64_t id = insert("{\"a\":1}");
    // A damaged header claiming room beyond the used area.
    col->File.Buf.data[id + 1] = 0x80;
    col->File.Buf.data[id + 2] = 0x01;  // room 64
    EXPECT_FALSE(col->Read(id).has_value());
    // The slot ends at 25 but claims to reach 75. An update trusting the claim would write padding
    // beyond Used, which the last check would see.
    EXPECT_FALSE(col->Update(id, "{}"));
    EXPECT_EQ(col->File.Buf.data[col->File.Used], 0);
}

}  // namespace
}  // namespace kelvox::engine::data
