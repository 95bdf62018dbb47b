#include "simulator/api/get_zol_users.h"

#include <algorithm>
#include <ctime>
#include <span>

#include "simulator/api/paging.h"
#include "simulator/api/paging_token.h"
#include "simulator/api/user_api.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

// What a listing call works with, filled from the request and its tokens.
struct Listing {
    std::int64_t pid = 0;  // this process's id, carried in its tokens
    std::int64_t page_size = kPageSize;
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
        if (!token || !isAcceptedProcessId(token->pid, pid))
            return std::unexpected(RefusedToken("batch", token ? token->pid : 0, pid));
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
        if (!token || !isAcceptedProcessId(token->pid, pid))
            return std::unexpected(RefusedToken("since modified", token ? token->pid : 0, pid));
        listing.has_smt_token = true;
        listing.start_ts = token->timestamp;
        listing.include_retired = token->ir;
        listing.end_ts = now;
    }
    if (auto ok = CheckOverrideIndex(listing.override_index, listing.total_batch_count); !ok)
        return std::unexpected(ok.error());
    return listing;
}

// The document numbers of the users a listing pages through, in listing
// order (none for a batch token of neither kind), and whether they number
// journal copies; sets whether it is a full listing. The store keeps them
// for the pages that follow while nothing is written in between.
struct Selection {
    ListingOrder ids;
    bool journal = false;

    std::int64_t size() const { return ids ? static_cast<std::int64_t>(ids->size()) : 0; }
};

Result<Selection> select(Database& db, Listing& listing) {
    Selection found;
    Result<ListingOrder> ids = ListingOrder();
    if (listing.has_smt_token || (listing.has_batch_token && listing.is_initial == 0)) {
        listing.is_initial = 0;
        found.journal = true;
        ids = db.Users().ChangedListing(listing.start_ts, listing.end_ts);
    } else if (!listing.has_batch_token || listing.is_initial == 1) {
        listing.is_initial = 1;
        using Status = UserFilter::Status;
        ids = db.Users().FullListing(
            {.status = listing.include_retired != 0 ? Status::kAny : Status::kNotRetired});
    }
    if (!ids) return std::unexpected(ids.error());
    found.ids = std::move(*ids);
    return found;
}

// The users at positions [from, to) of the selection.
Result<std::vector<User>> pageOf(Database& db, const Selection& found, std::int64_t from,
                                 std::int64_t to) {
    auto ids = std::span(*found.ids).subspan(from, to - from);
    return found.journal ? db.Users().JournalCopies(ids) : db.Users().WithDocumentIds(ids);
}

// Fills the response with the page the listing asks for, and the token of
// the next call.
Outcome fillPage(Database& db, Get_ZOL_Users_Response& resp, const Selection& selection,
                 Listing& listing, std::int64_t now) {
    bool more = false;
    std::int64_t page_end = 0;
    const std::int64_t found = selection.size();
    if (found > 0) {
        if (!listing.has_batch_token) {
            auto count = CountListing(found, listing.page_size);
            listing.total_count = resp.TotalCount = count.total_count;
            listing.total_batch_count = resp.TotalBatchCount = count.total_batch_count;
            listing.page_start = 0;
            listing.end_ts = now;
        }
        // A continuation may find fewer users than its first call counted: the
        // page stays within the list found now, and the listing ends with it.
        auto page = PageAt(listing.page_start, listing.override_index, listing.total_count, found,
                           listing.page_size);
        page_end = page.to;
        more = page.to < std::min(listing.total_count, found);
        auto users = pageOf(db, selection, page.from, page.to);
        if (!users) {
            dlog("Error fetching user");
            return Unavailable(users.error(), "Error reading data");
        }
        resp.Users = std::move(*users);
    }

    if (more) {
        resp.BatchToken = encodeUserBatchToken(
            {page_end, listing.start_ts, listing.end_ts, listing.total_count,
             listing.total_batch_count, listing.include_retired, listing.is_initial, listing.pid});
    } else {
        const std::int64_t timestamp = found == 0 ? now : listing.end_ts;
        resp.SinceModifiedToken =
            encodeUserSMTToken({timestamp, listing.include_retired, listing.pid});
    }
    SanitizeUsers(resp.Users);
    resp.BatchCount = static_cast<std::int64_t>(resp.Users.size());
    return {};
}

}  // namespace

ApiResult handleGetZOLUsers(ServerContext& server, const http::Request& request) {
    const std::int64_t now = server.GetClock().NowSeconds();
    return RunOperation<Get_ZOL_Users_Request, Get_ZOL_Users_Response>(
        server, request,
        [&](const Get_ZOL_Users_Request& req, Get_ZOL_Users_Response& resp) -> Outcome {
            auto listing = readListing(req, now, server.ProcessId());
            if (!listing) return Refuse(listing.error());
            listing->page_size = server.PageSize();
            auto selection = select(server.Store(), *listing);
            if (!selection) {
                dlog("Error fetching user");
                return Unavailable(selection.error(), "Error reading data");
            }
            return fillPage(server.Store(), resp, *selection, *listing, now);
        });
}

}  // namespace kelvox::sim
