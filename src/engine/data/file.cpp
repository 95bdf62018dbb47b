#include "engine/data/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/log/log.h"

namespace kelvox::engine::data {

namespace {

// Emptiness probes look at no more than this many bytes.
constexpr int64_t kProbeLen = 1024;

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

DataFile::DataFile(DataFile&& other) noexcept
    : Path(std::move(other.Path)),
      Size(other.Size),
      Used(other.Used),
      Growth(other.Growth),
      Fh(std::exchange(other.Fh, -1)),
      Buf(std::exchange(other.Buf, mmap::MMap{})) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
    if (this != &other) {
        [[maybe_unused]] auto closed = Close();
        Path = std::move(other.Path);
        Size = other.Size;
        Used = other.Used;
        Growth = other.Growth;
        Fh = std::exchange(other.Fh, -1);
        Buf = std::exchange(other.Buf, mmap::MMap{});
    }
    return *this;
}

DataFile::~DataFile() {
    [[maybe_unused]] auto closed = Close();
}

bool DataFile::LooksEmpty(const unsigned char* region, int64_t length) {
    int64_t n = length > kProbeLen ? kProbeLen : length;
    for (int64_t i = 0; i < n; i++) {
        if (region[i] != 0) {
            return false;
        }
    }
    return true;
}

Status DataFile::Reopen() {
    if (Fh >= 0) {
        ::close(Fh);
    }
    Fh = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (Fh < 0) {
        return std::unexpected(systemError("open " + Path));
    }
    off_t end = ::lseek(Fh, 0, SEEK_END);
    if (end < 0) {
        return std::unexpected(systemError("seek " + Path));
    }
    Size = end;
    if (Size < Growth) {
        if (auto grown = EnsureSize(Growth); !grown) {
            return grown;
        }
    }
    if (!Buf.empty() && Buf.len != Size) {
        if (auto unmapped = Buf.Unmap(); !unmapped) {
            return unmapped;
        }
    }
    if (Buf.empty()) {
        auto mapped = mmap::Map(Fh);
        if (!mapped) {
            return std::unexpected(mapped.error());
        }
        Buf = *mapped;
    }
    RecoverUsed();
    return {};
}

// Binary search for the start of the trailing zero area, probing at most
// kProbeLen bytes at a time.
void DataFile::RecoverUsed() {
    const int64_t len = Buf.len;
    auto emptyFrom = [&](int64_t at) { return LooksEmpty(Buf.data + at, len - at); };
    if (len == 0) {
        Used = 0;
        return;
    }
    int64_t high = len;
    int64_t mid = len / 2;
    int64_t low = 0;
    while (high - mid != 1) {
        if (emptyFrom(mid)) {
            high = mid;
            mid = low + (mid - low) / 2;
        } else {
            low = mid;
            mid = mid + (high - mid) / 2;
        }
    }
    if (!emptyFrom(mid)) {
        Used = high;
    } else if (mid > 0 && emptyFrom(mid - 1)) {
        Used = mid - 1;
    } else {
        Used = mid;
    }
}

Status DataFile::EnsureSize(int64_t more) {
    while (Used + more > Size) {
        if (Growth <= 0) {
            return std::unexpected(Path + ": cannot grow by " + std::to_string(Growth) + " bytes");
        }
        if (Fh < 0) {
            return std::unexpected(Path + ": file is not open");
        }
        const int64_t newSize = Size + Growth;
        if (::ftruncate(Fh, newSize) != 0) {
            return std::unexpected(systemError("truncate " + Path));
        }
        // Extending the mapping in place keeps the pages already present.
        if (auto mapped = mapWhole(newSize); !mapped) {
            return mapped;
        }
        log::Infof("{} grown: {} -> {} bytes ({} bytes in-use)", Path, Size, newSize, Used);
        Size = newSize;
    }
    return {};
}

// Makes Buf map the first `length` bytes of the open file, extending the
// present mapping when there is one.
Status DataFile::mapWhole(int64_t length) {
    if (!Buf.empty()) {
        return Buf.Resize(length);
    }
    auto mapped = mmap::Map(Fh);
    if (!mapped) {
        return std::unexpected(mapped.error());
    }
    Buf = *mapped;
    return {};
}

// Modified pages reach the file through the shared mapping at once; syncing
// asks for them to be written out and maps the file again if an earlier
// failure left it unmapped.
Status DataFile::Sync() {
    if (Fh < 0) {
        return std::unexpected(Path + ": file is not open");
    }
    if (Buf.empty()) {
        return mapWhole(Size);
    }
    return Buf.Flush();
}

Status DataFile::Close() {
    if (auto unmapped = Buf.Unmap(); !unmapped) {
        return unmapped;
    }
    if (Fh < 0) {
        return {};
    }
    int rc = ::close(std::exchange(Fh, -1));
    if (rc != 0) {
        return std::unexpected(systemError("close " + Path));
    }
    return {};
}

Status DataFile::Clear() {
    if (auto closed = Close(); !closed) {
        return closed;
    }
    if (::truncate(Path.c_str(), 0) != 0 || ::truncate(Path.c_str(), Growth) != 0) {
        return std::unexpected(systemError("truncate " + Path));
    }
    if (auto reopened = Reopen(); !reopened) {
        return reopened;
    }
    log::Infof("{} cleared: {} of {} bytes in-use", Path, Used, Size);
    return {};
}

Result<DataFile> OpenDataFile(std::string path, int64_t growth) {
    DataFile file(std::move(path), growth);
    if (auto opened = file.Reopen(); !opened) {
        return std::unexpected(opened.error());
    }
    return file;
}

}  // namespace kelvox::engine::data
