// The document data file of one partition: an append-only sequence of
// document slots in a growable mapped file. The byte offset of a slot is the
// document's physical id. A document is rewritten in its slot while it fits;
// otherwise it moves to a new slot at the end and the old one is marked
// deleted. Space of deleted slots is never reused (only `Clear` reclaims it).
//
// File format (little helpers in file.h write the varints):
//   bytes 0 .. Used-1 hold slots back to back, the first at offset 0; the
//   rest of the file is zero. A slot at offset p:
//     p        1 byte   validity: 1 = live document, 0 = deleted
//     p+1     10 bytes  room R, the signed varint of R, zero-filled
//     p+11     R bytes  the document, then spaces (0x20) to the end of room
//   The next slot starts at p + 11 + R. A new slot gets R = 2 x the
//   document's length; R never exceeds 10,485,760.
// A position p is a live slot when its header lies in the used area, its
// validity byte is 1, its room field decodes to 0 <= R <= 10,485,760 and the
// slot ends within the used area. A room field that does not decode counts
// as room 0.
// A rewrite in place (a room of at most kInPlaceRoom) writes its new version
// into the partition's record area first (redo.h) when the collection has one,
// so that a kill in the middle of the copy is finished at the next open.
// Space for a slot is reserved on the file system before it is written
// (file.h), so a full file system fails the insertion with "no space".
//
// Used by the partition (partition.h).
// Not thread-safe: the partition's lock serialises writers; `Read` and
// `ForEachDoc` may run together under that lock held shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/data/file.h"
#include "engine/data/redo.h"

namespace kelvox::engine::data {

inline constexpr int64_t kSlotHeaderLen = 11;
inline constexpr int64_t kMaxRoom = 10'485'760;

class Collection {
public:
    explicit Collection(DataFile file) : File(std::move(file)) {}

    // Appends the document in a new slot; returns its physical id.
    // "Document is too large" when twice its length exceeds kMaxRoom.
    Result<int64_t> Insert(std::string_view data);
    // A copy of the room bytes (the document and its padding spaces) of the
    // live slot at id, or nothing when id is not a live slot.
    std::optional<std::string> Read(int64_t id) const;
    // The room bytes of the live slot at id, in place; valid until the file
    // is next grown, synced, cleared or closed.
    std::optional<std::string_view> View(int64_t id) const;
    // Called with the new physical id of a document that moves, after it is
    // written and before its old slot is freed; when it fails, the new slot
    // is deleted again, the old one stays live and Update fails with its
    // error.
    using Relocated = std::function<Status(int64_t)>;
    // Rewrites the document in place when it fits a room of at most
    // kInPlaceRoom bytes, recorded in `Redo` first (or is too long for a new
    // slot: longer than a database's documents, then unrecorded), else writes
    // it whole into a new slot, then switches to it (calling `relocated`) and
    // marks the old one deleted, so that a process killed in the middle of a
    // rewrite leaves the old version or the new one, never a mixture; returns
    // the physical id after it.
    Result<int64_t> Update(int64_t id, std::string_view data, const Relocated& relocated = {});
    // Marks the slot at id deleted; "Document does not exist" unless it is a
    // slot position holding validity 1.
    Status Delete(int64_t id);
    // Visits every live slot in file order with (physical id, room bytes in
    // place); stops when the callback returns false. Skips damaged areas
    // byte by byte.
    void ForEachDoc(const std::function<bool(int64_t, std::string_view)>& callback) const;

    // Finishes the rewrite in place that `Redo` holds a complete record of
    // (a process stopped during its copy) and clears the record; returns the
    // physical id rewritten, or nothing when there was none that applies.
    Result<std::optional<int64_t>> FinishRewrite();

    Status EnsureSize(int64_t more) { return File.EnsureSize(more); }
    Status Sync() { return File.Sync(); }
    Status Release() { return File.Release(); }
    Status Close() { return File.Close(); }
    Status Reopen() { return File.Reopen(); }
    Status Clear() { return File.Clear(); }

    DataFile File;
    // The partition's record of rewrites in place; empty: none recorded.
    RedoArea Redo;

private:
    // Writes data and padding spaces over the room of the live slot at id.
    void rewrite(int64_t id, int64_t room, std::string_view data);
};

// Opens (creating if absent) the data file at path.
Result<Collection> OpenCollection(std::string path, Env& env = Env::Default());

}  // namespace kelvox::engine::data
