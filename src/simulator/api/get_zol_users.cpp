#include "simulator/api/get_zol_users.h"

#include <algorithm>
#include <ctime>
#include <span>

#include "simulator/api/paging.h"
#include "simulator/api/paging_token.h"
#include "simulator/api/user_api.h"
#include "simulator/common/messages.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

// What a listing call works with, filled from the request and its tokens.
struct Listing : ListingState {
    std::int64_t include_retired = 1;
};

// Reads the arguments and tokens of the request into a listing.
std::expected<Listing, Error> readListing(const Get_ZOL_Users_Request& req, std::int64_t now,
                                          std::int64_t pid, std::int64_t page_size) {
    Listing listing;
    listing.pid = pid;
    listing.page_size = page_size;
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
        ResumeListing(listing, *token);
        listing.include_retired = token->include_retired;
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
        if (!listing.has_batch_token) StartListing(listing, resp, found, now);
        // A continuation may find fewer users than its first call counted: the
        // page stays within the list found now, and the listing ends with it.
        auto page = PageAt(listing.page_start, listing.override_index, listing.total_count, found,
                           listing.page_size);
        page_end = page.to;
        more = page.to < std::min(listing.total_count, found);
        auto users = pageOf(db, selection, page.from, page.to);
        if (!users) return ReadingFailed("Error fetching user", users.error());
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
            auto listing = readListing(req, now, server.ProcessId(), server.PageSize());
            if (!listing) return Refuse(listing.error());
            auto selection = select(server.Store(), *listing);
            if (!selection) return ReadingFailed("Error fetching user", selection.error());
            return fillPage(server.Store(), resp, *selection, *listing, now);
        });
}

namespace {

// Its records' members that the schemas describe further.
void NoteMembers(json::SchemaSet& schemas) {
    schemas.Add(IntegerOrTextNote("Get_ZOL_Users_Request", "overrideIndex", kOverrideIndexNote));
    schemas.Add(IntegerOrTextNote(
        "Get_ZOL_Users_Request", "includeRetired",
        "1 (the default) lists retired users too, 0 leaves them out: a number or a text "
        "holding one (true or false is refused with 9602)."));
}

}  // namespace

constinit const Endpoint kGetZOLUsers = MakeEndpoint<Get_ZOL_Users_Request, Get_ZOL_Users_Response>(
    "/getZOLUsersSrv", &handleGetZOLUsers,
    {INVALID_ARGUMENT, RESULT_NOT_FOUND, INVALID_DATE_FORMAT},
    {"Lists the organisation's users, page by page.",
     "Paging: a first call (no batch or since-modified token) lists every user, retired "
     "ones too unless \"includeRetired\" is 0, in pages of at most {users} users; it reports "
     "\"totalCount\" and \"totalBatchCount\" (0 when one page holds them all). While users "
     "remain, the reply carries a \"batchToken\": send it back, alone, for the next page. The "
     "last page carries a \"sinceModifiedToken\" instead: sent later, it lists the users "
     "changed since. \"overrideIndex\" (1 to \"totalBatchCount\") jumps to a page of a "
     "listing under way. Tokens name the simulator process that made them; another one "
     "refuses them with 9608.",
     R"({"sToken": "@TOKEN", "includeRetired": 1})"},
    &NoteMembers);

}  // namespace kelvox::sim
