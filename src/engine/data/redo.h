// Records of the rewrites in place under way, one area per partition, kept in
// a small mapped file so that they outlive the process. A document rewritten
// in its own slot (collection.h) has its new version written here whole
// first, then copied into the slot, then the record is cleared; the next open
// finishes a copy cut short by a kill (it copies the recorded version again,
// which is harmless when the copy had ended). A record cut short itself
// (the slot was not yet touched) fails its checksum and is ignored.
//
// File format "<collection>/redo": one area of kRedoAreaLen bytes per
// partition, area i (partition i) at offset i x kRedoAreaLen. Integers are
// unsigned 64-bit in the machine's byte order. An area:
//   offset 0   8 bytes  checksum of the record: RecordHash of bytes 8 to
//                       32 + L - 1 of the area; 0 when the area holds no
//                       record (the state after every finished rewrite)
//   offset 8   8 bytes  physical id of the slot rewritten (dat_<i>)
//   offset 16  8 bytes  room R of that slot (R <= kInPlaceRoom)
//   offset 24  8 bytes  length L of the new version (L <= R)
//   offset 32  L bytes  the new version; the slot gets it and spaces up to R
// A record applies only to a live slot of room R; any other record (a bad
// checksum, a slot that is gone or of another room) is ignored. A missing
// file reads as all areas empty (stores made before the file existed), and
// the file is made at open. Its descriptor is closed once it is mapped: it
// takes no place among the open files.
//
// Used by Col (engine/db/col.h), which opens the file and hands each
// partition's collection its area. Not thread-safe: an area is written only
// under its partition's lock held exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/data/file.h"

namespace kelvox::engine::data {

// Name of the file in a collection's directory.
inline constexpr const char* kRedoFile = "redo";
// The largest room rewritten in place: a copy short enough for its new
// version to be written first in a record of this size.
inline constexpr int64_t kInPlaceRoom = 8192;
// Length of one partition's area: the 32 header bytes and the largest room.
inline constexpr int64_t kRedoHeaderLen = 32;
inline constexpr int64_t kRedoAreaLen = kRedoHeaderLen + kInPlaceRoom;

// The 64-bit hash the checksum is made of (never 0).
uint64_t RecordHash(const unsigned char* bytes, int64_t length);

// A complete record read from an area.
struct RedoRecord {
    int64_t id = 0;
    int64_t room = 0;
    std::string_view data;  // in the area, valid until it is next written
};

// One partition's area; empty (writes nothing) when made by default.
class RedoArea {
public:
    RedoArea() = default;
    explicit RedoArea(unsigned char* area) : area_(area) {}

    bool empty() const { return area_ == nullptr; }
    // Writes the record of data going into the slot at id of the given room
    // (data.size() <= room <= kInPlaceRoom), its checksum last.
    void Write(int64_t id, int64_t room, std::string_view data);
    // Clears the record once its copy ended.
    void Clear();
    // The complete record the area holds, if any.
    std::optional<RedoRecord> Pending() const;

private:
    unsigned char* area_ = nullptr;
};

class RedoLog {
public:
    ~RedoLog();
    RedoLog(const RedoLog&) = delete;
    RedoLog& operator=(const RedoLog&) = delete;

    // Opens (creating it, with its space reserved) the file at path with an
    // area for each of `parts` partitions.
    static Result<std::shared_ptr<RedoLog>> Open(const std::string& path, int64_t parts, Env& env);

    RedoArea Area(int64_t part) const { return RedoArea(region_.data + part * kRedoAreaLen); }
    // Clears every area (the partitions were emptied).
    void ClearAll();
    // Drops the file's pages from the process's resident memory (no rewrite
    // is under way); the next record faults them in again.
    Status Release();

private:
    RedoLog(mmap::MMap region, int64_t parts) : region_(region), parts_(parts) {}

    mmap::MMap region_;
    int64_t parts_;
};

}  // namespace kelvox::engine::data
