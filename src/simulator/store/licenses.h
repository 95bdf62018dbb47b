// The licenses of the account and their change journal.
//
// Reached through Database::Licenses() by the license endpoints, the
// insertion schedules and the administrative handlers. Thread-safe; writes
// hold the account lock (see database.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/store/journaled.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// Which licenses a search selects: every condition given holds.
struct LicenseFilter {
    // Held by a user, a device or both; or by neither.
    enum class Holding { kAny, kHeld, kFree };
    std::int64_t adam_id = 0;  // 0: any
    std::optional<std::string> pricing_param;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> serial_number;
    Holding holding = Holding::kAny;
};

// A pricing condition from a request's text: none when empty.
std::optional<std::string> PricingFilter(const std::string& pricing_param);

// What FirstFree found of one adamId and pricing.
struct FreeLicenses {
    // The first free licenses in the store's order, as many as asked for or
    // all there are.
    std::vector<License> free;
    // The first license of the adamId and pricing, free or not; none when
    // the store holds none of them.
    std::optional<License> first;
};

class LicenseStore {
public:
    explicit LicenseStore(Documents& docs);

    // A search for free licenses needs the adamId and the pricing. A search
    // for the licenses of one user or one device reads only theirs.
    Result<std::vector<License>> Find(const LicenseFilter& filter);
    // The first `count` (0 or more) free licenses of the adamId and pricing,
    // reading the adamId's licenses through its index a window at a time
    // (the windows grow until enough are found or none is left), so that
    // the cost follows the number of licenses held before the free ones
    // found, not the adamId's whole number. The store's order: ascending
    // document number within the window that answered. AdamId 0 means any
    // adamId and an empty pricing any pricing (every license is read).
    Result<FreeLicenses> FirstFree(std::int64_t adam_id, const std::string& pricing_param,
                                   std::size_t count);
    // The number of licenses the filter selects (without reading them).
    Result<std::int64_t> Count(const LicenseFilter& filter);
    // The licenses of the adamId, of one pricing unless it is empty.
    Result<std::vector<License>> GetAllZOLLicensesWithAdamId(std::int64_t id,
                                                             const std::string& pricing_param);
    Result<std::optional<License>> GetZOLLicenseWithId(std::int64_t id);

    // The document numbers of the licenses a full listing shows (every
    // license, or those of the filter's adamId and pricing), in listing
    // order, without converting a document. Documents of "licenses" carry
    // no change time (the journal does), so the listing order, ascending
    // change time then document number, is document-number order.
    Result<std::vector<std::int64_t>> ListingIds(const LicenseFilter& filter);
    // The licenses of these document numbers, in the same order; one that
    // cannot be read or converted is reported (dpanic) and left out.
    Result<std::vector<License>> WithDocumentIds(std::span<const std::int64_t> ids);
    // Journal copies changed within [start, end] seconds (both included) of
    // the filter's adamId and pricing.
    Result<std::vector<License>> ChangedBetween(std::int64_t start, std::int64_t end,
                                                const LicenseFilter& filter);

    // What the listings page through, remembered while the collection read
    // is not written (listing_memo.h): the ListingIds of a full listing, and
    // the journal document numbers of ChangedBetween in listing order
    // (ascending change time, then journal document number).
    Result<ListingOrder> FullListing(const LicenseFilter& filter);
    Result<ListingOrder> ChangedListing(std::int64_t start, std::int64_t end,
                                        const LicenseFilter& filter);
    // The journal copies of these journal document numbers, in the same
    // order; one that cannot be read or converted is reported and left out.
    Result<std::vector<License>> JournalCopies(std::span<const std::int64_t> ids);

    // Stores new licenses with unique licenseIds; the records get their
    // final LicenseId, Mod_id and id. Licenses stored before a failure stay.
    Result<> InsertLicenses(std::vector<License>& licenses);
    // Writes licenses read from the store back, with their journal documents.
    Result<> UpdateZOLLicenses(std::vector<License>& licenses);

private:
    // Find of a filter that names a user or a device: that index alone, the
    // other conditions checked on the records.
    Result<std::vector<License>> findOfHolder(const LicenseFilter& filter);
    Result<engine::IdSet> ids(const LicenseFilter& filter, engine::CheckedDocs* checked);

    Documents& docs_;
    Journaled<License> journaled_;
};

}  // namespace kelvox::sim
