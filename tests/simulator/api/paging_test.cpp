// Where a page of a listing lies, for starts and override indexes a client
// may send, counts that changed since the first call, and starts near the
// integer limits.
#include "simulator/api/paging.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace kelvox::sim {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(PagingTest, FirstCallCountsPagesBeyondOne) {
    struct Case {
        std::int64_t found, batches;
    } cases[] = {{0, 0}, {1, 0}, {600, 0}, {601, 2}, {1200, 2}, {1201, 3}};
    for (const Case& c : cases) {
        auto count = CountListing(c.found, kPageSize);
        EXPECT_EQ(count.total_count, c.found);
        EXPECT_EQ(count.total_batch_count, c.batches) << c.found;
    }
}

TEST(PagingTest, SmallerPages) {
    struct Case {
        std::int64_t page_size, found, batches;
    } cases[] = {{2, 2, 0}, {2, 3, 2}, {2, 5, 3}, {1, 1, 0}, {1, 2, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(CountListing(c.found, c.page_size).total_batch_count, c.batches) << c.found;
    // The last page of five in pages of two, and the override index's page.
    PageBounds last = PageAt(4, std::nullopt, 5, 5, 2);
    EXPECT_EQ(last.first, 4);
    EXPECT_EQ(last.end, 5);
    PageBounds second = PageAt(0, 1, 5, 5, 2);
    EXPECT_EQ(second.first, 2);
    EXPECT_EQ(second.end, 4);
}

TEST(PagingTest, PageBounds) {
    struct Case {
        const char* what;
        std::int64_t start;
        std::optional<std::int64_t> override_index;
        std::int64_t total, found;
        PageBounds want;
    } cases[] = {
        {"first page", 0, {}, 1000, 1000, {0, 600, 0, 600}},
        {"last page", 600, {}, 1000, 1000, {600, 1000, 600, 1000}},
        {"fewer found now", 600, {}, 1000, 700, {600, 1000, 600, 700}},
        {"all gone past the start", 600, {}, 1000, 300, {600, 1000, 300, 300}},
        {"override index", 0, 1, 1000, 1000, {600, 1000, 600, 1000}},
        {"override past the last full page", 0, 2, 1000, 1000, {1000, 1000, 1000, 1000}},
        {"start beyond the count", 50, {}, 40, 3, {50, 40, 3, 3}},
        {"start near the limit", kMax - 10, {}, 40, 3, {kMax - 10, 40, 3, 3}},
    };
    for (const Case& c : cases) {
        PageBounds got = PageAt(c.start, c.override_index, c.total, c.found, kPageSize);
        EXPECT_EQ(got.first, c.want.first) << c.what;
        EXPECT_EQ(got.end, c.want.end) << c.what;
        EXPECT_EQ(got.from, c.want.from) << c.what;
        EXPECT_EQ(got.to, c.want.to) << c.what;
    }
}

TEST(PagingTest, OverrideIndexNamesAPageOfTheListing) {
    EXPECT_TRUE(CheckOverrideIndex(std::nullopt, 0));
    EXPECT_TRUE(CheckOverrideIndex(2, 2));
    for (std::int64_t index : {std::int64_t{0}, std::int64_t{3}, std::int64_t{-1}, kMax}) {
        auto refused = CheckOverrideIndex(index, 2);
        ASSERT_FALSE(refused) << index;
        EXPECT_EQ(refused.error().ErrorCode, 9603) << index;
    }
}

TEST(PagingTest, AFirstCallStartsAndATokenResumesTheListing) {
    struct Reply {
        std::int64_t TotalCount = 0;
        std::int64_t TotalBatchCount = 0;
    } reply;
    ListingState first;
    first.page_size = 2;
    first.page_start = 7;
    StartListing(first, reply, 5, 1700000000);
    EXPECT_EQ(first.total_count, 5);
    EXPECT_EQ(first.total_batch_count, 3);
    EXPECT_EQ(reply.TotalCount, 5);
    EXPECT_EQ(reply.TotalBatchCount, 3);
    EXPECT_EQ(first.page_start, 0);
    EXPECT_EQ(first.end_ts, 1700000000);

    struct Token {
        std::int64_t last_index = 4, start_ts = 10, end_ts = 20, total_count = 5,
                     total_batch_count = 3;
        int is_initial = 1;
    } token;
    ListingState later;
    ResumeListing(later, token);
    EXPECT_TRUE(later.has_batch_token);
    EXPECT_EQ(later.page_start, 4);
    EXPECT_EQ(later.start_ts, 10);
    EXPECT_EQ(later.end_ts, 20);
    EXPECT_EQ(later.total_count, 5);
    EXPECT_EQ(later.total_batch_count, 3);
    EXPECT_EQ(later.is_initial, 1);
}

}  // namespace
}  // namespace kelvox::sim
