#include "simulator/api/get_zol_licenses.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <span>

#include "simulator/api/paging.h"
#include "simulator/api/paging_token.h"
#include "simulator/common/messages.h"
#include "simulator/common/request_values.h"
#include "simulator/common/settings.h"
#include "simulator/store/database.h"

namespace kelvox::sim {
namespace {

// What a listing call works with, filled from the request and its tokens.
struct Listing : ListingState {
    std::int64_t adam_id = 0;
    std::string pricing_param;
};

// Takes the listing state and filters of an accepted batch token.
std::expected<void, Error> applyBatchToken(const std::string& text, Listing& listing) {
    auto token = decodeLicenseBatchToken(text);
    if (!token || !isAcceptedProcessId(token->pid, listing.pid))
        return std::unexpected(RefusedToken("batch", token ? token->pid : 0, listing.pid));
    ResumeListing(listing, *token);
    listing.adam_id = token->adam_id;
    listing.pricing_param = token->pricing_param;
    return {};
}

// Takes the window start and filters of an accepted since-modified token;
// the window ends now.
std::expected<void, Error> applySMTToken(const std::string& text, Listing& listing,
                                         std::int64_t now) {
    auto token = decodeLicenseSMTToken(text);
    if (!token || !isAcceptedProcessId(token->pid, listing.pid))
        return std::unexpected(RefusedToken("since modified", token ? token->pid : 0, listing.pid));
    listing.has_smt_token = true;
    listing.start_ts = token->timestamp;
    listing.adam_id = token->adam_id;
    listing.pricing_param = token->pricing_param;
    listing.end_ts = now;
    return {};
}

// Reads the filters, the override index and the tokens of the request.
std::expected<Listing, Error> readListing(const Get_ZOL_Licenses_Request& req, std::int64_t now,
                                          std::int64_t pid, std::int64_t page_size) {
    Listing listing;
    listing.pid = pid;
    listing.page_size = page_size;
    if (!req.AdamId.is_null()) {
        auto adam_id = GetIntValue(req.AdamId);
        if (!adam_id) return std::unexpected(CatalogueError(kInvalidArgument));
        listing.adam_id = *adam_id;
        listing.pricing_param = req.PricingParam;
    }
    auto override_index = optionalInt(req.OverrideIndex);
    if (!override_index) return std::unexpected(override_index.error());
    listing.override_index = *override_index;
    if (!req.BatchToken.empty())
        if (auto ok = applyBatchToken(req.BatchToken, listing); !ok)
            return std::unexpected(ok.error());
    if (!req.SinceModifiedToken.empty())
        if (auto ok = applySMTToken(req.SinceModifiedToken, listing, now); !ok)
            return std::unexpected(ok.error());
    return listing;
}

// What a listing pages through, in listing order: the journal document
// numbers of a since-modified listing, or the license document numbers of a
// full listing (none for a batch token of neither kind). The store keeps
// them for the pages that follow while nothing is written in between.
struct Selection {
    ListingOrder ids;

    std::int64_t size() const { return ids ? static_cast<std::int64_t>(ids->size()) : 0; }
};

// The listing's selection; sets whether it is a full listing.
Result<Selection> select(Database& db, Listing& listing) {
    const LicenseFilter filter{.adam_id = listing.adam_id,
                               .pricing_param = PricingFilter(listing.pricing_param)};
    Result<ListingOrder> ids = ListingOrder();
    if (listing.has_smt_token || (listing.has_batch_token && listing.is_initial == 0)) {
        listing.is_initial = 0;
        ids = db.Licenses().ChangedListing(listing.start_ts, listing.end_ts, filter);
    } else if (!listing.has_batch_token || listing.is_initial == 1) {
        listing.is_initial = 1;
        ids = db.Licenses().FullListing(filter);
    }
    if (!ids) return std::unexpected(ids.error());
    return Selection{std::move(*ids)};
}

// The licenses at positions [from, to) of the selection.
Result<std::vector<License>> pageOf(Database& db, const Selection& found, const Listing& listing,
                                    std::int64_t from, std::int64_t to) {
    auto ids = std::span(*found.ids).subspan(from, to - from);
    return listing.is_initial ? db.Licenses().WithDocumentIds(ids)
                              : db.Licenses().JournalCopies(ids);
}

// Fills the response with the page the listing asks for, and the token of
// the next call.
Outcome fillPage(Database& db, Get_ZOL_Licenses_Response& resp, Selection& selection,
                 Listing& listing, std::int64_t now) {
    const std::int64_t found = selection.size();
    if (found == 0) {
        resp.SinceModifiedToken =
            encodeLicenseSMTToken({now, listing.adam_id, listing.pricing_param, listing.pid});
        return {};
    }
    if (!listing.has_batch_token) StartListing(listing, resp, found, now);
    // Licenses counted by the first call may be gone from the list read now;
    // the listing goes on to the end of its count.
    auto bounds = PageAt(listing.page_start, listing.override_index, listing.total_count, found,
                         listing.page_size);
    auto page = pageOf(db, selection, listing, bounds.from, bounds.to);
    if (!page) return Unavailable(page.error(), "Error reading data");
    resp.Licenses = std::move(*page);
    if (bounds.end < listing.total_count) {
        resp.BatchToken = encodeLicenseBatchToken({bounds.end, listing.start_ts, listing.end_ts,
                                                   listing.total_count, listing.total_batch_count,
                                                   listing.adam_id, listing.pricing_param,
                                                   listing.is_initial, listing.pid});
    } else {
        resp.SinceModifiedToken = encodeLicenseSMTToken(
            {listing.end_ts, listing.adam_id, listing.pricing_param, listing.pid});
    }
    SanitizeLicenses(resp.Licenses);
    resp.BatchCount = static_cast<std::int64_t>(resp.Licenses.size());
    return {};
}

// The licenses of one device, without tokens or counts.
Outcome listDevice(Database& db, const std::string& serial, Get_ZOL_Licenses_Response& resp) {
    auto licenses = db.Licenses().Find({.serial_number = serial});
    if (!licenses) return Unavailable(licenses.error(), "Error reading zol licenses");
    resp.Licenses = std::move(SanitizeLicenses(*licenses));
    return {};
}

}  // namespace

ApiResult handleGetZOLLicenses(ServerContext& server, const http::Request& request) {
    const std::int64_t now = server.GetClock().NowSeconds();
    using Req = Get_ZOL_Licenses_Request;
    using Resp = Get_ZOL_Licenses_Response;
    return RunOperation<Req, Resp>(server, request, [&](const Req& req, Resp& resp) -> Outcome {
        auto listing = readListing(req, now, server.ProcessId(), server.PageSize());
        if (!listing) return Refuse(listing.error());
        if (!req.Serial.empty()) return listDevice(server.Store(), req.Serial, resp);
        if (auto ok = CheckOverrideIndex(listing->override_index, listing->total_batch_count); !ok)
            return Refuse(ok.error());
        auto selection = select(server.Store(), *listing);
        if (!selection) return ReadingFailed("Error fetching licenses", selection.error());
        return fillPage(server.Store(), resp, *selection, *listing, now);
    });
}

namespace {

// Its records' members that the schemas describe further.
void NoteMembers(json::SchemaSet& schemas) {
    schemas.Add(IntegerOrTextNote("Get_ZOL_Licenses_Request", "adamId"));
    schemas.Add(IntegerOrTextNote("Get_ZOL_Licenses_Request", "overrideIndex", kOverrideIndexNote));
}

}  // namespace

constinit const Endpoint kGetZOLLicenses =
    MakeEndpoint<Get_ZOL_Licenses_Request, Get_ZOL_Licenses_Response>(
        "/getZOLLicensesSrv", &handleGetZOLLicenses,
        {INVALID_ARGUMENT, RESULT_NOT_FOUND, INVALID_DATE_FORMAT},
        {"Lists the organisation's licenses, page by page.",
         "Paging: a first call lists every license (or those of \"adamId\", and of "
         "\"pricingParam\" with it) in pages of at most {licenses}, with \"totalCount\", "
         "\"batchCount\" and \"totalBatchCount\". While licenses remain the reply carries a "
         "\"batchToken\" for the next page; the last page a \"sinceModifiedToken\", which lists "
         "the licenses written since. \"serialNumber\" lists the licenses of one device instead, "
         "in one reply without tokens. Tokens are refused (9608) by any other simulator process.",
         R"({"sToken": "@TOKEN", "adamId": 1180462513})"},
        &NoteMembers);

}  // namespace kelvox::sim
