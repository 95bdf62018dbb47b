#include "engine/data/collection.h"

#include <algorithm>
#include <cstring>

namespace kelvox::engine::data {

namespace {

constexpr unsigned char kLive = 1;
constexpr unsigned char kDeleted = 0;
constexpr char kPadding = ' ';

}  // namespace

void Collection::rewrite(int64_t id, int64_t room, std::string_view data) {
    unsigned char* body = File.Buf.data + id + kSlotHeaderLen;
    std::memcpy(body, data.data(), data.size());
    std::memset(body + data.size(), kPadding, static_cast<size_t>(room) - data.size());
}

Result<std::optional<int64_t>> Collection::FinishRewrite() {
    auto record = Redo.Pending();
    if (!record) return std::nullopt;
    auto view = View(record->id);
    if (!view || static_cast<int64_t>(view->size()) != record->room) {
        Redo.Clear();
        return std::nullopt;
    }
    if (auto reserved = File.Reserve(record->id + kSlotHeaderLen, record->room); !reserved) {
        return std::unexpected(reserved.error());
    }
    rewrite(record->id, record->room, record->data);
    Redo.Clear();
    return record->id;
}

Result<int64_t> Collection::Insert(std::string_view data) {
    const int64_t length = static_cast<int64_t>(data.size());
    // Doubling leaves space to grow in place: 100 bytes get a room of 200, so later updates up to
    // 200 bytes keep the id.
    const int64_t room = 2 * length;
    if (room > kMaxRoom) {
        return std::unexpected("Document is too large");
    }
    const int64_t id = File.Used;
    if (auto grown = File.EnsureSize(kSlotHeaderLen + room); !grown) {
        return std::unexpected(grown.error());
    }
    if (File.Buf.len < id + kSlotHeaderLen + room) {
        return std::unexpected(File.Path + ": file is not mapped");
    }
    if (auto reserved = File.Reserve(id, kSlotHeaderLen + room, /*populate=*/true); !reserved) {
        return std::unexpected(reserved.error());
    }
    // Used moves only after growing and reserving have succeeded, so a failed insert leaves no
    // slot behind.
    File.Used += kSlotHeaderLen + room;
    unsigned char* slot = File.Buf.data + id;
    slot[0] = kLive;
    // The varint is copied as a zero-filled field of full width, so the body starts at the same
    // offset however short the number is.
    unsigned char roomField[kMaxVarintLen] = {};
    PutVarint(roomField, room);
    std::memcpy(slot + 1, roomField, kMaxVarintLen);
    std::memcpy(slot + kSlotHeaderLen, data.data(), data.size());
    std::memset(slot + kSlotHeaderLen + length, kPadding, static_cast<size_t>(room - length));
    return id;
}

std::optional<std::string_view> Collection::View(int64_t id) const {
    const unsigned char* base = File.Buf.data;
    const int64_t end = File.Buf.len;
    // Testing id against Used first keeps id + kSlotHeaderLen from overflowing for ids near
    // INT64_MAX.
    if (id < 0 || id > File.Used - kSlotHeaderLen || id + kSlotHeaderLen > end ||
        base[id] != kLive) {
        return std::nullopt;
    }
    // A slot must also end within the used area: writing into the room of
    // a damaged header must never reach the space where new slots go.
    const int64_t room = GetVarint(base + id + 1, kMaxVarintLen);
    if (room < 0 || room > kMaxRoom || id + kSlotHeaderLen + room > std::min(end, File.Used)) {
        return std::nullopt;
    }
    // The view spans the whole room, padding included, and points into the mapping, so an insert
    // that remaps the file invalidates it.
    return std::string_view(reinterpret_cast<const char*>(base + id + kSlotHeaderLen),
                            static_cast<size_t>(room));
}

std::optional<std::string> Collection::Read(int64_t id) const {
    auto view = View(id);
    if (!view) {
        return std::nullopt;
    }
    return std::string(*view);
}

Result<int64_t> Collection::Update(int64_t id, std::string_view data, const Relocated& relocated) {
    const int64_t length = static_cast<int64_t>(data.size());
    if (length > kMaxRoom) {
        return std::unexpected("Document is too large");
    }
    auto view = View(id);
    if (!view) {
        return std::unexpected("Document does not exist");
    }
    const int64_t room = static_cast<int64_t>(view->size());
    // A document too long for a slot of its own (longer than the database
    // takes) can only be rewritten in place.
    const bool movable = 2 * length <= kMaxRoom;
    if (length <= room && (room <= kInPlaceRoom || !movable)) {
        if (auto reserved = File.Reserve(id + kSlotHeaderLen, room); !reserved) {
            return std::unexpected(reserved.error());
        }
        const bool recorded = room <= kInPlaceRoom;
        if (recorded) Redo.Write(id, room, data);
        rewrite(id, room, data);
        if (recorded) Redo.Clear();
        return id;
    }
    auto moved = Insert(data);
    if (!moved) {
        return moved;
    }
    if (relocated) {
        if (auto followed = relocated(*moved); !followed) {
            File.Buf.data[*moved] = kDeleted;
            return std::unexpected(followed.error());
        }
    }
    // The insertion may have remapped the file; the old slot is still at id.
    File.Buf.data[id] = kDeleted;
    return moved;
}

Status Collection::Delete(int64_t id) {
    if (id < 0 || id > File.Used - kSlotHeaderLen || id >= File.Buf.len ||
        File.Buf.data[id] != kLive) {
        return std::unexpected("Document does not exist");
    }
    // The room stays in the header so that ForEachDoc can step over the deleted slot.
    File.Buf.data[id] = kDeleted;
    return {};
}

void Collection::ForEachDoc(const std::function<bool(int64_t, std::string_view)>& callback) const {
    const unsigned char* base = File.Buf.data;
    // Never read past the mapping, whatever `Used` claims.
    const int64_t used = File.Used < File.Buf.len ? File.Used : File.Buf.len;
    int64_t id = 0;
    while (id >= 0 && id < used - kSlotHeaderLen) {
        const unsigned char validity = base[id];
        const int64_t room = GetVarint(base + id + 1, kMaxVarintLen);
        // The room is bounded before the slot's end is computed from it.
        if ((validity != kLive && validity != kDeleted) || room < 0 || room > kMaxRoom ||
            id + kSlotHeaderLen + room > used) {
            id++;
            continue;
        }
        const int64_t end = id + kSlotHeaderLen + room;
        if (validity == kLive && !callback(id, std::string_view(reinterpret_cast<const char*>(
                                                                    base + id + kSlotHeaderLen),
                                                                static_cast<size_t>(room)))) {
            return;
        }
        id = end;
    }
}

Result<Collection> OpenCollection(std::string path, Env& env) {
    auto file = OpenDataFile(std::move(path), kFileGrowth, env);
    if (!file) {
        return std::unexpected(file.error());
    }
    // Documents are read by id, at random places; appends fault their
    // chunk in themselves.
    file->AdviseRandom();
    return Collection(std::move(*file));
}

}  // namespace kelvox::engine::data
