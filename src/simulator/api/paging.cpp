#include "simulator/api/paging.h"

#include <algorithm>
#include <limits>

#include "simulator/common/messages.h"

namespace kelvox::sim {

ListingCount CountListing(std::int64_t found, std::int64_t page_size) {
    return {found, found <= page_size ? 0 : (found - 1) / page_size + 1};
}

PageBounds PageAt(std::int64_t start, std::optional<std::int64_t> override_index,
                  std::int64_t total_count, std::int64_t found, std::int64_t page_size) {
    PageBounds page;
    page.first = start;
    if (override_index)
        page.first =
            *override_index > total_count / page_size ? total_count : *override_index * page_size;
    // A crafted token can carry any start: the sum must not overflow.
    if (__builtin_add_overflow(page.first, page_size, &page.end))
        page.end = std::numeric_limits<std::int64_t>::max();
    page.end = std::min(page.end, total_count);
    page.from = std::clamp<std::int64_t>(page.first, 0, found);
    page.to = std::clamp<std::int64_t>(page.end, page.from, found);
    return page;
}

std::expected<void, Error> CheckOverrideIndex(std::optional<std::int64_t> override_index,
                                              std::int64_t total_batch_count) {
    if (override_index && (*override_index < 1 || *override_index > total_batch_count))
        return std::unexpected(ErrorResponse(kInternalError, "Internal Error"));
    return {};
}

Error RefusedToken(std::string_view kind, std::int64_t token_pid, std::int64_t own_pid) {
    dlog("Error decoding {} token. Request process id: {}, Current process id: {}\n", kind,
         token_pid, own_pid);
    return CatalogueError(kEmptyDovecrestResponse);
}

std::unexpected<Refusal> ReadingFailed(std::string_view debug_line, std::string error) {
    dlogLine(debug_line);
    return Unavailable(std::move(error), "Error reading data");
}

}  // namespace kelvox::sim
