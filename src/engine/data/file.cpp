#include "engine/data/file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/notice/notice.h"

namespace kelvox::engine::data {

namespace {

// Emptiness probes look at no more than this many bytes.
constexpr int64_t kProbeLen = 1024;

std::string systemError(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Explains an open that failed because the process has too many files open.
std::string openError(Env& env, const std::string& path, int err) {
    if (err != EMFILE) {
        return systemError("open " + path, err);
    }
    return "open " + path + ": " + std::strerror(err) + ": " + OpenFilesNote(env);
}

}  // namespace

DataFile::DataFile(DataFile&& other) noexcept
    : Path(std::move(other.Path)),
      Size(other.Size),
      Used(other.Used),
      Growth(other.Growth),
      Fh(std::exchange(other.Fh, -1)),
      Buf(std::exchange(other.Buf, mmap::MMap{})),
      env_(other.env_),
      randomAccess(other.randomAccess),
      backed(std::move(other.backed)) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
    if (this != &other) {
        [[maybe_unused]] auto closed = Close();
        Path = std::move(other.Path);
        Size = other.Size;
        Used = other.Used;
        Growth = other.Growth;
        Fh = std::exchange(other.Fh, -1);
        Buf = std::exchange(other.Buf, mmap::MMap{});
        env_ = other.env_;
        randomAccess = other.randomAccess;
        backed = std::move(other.backed);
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
        (void)env_->Close(std::exchange(Fh, -1));
    }
    auto opened = env_->Open(Path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!opened) {
        return std::unexpected(openError(*env_, Path, opened.error()));
    }
    Fh = *opened;
    auto end = env_->Seek(Fh, 0, SEEK_END);
    if (!end) {
        return std::unexpected(systemError("seek " + Path, end.error()));
    }
    Size = *end;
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
        auto mapped = mmap::Map(Fh, *env_);
        if (!mapped) {
            return std::unexpected(mapped.error());
        }
        Buf = *mapped;
        advise();
    }
    findBacked();
    return RecoverUsed();
}

// Marks the units that hold data, as the file system reports them. Where it
// cannot tell, the whole file counts as backed.
void DataFile::findBacked() {
    backed.assign(static_cast<size_t>((Size + kUnit - 1) / kUnit), 0);
    for (int64_t at = 0; at < Size;) {
        const auto data = env_->Seek(Fh, at, SEEK_DATA);
        if (!data) {
            // ENXIO means there is no data from `at` to the end, so the remaining units stay
            // holes.
            if (data.error() != ENXIO) {
                markBacked(0, Size);
            }
            return;
        }
        const auto found = env_->Seek(Fh, *data, SEEK_HOLE);
        // Without a usable answer the run is taken to reach the end of the file, which errs
        // towards backed and ends the loop.
        const int64_t hole = !found || *found > Size ? Size : *found;
        markBacked(*data, hole);
        at = hole;
    }
}

void DataFile::markBacked(int64_t from, int64_t to) {
    // The start rounds down and the end rounds up, so a partly covered unit counts: 5000 to 9000
    // marks units 1 and 2.
    const int64_t last = std::min((to + kUnit - 1) / kUnit, static_cast<int64_t>(backed.size()));
    for (int64_t u = from / kUnit; u < last; u++) {
        backed[u] = 1;
    }
}

bool DataFile::Backed(int64_t offset, int64_t length) const {
    const int64_t last =
        std::min((offset + length + kUnit - 1) / kUnit, static_cast<int64_t>(backed.size()));
    for (int64_t u = offset / kUnit; u < last; u++) {
        if (backed[u] != 0) {
            return true;
        }
    }
    return false;
}

Status DataFile::Reserve(int64_t offset, int64_t length, bool populate, int64_t chunk) {
    const int64_t last = (offset + length + kUnit - 1) / kUnit;
    bool whole = true;
    for (int64_t u = offset / kUnit; u < last && whole; u++) {
        whole = u < static_cast<int64_t>(backed.size()) && backed[u] != 0;
    }
    if (whole) {
        return {};
    }
    if (offset < 0 || length < 0 || offset + length > Size) {
        return std::unexpected(Path + ": cannot reserve beyond the end of the file");
    }
    const int64_t from = offset / chunk * chunk;
    const int64_t to = std::min((offset + length + chunk - 1) / chunk * chunk, Size);
    if (chunk == kUnit) {
        return writeZeros(from, to);
    }
    if (auto reserved = env_->Allocate(Fh, from, to - from); !reserved) {
        const int err = reserved.error();
        if (err == ENOSPC || err == EDQUOT) {
            return std::unexpected(Path + ": no space left on the file system for " +
                                   std::to_string(to - from) + " more bytes");
        }
        return std::unexpected(systemError("reserve space in " + Path, err));
    }
    markBacked(from, to);
    if (populate) {
        Buf.Prefault(from, to - from);
    }
    return {};
}

// Reserves the units of [from, to) that are not backed (holes, reading as
// zeros) by writing zeros over them.
Status DataFile::writeZeros(int64_t from, int64_t to) {
    static const unsigned char kZeros[kUnit] = {};
    for (int64_t at = from; at < to; at += kUnit) {
        if (UnitBacked(at)) {
            continue;
        }
        const int64_t n = std::min(kUnit, to - at);
        if (auto written = env_->WriteAt(Fh, kZeros, static_cast<size_t>(n), at); !written) {
            const int err = written.error();
            if (err == ENOSPC || err == EDQUOT) {
                return std::unexpected(Path + ": no space left on the file system for " +
                                       std::to_string(n) + " more bytes");
            }
            return std::unexpected(systemError("reserve space in " + Path, err));
        }
        markBacked(at, at + n);
    }
    return {};
}

Status DataFile::StoreOverHoles(int64_t offset, const unsigned char* bytes, int64_t length) {
    if (offset < 0 || length < 0 || length > kUnit || offset + length > std::min(Size, Buf.len)) {
        return std::unexpected(Path + ": cannot write beyond the end of the file");
    }
    const int64_t end = offset + length;
    for (int64_t unit = (end - 1) / kUnit * kUnit; unit + kUnit > offset; unit -= kUnit) {
        const int64_t from = std::max(offset, unit);
        const int64_t to = std::min(end, unit + kUnit);
        if (UnitBacked(unit)) {
            std::memcpy(Buf.data + from, bytes + (from - offset), static_cast<size_t>(to - from));
            continue;
        }
        unsigned char page[kUnit] = {};
        std::memcpy(page + (from - unit), bytes + (from - offset), static_cast<size_t>(to - from));
        const int64_t n = std::min(kUnit, Size - unit);
        if (auto written = env_->WriteAt(Fh, page, static_cast<size_t>(n), unit); !written) {
            const int err = written.error();
            if (err == ENOSPC || err == EDQUOT) {
                return std::unexpected(Path + ": no space left on the file system for " +
                                       std::to_string(n) + " more bytes");
            }
            return std::unexpected(systemError("write " + Path, err));
        }
        markBacked(unit, unit + n);
    }
    return {};
}

void DataFile::AdviseRandom() {
    randomAccess = true;
    advise();
}

void DataFile::advise() {
    if (randomAccess && !Buf.empty()) {
        env_->AdviseRandom(Buf.data, Buf.len);
    }
}

Status DataFile::ReadAt(int64_t offset, unsigned char* out, int64_t length) const {
    while (length > 0) {
        const auto n = env_->ReadAt(Fh, out, static_cast<size_t>(length), offset);
        if (!n && n.error() == EINTR) {
            continue;
        }
        if (!n) {
            return std::unexpected(systemError("read " + Path, n.error()));
        }
        // End of file: the rest of the buffer is filled with zeros, so the caller gets all
        // `length` bytes defined. Short reads simply go round the loop again.
        if (*n == 0) {
            std::memset(out, 0, static_cast<size_t>(length));
            return {};
        }
        out += *n;
        offset += static_cast<int64_t>(*n);
        length -= static_cast<int64_t>(*n);
    }
    return {};
}

// Whether the probe window at `at` (at most kProbeLen bytes) is all zeros.
Result<bool> DataFile::zerosFrom(int64_t at) const {
    const int64_t n = std::min(kProbeLen, Size - at);
    if (!Backed(at, n)) {
        return true;
    }
    unsigned char window[kProbeLen];
    if (auto read = ReadAt(at, window, n); !read) {
        return std::unexpected(read.error());
    }
    return LooksEmpty(window, n);
}

// Binary search for the start of the trailing zero area, probing at most
// kProbeLen bytes at a time.
Status DataFile::RecoverUsed() {
    Used = 0;
    // With `Size` 0, `high` and `mid` would both be 0 and the loop below would never reach a
    // difference of 1.
    if (Size == 0) {
        return {};
    }
    std::string failure;
    auto emptyFrom = [&](int64_t at) {
        auto zeros = zerosFrom(at);
        // A failed probe counts as not empty, so the search still terminates; the first error is
        // kept and returned at the end.
        if (!zeros && failure.empty()) {
            failure = zeros.error();
        }
        return zeros.value_or(false);
    };
    int64_t high = Size;
    int64_t mid = Size / 2;
    int64_t low = 0;
    // A zero window pulls `high` down to `mid`, any other pushes `low` up to it. With 8 bytes of
    // which the first 3 are non-zero, `mid` goes 4, 2, 3 and stops with `high` 4; the window at 3
    // is zero and the one at 2 is not, so `Used` becomes 3.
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
    if (!failure.empty()) {
        return std::unexpected(failure);
    }
    return {};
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
        if (auto grown = env_->Truncate(Fh, newSize); !grown) {
            return std::unexpected(systemError("truncate " + Path, grown.error()));
        }
        // Extending the mapping in place keeps the pages already present.
        if (auto mapped = mapWhole(newSize); !mapped) {
            return mapped;
        }
        notice::Infof("{} grown: {} -> {} bytes ({} bytes in-use)", Path, Size, newSize, Used);
        Size = newSize;
        backed.resize(static_cast<size_t>((Size + kUnit - 1) / kUnit), 0);
    }
    return {};
}

// Makes Buf map the first `length` bytes of the open file, extending the
// present mapping when there is one.
Status DataFile::mapWhole(int64_t length) {
    if (!Buf.empty()) {
        return Buf.Resize(length);
    }
    auto mapped = mmap::Map(Fh, *env_);
    if (!mapped) {
        return std::unexpected(mapped.error());
    }
    Buf = *mapped;
    advise();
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
    // `Fh` is reset before the result is known, so a failed close is not repeated on a number the
    // system may have given to another file. A failed unmap returns earlier and leaves `Fh` open.
    if (auto closed = env_->Close(std::exchange(Fh, -1)); !closed) {
        return std::unexpected(systemError("close " + Path, closed.error()));
    }
    return {};
}

Status DataFile::Clear() {
    if (auto closed = Close(); !closed) {
        return closed;
    }
    auto emptied = env_->TruncatePath(Path, 0);
    if (emptied) {
        emptied = env_->TruncatePath(Path, Growth);
    }
    if (!emptied) {
        return std::unexpected(systemError("truncate " + Path, emptied.error()));
    }
    if (auto reopened = Reopen(); !reopened) {
        return reopened;
    }
    notice::Infof("{} cleared: {} of {} bytes in-use", Path, Used, Size);
    return {};
}

Result<DataFile> OpenDataFile(std::string path, int64_t growth, Env& env) {
    DataFile file(std::move(path), growth, env);
    // On failure the local `file` is destroyed on return, which closes whatever Reopen had already
    // opened.
    if (auto opened = file.Reopen(); !opened) {
        return std::unexpected(opened.error());
    }
    return file;
}

}  // namespace kelvox::engine::data
