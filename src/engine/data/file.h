// A growable memory-mapped file: the file is mapped into memory as a whole,
// read and written through that mapping, and grown in fixed steps (`Growth`
// bytes, which is also its minimum length). The file formats built on it
// (collection.h, hashtable.h) decide what the bytes mean and advance `Used`
// themselves.
//
// Files are sparse: growing only sets the length, and disk space is
// allocated when a writer asks for it (`Reserve`, in 64 KiB chunks or 4 KiB
// units) before it writes through the mapping, so a full file system fails
// the write with "no space" instead of killing the process when the page is
// first written.
// The file keeps, per 4 KiB unit, whether storage may lie behind it ("backed":
// data found by SEEK_DATA at open, or reserved since). A unit that is not
// backed is a hole and reads as zeros: readers that may land in holes ask
// `Backed` and use zeros instead of touching the mapping, so that opening and
// probing a file faults in no page, and opening reads the file with pread.
//
// Every call to the system goes through the file's environment (env.h).
//
// Used by the document data file and the hash index file.
// Not thread-safe: every operation on one `DataFile`, and every access
// through its region, must be serialised by the caller, because growing,
// syncing, clearing and closing may replace the region (addresses into `Buf`
// are valid only until then).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/env.h"
#include "engine/mmap/mmap.h"
#include "engine/status.h"

namespace kelvox::engine::data {

using engine::Result;
using engine::Status;

// Growth step of every file of the engine: 32 MiB.
inline constexpr int64_t kFileGrowth = 33'554'432;

// Signed variable-length integers as both file formats store them: the
// zig-zag form of the value in groups of 7 bits, least significant group
// first, bit 0x80 set on every byte but the last; at most 10 bytes.
inline constexpr int kMaxVarintLen = 10;

// Writes the varint of v at out (room for kMaxVarintLen bytes); returns the
// number of bytes written.
inline int PutVarint(unsigned char* out, int64_t v) {
    uint64_t u = static_cast<uint64_t>(v) << 1;
    if (v < 0) {
        u = ~u;
    }
    int n = 0;
    while (u >= 0x80) {
        out[n++] = static_cast<unsigned char>(u | 0x80);
        u >>= 7;
    }
    out[n++] = static_cast<unsigned char>(u);
    return n;
}

// Decodes the varint at the start of the `length` bytes at in (only the first
// kMaxVarintLen are looked at). A field that does not hold a complete,
// non-overflowing varint decodes as 0.
inline int64_t GetVarint(const unsigned char* in, int64_t length) {
    uint64_t u = 0;
    int shift = 0;
    int64_t limit = length < kMaxVarintLen ? length : kMaxVarintLen;
    for (int64_t i = 0; i < limit; i++) {
        unsigned char b = in[i];
        if (b < 0x80) {
            if (i == kMaxVarintLen - 1 && b > 1) {
                return 0;
            }
            u |= static_cast<uint64_t>(b) << shift;
            int64_t v = static_cast<int64_t>(u >> 1);
            return (u & 1) != 0 ? ~v : v;
        }
        u |= static_cast<uint64_t>(b & 0x7f) << shift;
        shift += 7;
    }
    return 0;
}

class DataFile {
public:
    DataFile() = default;
    DataFile(std::string path, int64_t growth, Env& env = Env::Default())
        : Path(std::move(path)), Growth(growth), env_(&env) {}
    DataFile(DataFile&& other) noexcept;
    DataFile& operator=(DataFile&& other) noexcept;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    // Unmaps and closes the file when it is still open.
    ~DataFile();

    // Opens (or re-opens) the file, creating it (mode 0600) if absent, makes
    // it at least `Growth` bytes long, maps it, finds its backed units and
    // recovers `Used` as the start of the trailing zero area (probing with
    // pread, never through the mapping).
    Status Reopen();
    // Makes sure `Used` + more <= `Size`, growing the file step by step.
    // Never changes `Used`.
    Status EnsureSize(int64_t more);
    // Schedules the modified pages for writing to disk without waiting (they
    // are in the file already, through the shared mapping); maps the file
    // again when an earlier failure left it unmapped.
    Status Sync();
    // Drops the file's pages from the process's resident memory, as
    // unmapping and mapping again would; they stay in the page cache and are
    // faulted in again when next used.
    Status Release() { return Buf.Release(); }
    // Unmaps the region, then closes the file.
    Status Close();
    // Empties the file back to `Growth` zero bytes and reopens it.
    Status Clear();

    // Allocates the disk space behind [offset, offset + length) (which must
    // lie within the file) unless it is backed already. A full file system
    // gives an error holding "no space"; nothing is written either way.
    // `populate`, for a writer that writes into the chunk next (an append,
    // an index bucket), also faults the newly reserved chunk in, writable,
    // with one call instead of one or two page faults per page (best effort).
    // `chunk` (a multiple of kUnit) is the alignment and least amount
    // reserved: the default suits a file written front to back; a writer at
    // scattered places (the head buckets of a hash file) reserves kUnit.
    // Units reserved one by one (chunk kUnit) are holes that read as zeros:
    // they are reserved by writing zeros over them, one call that takes the
    // space and leaves the page in the page cache (allocating, then faulting
    // the page in, takes two and reads pages around it).
    Status Reserve(int64_t offset, int64_t length, bool populate = false,
                   int64_t chunk = kReserveChunk);
    // Writes `length` bytes at offset (within the file, at most kUnit long)
    // over units of which some are holes: a hole's unit is written whole with
    // pwrite, zeros around the bytes (it reads as zeros, so only the bytes
    // change), which takes its disk space and leaves its page in the page
    // cache without faulting it in; the part in a backed unit is written
    // through the mapping. Units go from the last to the first, so that a
    // failure ("no space") leaves the first byte unwritten.
    Status StoreOverHoles(int64_t offset, const unsigned char* bytes, int64_t length);
    // Whether any unit of [offset, offset + length) is backed; when none is,
    // the bytes are zeros and the mapping need not be touched.
    bool Backed(int64_t offset, int64_t length) const;
    // Whether the unit holding offset (within the file) is backed.
    bool UnitBacked(int64_t offset) const {
        return backed[static_cast<size_t>(offset / kUnit)] != 0;
    }
    // Reads [offset, offset + length) with pread (holes read as zeros).
    Status ReadAt(int64_t offset, unsigned char* out, int64_t length) const;
    // Calls visit(start, end) for each run of backed units, in file order.
    template <typename Visit>
    void ForEachBackedRun(Visit&& visit) const;

    // Tells the system that the mapping is read at random places, so that a
    // fault reads only its own page; kept across remappings.
    void AdviseRandom();

    // Whether the first min(1024, length) bytes of the region are zero.
    static bool LooksEmpty(const unsigned char* region, int64_t length);

    std::string Path;
    int64_t Size = 0;    // file length = mapped length
    int64_t Used = 0;    // length of the used prefix; the rest reads as zero
    int64_t Growth = 0;  // minimum length and growth step
    int Fh = -1;         // open file descriptor
    mmap::MMap Buf;      // the mapping of the whole file

    // Size of the units whose backing is tracked.
    static constexpr int64_t kUnit = 4096;
    // What Reserve allocates at least, by default.
    static constexpr int64_t kReserveChunk = 64 * 1024;

private:
    Status RecoverUsed();
    Result<bool> zerosFrom(int64_t at) const;
    void findBacked();
    void markBacked(int64_t from, int64_t to);
    Status mapWhole(int64_t length);
    Status writeZeros(int64_t from, int64_t to);
    void advise();

    Env* env_ = &Env::Default();
    bool randomAccess = false;
    // One flag per kUnit bytes of the file (bytes, for speed).
    std::vector<unsigned char> backed;
};

template <typename Visit>
void DataFile::ForEachBackedRun(Visit&& visit) const {
    const int64_t units = static_cast<int64_t>(backed.size());
    for (int64_t u = 0; u < units;) {
        if (backed[u] == 0) {
            u++;
            continue;
        }
        int64_t end = u;
        while (end < units && backed[end] != 0) {
            end++;
        }
        visit(u * kUnit, std::min(end * kUnit, Size));
        u = end;
    }
}

// Creates the `DataFile` and opens it (`Reopen`).
Result<DataFile> OpenDataFile(std::string path, int64_t growth, Env& env = Env::Default());

}  // namespace kelvox::engine::data
