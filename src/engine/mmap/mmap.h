// Memory mapping of whole files: an open file is mapped shared and
// read-write, so that writes through the region reach the file (through the
// page cache) without any explicit write call. The mapping calls go through
// the environment (engine/env.h) that mapped the region.
//
// Used by the growable data file (engine/data/file.h) and the file of changes
// under way (engine/data/in_flight.h).
// Thread-safe: the functions keep no shared state; one `MMap` must not be
// used by two threads while it is being unmapped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/env.h"

namespace kelvox::engine::mmap {

// A mapped region: start address and length. Empty (null start, length 0)
// while nothing is mapped.
struct MMap {
    unsigned char* data = nullptr;
    int64_t len = 0;
    Env* env = nullptr;  // the environment that mapped the region

    bool empty() const { return data == nullptr; }
    // Unmaps the region and leaves it empty, whatever the outcome.
    std::expected<void, std::string> Unmap();
    // Changes the length of the region to newLen (the file must already be
    // that long), keeping what is mapped; the start may move. On failure the
    // region is left as it was.
    std::expected<void, std::string> Resize(int64_t newLen);
    // Schedules the modified pages of the region for writing to the file
    // without waiting; the region stays mapped.
    std::expected<void, std::string> Flush();
    // Drops the region's pages from the process's resident memory. Modified
    // pages stay in the file's page cache and reach the disk as usual; the
    // next access faults the page in again.
    std::expected<void, std::string> Release();
    // Asks for the pages of [offset, offset + length) to be made present and
    // writable ahead of use; only a hint, so failures are ignored.
    void Prefault(int64_t offset, int64_t length);
};

// Maps the whole current length of the open file `fd` read-write and shared.
// A file of length 0 yields an empty region.
std::expected<MMap, std::string> Map(int fd, Env& env = Env::Default());

}  // namespace kelvox::engine::mmap
