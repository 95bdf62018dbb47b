#include "engine/data/in_flight.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace kelvox::engine::data {

namespace {

constexpr off_t kFileLength = 16;

std::string systemError(const std::string& what, const std::string& path, int err) {
    return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

// Copied before this process counts anything, so Reset does not alter what LeftAtOpen reports.
InFlight::InFlight(mmap::MMap region) : region_(region) {
    for (Counter c : {kWrites, kWorks}) atOpen_[c] = *counter(c);
}

InFlight::~InFlight() {
    (void)region_.Unmap();
}

Result<std::shared_ptr<InFlight>> InFlight::Open(const std::string& path, Env& env) {
    auto opened = env.Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!opened) return std::unexpected(systemError("Cannot open", path, opened.error()));
    const int fd = *opened;
    // Space first, so that the writes through the mapping can never fault.
    if (auto reserved = env.Allocate(fd, 0, kFileLength); !reserved) {
        (void)env.Close(fd);
        return std::unexpected(systemError("Cannot reserve space for", path, reserved.error()));
    }
    auto region = mmap::Map(fd, env);
    (void)env.Close(fd);
    if (!region) return std::unexpected(fmt::format("Cannot map {}: {}", path, region.error()));
    if (region->len < kFileLength) {
        (void)region->Unmap();
        return std::unexpected(fmt::format("Cannot map {}: file too short", path));
    }
    return std::shared_ptr<InFlight>(new InFlight(*region));
}

// kWorks is 1, so its counter starts at byte 8 of the mapping.
int64_t* InFlight::counter(Counter c) const {
    return reinterpret_cast<int64_t*>(region_.data) + c;
}

// Full barriers: a mark must reach the page cache before the change it
// covers, and its end only after it.
void InFlight::add(Counter c, int64_t n) {
    // Held across the check and the addition, so that Close cannot fall between them for works.
    // Writes go without it because the caller keeps them out of Close.
    std::unique_lock<std::mutex> works;
    if (c == kWorks) works = std::unique_lock(worksMu_);
    if (closed_.load(std::memory_order_acquire)) return;
    std::atomic_ref(*counter(c)).fetch_add(n, std::memory_order_seq_cst);
}

void InFlight::AddLeft(Counter c) {
    add(c, 1);
    atOpen_[c] += 1;
}

void InFlight::Begin(Counter c) {
    add(c, 1);
}

void InFlight::End(Counter c) {
    add(c, -1);
}

void InFlight::Reset() {
    for (Counter c : {kWrites, kWorks})
        std::atomic_ref(*counter(c)).store(0, std::memory_order_seq_cst);
}

void InFlight::LetGoOfLeft() {
    if (letGo_.exchange(true)) return;
    for (Counter c : {kWrites, kWorks})
        if (atOpen_[c] != 0) add(c, -atOpen_[c]);
}

void InFlight::Close() {
    std::lock_guard works(worksMu_);
    closed_.store(true, std::memory_order_release);
}

InFlightMark::InFlightMark(std::shared_ptr<InFlight> file, InFlight::Counter c)
    : file_(std::move(file)), counter_(c) {
    if (file_) file_->Begin(counter_);
}

// Moving leaves the other mark's pointer null, so its destructor ends nothing and the change stays
// counted once.
InFlightMark::InFlightMark(InFlightMark&& other) noexcept
    : file_(std::move(other.file_)), counter_(other.counter_) {}

InFlightMark& InFlightMark::operator=(InFlightMark&& other) noexcept {
    if (this != &other) {
        if (file_) file_->End(counter_);
        file_ = std::move(other.file_);
        counter_ = other.counter_;
    }
    return *this;
}

InFlightMark::~InFlightMark() {
    if (file_) file_->End(counter_);
}

}  // namespace kelvox::engine::data
