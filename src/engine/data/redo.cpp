#include "engine/data/redo.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelvox::engine::data {

namespace {

constexpr int64_t kIdAt = 8, kRoomAt = 16, kLengthAt = 24;

uint64_t Mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

uint64_t Load(const unsigned char* at) {
    uint64_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void StoreWord(unsigned char* at, uint64_t v) {
    std::memcpy(at, &v, sizeof v);
}

std::atomic_ref<uint64_t> Checksum(unsigned char* area) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(area));
}

}  // namespace

uint64_t RecordHash(const unsigned char* bytes, int64_t length) {
    uint64_t h = Mix(static_cast<uint64_t>(length) ^ 0x9e3779b97f4a7c15ULL);
    int64_t i = 0;
    for (; i + 8 <= length; i += 8) h = (h ^ Mix(Load(bytes + i))) * 0x100000001b3ULL;
    for (; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
    h = Mix(h);
    return h == 0 ? 1 : h;
}

void RedoArea::Write(int64_t id, int64_t room, std::string_view data) {
    if (!area_) return;
    StoreWord(area_ + kIdAt, static_cast<uint64_t>(id));
    StoreWord(area_ + kRoomAt, static_cast<uint64_t>(room));
    StoreWord(area_ + kLengthAt, data.size());
    std::memcpy(area_ + kRedoHeaderLen, data.data(), data.size());
    const uint64_t sum =
        RecordHash(area_ + kIdAt, kRedoHeaderLen - kIdAt + static_cast<int64_t>(data.size()));
    // The whole record is in the page cache before its checksum, and the
    // checksum before the first byte of the copy.
    Checksum(area_).store(sum, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void RedoArea::Clear() {
    if (!area_) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Checksum(area_).store(0, std::memory_order_seq_cst);
}

std::optional<RedoRecord> RedoArea::Pending() const {
    if (!area_) return std::nullopt;
    const uint64_t sum = Checksum(area_).load(std::memory_order_seq_cst);
    const uint64_t room = Load(area_ + kRoomAt), length = Load(area_ + kLengthAt);
    if (sum == 0 || room > static_cast<uint64_t>(kInPlaceRoom) || length > room)
        return std::nullopt;
    const int64_t covered = kRedoHeaderLen - kIdAt + static_cast<int64_t>(length);
    if (RecordHash(area_ + kIdAt, covered) != sum) return std::nullopt;
    return RedoRecord{static_cast<int64_t>(Load(area_ + kIdAt)), static_cast<int64_t>(room),
                      std::string_view(reinterpret_cast<const char*>(area_ + kRedoHeaderLen),
                                       static_cast<size_t>(length))};
}

RedoLog::~RedoLog() {
    (void)region_.Unmap();
}

Result<std::shared_ptr<RedoLog>> RedoLog::Open(const std::string& path, int64_t parts, Env& env) {
    const int64_t length = parts * kRedoAreaLen;
    auto opened = env.Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!opened) {
        return std::unexpected(
            fmt::format("Cannot open {}: {}{}", path, std::strerror(opened.error()),
                        opened.error() == EMFILE ? ": " + OpenFilesNote(env) : ""));
    }
    const int fd = *opened;
    // Space first, so that the writes through the mapping can never fault.
    if (auto reserved = env.Allocate(fd, 0, length); !reserved) {
        (void)env.Close(fd);
        return std::unexpected(
            fmt::format("Cannot reserve space for {}: {}", path, std::strerror(reserved.error())));
    }
    auto region = mmap::Map(fd, env);
    (void)env.Close(fd);
    if (!region) return std::unexpected(fmt::format("Cannot map {}: {}", path, region.error()));
    if (region->len < length) {
        (void)region->Unmap();
        return std::unexpected(fmt::format("Cannot map {}: file too short", path));
    }
    return std::shared_ptr<RedoLog>(new RedoLog(*region, parts));
}

void RedoLog::ClearAll() {
    for (int64_t i = 0; i < parts_; ++i) Area(i).Clear();
}

Status RedoLog::Release() {
    if (auto released = region_.Release(); !released) {
        return std::unexpected(released.error());
    }
    return {};
}

}  // namespace kelvox::engine::data
