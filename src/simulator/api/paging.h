// Paging shared by the two listings (users and licenses): how the first
// call counts a listing, where a page lies in it, the override index check
// and the refusal of a token from another process.
//
// A listing's first call counts what it selects (TotalCount) and the pages
// of that count (TotalBatchCount: 0 when one page holds all); each call
// then shows the page its batch token (or override index) starts at,
// bounded by that count and by what is found now, since records may have
// gone between calls.
//
// Called by the listing operations; pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "simulator/common/errors.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {

// Records per page of both listings unless the server is told otherwise.
inline constexpr std::int64_t kPageSize = kDefaultPageSize;

struct ListingCount {
    std::int64_t total_count = 0;
    std::int64_t total_batch_count = 0;
};

// What a first call reports for a listing of `found` records in pages of
// `page_size`.
ListingCount CountListing(std::int64_t found, std::int64_t page_size);

// Where a page lies: [first, end) in the positions counted by the first call
// (end within the count; a token's start may lie anywhere, even near the
// integer limits), and [from, to) the same within the records found now.
struct PageBounds {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The page that starts at `start` (a batch token's position, 0 for a first
// call), or at the override index's page instead: an index past the last
// full page names the empty page at the end of the listing.
PageBounds PageAt(std::int64_t start, std::optional<std::int64_t> override_index,
                  std::int64_t total_count, std::int64_t found, std::int64_t page_size);

// 9603 unless the override index names a page from 1 to the listing's page
// count (0 without a batch token).
std::expected<void, Error> CheckOverrideIndex(std::optional<std::int64_t> override_index,
                                              std::int64_t total_batch_count);

// The refusal of a token (`kind`: "batch" or "since modified") that does not
// decode or was made by another process; reported as a debug line.
Error RefusedToken(std::string_view kind, std::int64_t token_pid, std::int64_t own_pid);

}  // namespace kelvox::sim
