#include "simulator/api/get_zol_users.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "simulator/api/paging_token.h"
#include "simulator/api/user_api.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

// What a listing call works with, filled from the request and its tokens.
struct Listing {
    std::int64_t pid = 0;  // this process's id, carried in its tokens
    std::int64_t include_retired = 1;
    std::optional<std::int64_t> override_index;
    bool has_batch_token = false;
    bool has_smt_token = false;
    std::int64_t page_start = 0;
    std::int64_t start_ts = 0;
    std::int64_t end_ts = 0;
    std::int64_t total_count = 0;
    std::int64_t total_batch_count = 0;
    int is_initial = 0;
};

// Reads the arguments and tokens of the request into a listing.
std::expected<Listing, Error> readListing(const Get_ZOL_Users_Request& req, std::int64_t now,
                                          std::int64_t pid) {
    Listing listing;
    listing.pid = pid;
    auto include_retired = optionalInt(req.IncludeRetired);
    if (!include_retired) return std::unexpected(include_retired.error());
    if (*include_retired) listing.include_retired = **include_retired;
    auto override_index = optionalInt(req.OverrideIndex);
    if (!override_index) return std::unexpected(override_index.error());
    listing.override_index = *override_index;

    if (!req.BatchToken.empty()) {
        auto token = decodeUserBatchToken(req.BatchToken);
        if (!token || !isAcceptedProcessId(token->pid, pid)) {
            dlog("Error decoding batch token. Request process id: {}, Current process id: {}\n",
                 token ? token->pid : 0, pid);
            return std::unexpected(CatalogueError(kEmptyDovecrestResponse));
        }
        listing.has_batch_token = true;
        listing.page_start = token->last_index;
        listing.start_ts = token->start_ts;
        listing.end_ts = token->end_ts;
        listing.total_count = token->total_count;
        listing.total_batch_count = token->total_batch_count;
        listing.include_retired = token->include_retired;
        listing.is_initial = token->is_initial;
    }
    if (!req.SinceModifiedToken.empty()) {
        auto token = decodeUserSMTToken(req.SinceModifiedToken);
        if (!token || !isAcceptedProcessId(token->pid, pid)) {
            dlog(
                "Error decoding since modified token. Request process id: {}, Current process "
                "id: {}\n",
                token ? token->pid : 0, pid);
            return std::unexpected(CatalogueError(kEmptyDovecrestResponse));
        }
        listing.has_smt_token = true;
        listing.start_ts = token->timestamp;
        listing.include_retired = token->ir;
        listing.end_ts = now;
    }
    if (listing.override_index &&
        (*listing.override_index < 1 || *listing.override_index > listing.total_batch_count))
        return std::unexpected(ErrorResponse(kInternalError, "Internal Error"));
    return listing;
}

// The users of the listing; sets whether it is a full listing.
Result<std::vector<User>> fetchUsers(Database& db, Listing& listing) {
    if (listing.has_smt_token || (listing.has_batch_token && listing.is_initial == 0)) {
        listing.is_initial = 0;
        return db.Users().ChangedBetween(listing.start_ts, listing.end_ts);
    }
    if (!listing.has_batch_token || listing.is_initial == 1) {
        listing.is_initial = 1;
        using Status = UserFilter::Status;
        return db.Users().Find(
            {.status = listing.include_retired != 0 ? Status::kAny : Status::kNotRetired});
    }
    return std::vector<User>();
}

// Fills the response with the page the listing asks for, and the token of
// the next call.
void fillPage(Get_ZOL_Users_Response& resp, std::vector<User>& users, Listing& listing,
              std::int64_t now) {
    bool more = false;
    std::int64_t page_end = 0;
    if (!users.empty()) {
        SortUsers(users);
        if (!listing.has_batch_token) {
            listing.total_count = static_cast<std::int64_t>(users.size());
            resp.TotalCount = listing.total_count;
            listing.total_batch_count =
                listing.total_count <= kUserPageSize
                    ? 0
                    : (listing.total_count + kUserPageSize - 1) / kUserPageSize;
            resp.TotalBatchCount = listing.total_batch_count;
            listing.page_start = 0;
            listing.end_ts = now;
        }
        std::int64_t begin = listing.page_start;
        if (const auto& i = listing.override_index)
            begin = *i > listing.total_count / kUserPageSize ? listing.total_count
                                                              : *i * kUserPageSize;
        // A crafted token can carry any start: the sum must not overflow.
        if (__builtin_add_overflow(begin, kUserPageSize, &page_end))
            page_end = std::numeric_limits<std::int64_t>::max();
        page_end = std::min(page_end, listing.total_count);
        // A continuation may find fewer users than its first call counted: the
        // page stays within the list found now, and the listing ends with it.
        const auto found = static_cast<std::int64_t>(users.size());
        begin = std::clamp<std::int64_t>(begin, 0, found);
        page_end = std::clamp<std::int64_t>(page_end, begin, found);
        more = page_end < std::min(listing.total_count, found);
        resp.Users.assign(users.begin() + begin, users.begin() + page_end);
    }

    if (more) {
        resp.BatchToken = encodeUserBatchToken(
            {page_end, listing.start_ts, listing.end_ts, listing.total_count,
             listing.total_batch_count, listing.include_retired, listing.is_initial, listing.pid});
    } else {
        const std::int64_t timestamp = users.empty() ? now : listing.end_ts;
        resp.SinceModifiedToken =
            encodeUserSMTToken({timestamp, listing.include_retired, listing.pid});
    }
    SanitizeUsers(resp.Users);
    resp.BatchCount = static_cast<std::int64_t>(resp.Users.size());
}

}  // namespace

ApiResult handleGetZOLUsers(ServerContext& server, const http::Request& request) {
    const std::int64_t now = server.GetClock().NowSeconds();
    return RunOperation<Get_ZOL_Users_Request, Get_ZOL_Users_Response>(
        server, request,
        [&](const Get_ZOL_Users_Request& req, Get_ZOL_Users_Response& resp) -> Outcome {
            auto listing = readListing(req, now, server.ProcessId());
            if (!listing) return Refuse(listing.error());
            auto users = fetchUsers(server.Store(), *listing);
            if (!users) {
                dlog("Error fetching user");
                return Unavailable(users.error(), "Error reading data");
            }
            fillPage(resp, *users, *listing, now);
            return {};
        });
}

}  // namespace kelvox::sim
