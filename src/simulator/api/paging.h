// Paging shared by the two listings (users and licenses): how the first
// call counts a listing and starts it, where a page lies in it, the
// override index check, the refusal of a token from another process and
// the answer to a store failure.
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

#include "simulator/api/operation.h"
#include "simulator/common/errors.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {

// Records per page of both listings unless the server is told otherwise.
inline constexpr std::int64_t kPageSize = kDefaultPageSize;

// What the schemas say of a listing request's "overrideIndex".
inline constexpr std::string_view kOverrideIndexNote =
    "The page to answer, 1 to totalBatchCount: a number or a text holding one.";

struct ListingCount {
    std::int64_t total_count = 0;
    std::int64_t total_batch_count = 0;
};

// What a first call reports for a listing of `found` records in pages of
// `page_size`.
ListingCount CountListing(std::int64_t found, std::int64_t page_size);

// What a listing call works with besides its filters, read from the
// request and its tokens.
struct ListingState {
    std::int64_t pid = 0;  // this process's id, carried in its tokens
    std::int64_t page_size = kPageSize;
    std::optional<std::int64_t> override_index;
    bool has_batch_token = false;
    bool has_smt_token = false;
    std::int64_t page_start = 0;  // a batch token's position
    std::int64_t start_ts = 0;    // the window of the listing's changes
    std::int64_t end_ts = 0;
    std::int64_t total_count = 0;  // as counted by the first call
    std::int64_t total_batch_count = 0;
    int is_initial = 0;  // 1: a full listing, 0: changes
};

// A later call's listing, from the state its accepted batch token carries
// (either listing's token: paging_token.h).
template <typename BatchToken>
void ResumeListing(ListingState& listing, const BatchToken& token) {
    listing.has_batch_token = true;
    listing.page_start = token.last_index;
    listing.start_ts = token.start_ts;
    listing.end_ts = token.end_ts;
    listing.total_count = token.total_count;
    listing.total_batch_count = token.total_batch_count;
    listing.is_initial = token.is_initial;
}

// A first call's listing of `found` records: its counts (in the reply and
// for its tokens), its first page, its window ending `now`. `Reply` has
// TotalCount and TotalBatchCount.
template <typename Reply>
void StartListing(ListingState& listing, Reply& reply, std::int64_t found, std::int64_t now) {
    const ListingCount count = CountListing(found, listing.page_size);
    listing.total_count = reply.TotalCount = count.total_count;
    listing.total_batch_count = reply.TotalBatchCount = count.total_batch_count;
    listing.page_start = 0;
    listing.end_ts = now;
}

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

// A listing's records could not be read: the debug line `debug_line`, then
// 503 "Error reading data" (the store's `error` reported).
std::unexpected<Refusal> ReadingFailed(std::string_view debug_line, std::string error);

}  // namespace kelvox::sim
