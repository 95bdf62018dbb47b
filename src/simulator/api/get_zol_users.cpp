#include "simulator/api/get_zol_users.h"

#include <algorithm>
#include <ctime>

#include "simulator/api/paging.h"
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
        const auto found = static_cast<std::int64_t>(users.size());
        if (!listing.has_batch_token) {
            auto count = CountListing(found);
            listing.total_count = resp.TotalCount = count.total_count;
            listing.total_batch_count = resp.TotalBatchCount = count.total_batch_count;
            listing.page_start = 0;
            listing.end_ts = now;
        }
        // A continuation may find fewer users than its first call counted: the
        // page stays within the list found now, and the listing ends with it.
        auto page = PageAt(listing.page_start, listing.override_index, listing.total_count, found);
        page_end = page.to;
        more = page.to < std::min(listing.total_count, found);
        resp.Users.assign(users.begin() + page.from, users.begin() + page.to);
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
