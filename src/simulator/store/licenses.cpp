// Licenses, the license change journal and assets.
#include "simulator/store/database.h"

#include <algorithm>

#include "simulator/store/store_internal.h"

namespace kelvox::sim {

using namespace store_detail;

Result<std::vector<License>> Database::ProcessLicensesQuery(const engine::IdSet& queryResult,
                                                            const std::string& table,
                                                            engine::CheckedDocs* checked) {
    return readRecords<License>(table, queryResult, checked);
}

Result<std::vector<License>> Database::getLicensesForQuery(const std::string& col_name,
                                                           const std::string& in_field_name,
                                                           const json::Value& equals) {
    // The query and the read below share this object, so it has to live until both are done.
    engine::CheckedDocs checked;
    auto ids = queryDB(col_name, in_field_name, equals, 0, &checked);
    if (!ids) return std::unexpected(ids.error());
    return ProcessLicensesQuery(*ids, col_name, &checked);
}

// An empty pricing_param means any pricing: id 5 with "" selects every license whose adamId is 5,
// while id 5 with "PLUS" needs both fields to match.
Result<std::vector<License>> Database::GetAllZOLLicensesWithAdamId(
    std::int64_t id, const std::string& pricing_param) {
    if (pricing_param.empty()) return getLicensesForQuery("licenses", "adamId", json::Value(id));
    return recordsForQuery<License>(
        "licenses",
        Intersect({Eq("adamId", json::Value(id)), Eq("pricingParam", json::Value(pricing_param))}));
}

// An empty pricing_param does not widen the search here; it goes into the query as a value to
// match.
Result<std::vector<License>> Database::GetAllFreeZOLLicensesWithAdamId(
    std::int64_t id, const std::string& pricing_param) {
    // The licenses of the adamId and pricing, less those that have a user or
    // a serial number (either or both).
    json::Value of_adam_id =
        Intersect({Eq("adamId", json::Value(id)), Eq("pricingParam", json::Value(pricing_param))});
    // The inner array is a union inside the intersection. If license 1 is free, 2 has a user and 3
    // has a serial number, of_adam_id gives {1, 2, 3}, held gives {2, 3}, and the complement
    // leaves {1}. This relies on a userId of 0 and an empty serialNumber being left out of the
    // stored document, so that Has finds no key on a free license.
    json::Value held = Intersect({Eq("adamId", json::Value(id)),
                                  Eq("pricingParam", json::Value(pricing_param)),
                                  json::Array{Has("serialNumber"), Has("userId")}});
    return recordsForQuery<License>("licenses", Complement({of_adam_id, held}));
}

Result<std::vector<License>> Database::GetAllZOLLicensesWithUserId(std::int64_t id) {
    return getLicensesForQuery("licenses", "userId", json::Value(id));
}

// Searches the licenses collection by UserId; the list carried in user.Licenses is not consulted.
Result<std::vector<License>> Database::GetAllLicensesAssignedToUser(const User& user) {
    return GetAllZOLLicensesWithUserId(user.UserId);
}

Result<std::vector<License>> Database::GetAllZOLLicensesWithSerial(const std::string& serial) {
    return getLicensesForQuery("licenses", "serialNumber", json::Value(serial));
}

Result<std::vector<License>> Database::GetLicensesWithAdamIdAssignedToUser(std::int64_t adam_id,
                                                                          const User& user) {
    return recordsForQuery<License>(
        "licenses",
        Intersect({Eq("adamId", json::Value(adam_id)), Eq("userId", json::Value(user.UserId))}));
}

Result<std::vector<License>> Database::GetLicensesWithAdamIdAssignedToDevice(
    std::int64_t adam_id, const std::string& serial) {
    return recordsForQuery<License>(
        "licenses",
        Intersect({Eq("adamId", json::Value(adam_id)), Eq("serialNumber", json::Value(serial))}));
}

Result<std::vector<License>> Database::GetAllLicenses(const std::string& pricing_param) {
    if (pricing_param.empty()) return recordsForQuery<License>("licenses", json::Value("all"));
    return getLicensesForQuery("licenses", "pricingParam", json::Value(pricing_param));
}

// Returns document numbers, not LicenseId values, in ascending order, for reading the records
// later with GetLicensesWithIds. An adam_id of 0 and an empty pricing_param each mean no
// restriction on that field.
Result<std::vector<std::int64_t>> Database::GetLicenseIdsForListing(
    std::int64_t adam_id, const std::string& pricing_param) {
    auto col = db_->Use("licenses");
    if (!col) return Panic("Collection licenses does not exist");
    std::vector<std::int64_t> ids;
    if (adam_id == 0 && pricing_param.empty()) {
        // Every document number, straight from the scan (no id set to build).
        ids.reserve(static_cast<std::size_t>(std::max<std::int64_t>(col->ApproxDocCount(), 0)));
        // The numbers are only copied during the scan; returning true keeps it going to the last
        // document.
        col->ForEachDoc([&](std::int64_t id, std::string_view) {
            ids.push_back(id);
            return true;
        });
    } else {
        // The selections of GetAllZOLLicensesWithAdamId and GetAllLicenses.
        json::Value query = Eq("pricingParam", json::Value(pricing_param));
        // The query starts as the pricing condition alone, which is right for adam_id 0 with
        // "STDQ". Adam_id 5 with "STDQ" intersects both conditions, and adam_id 5 with "" replaces
        // the pricing condition, which would otherwise look for an empty value.
        if (adam_id != 0 && !pricing_param.empty())
            query = Intersect({Eq("adamId", json::Value(adam_id)), std::move(query)});
        else if (adam_id != 0)
            query = Eq("adamId", json::Value(adam_id));
        auto found = Eval(*col, query);
        if (!found) return Panic(found.error());
        ids.assign(found->begin(), found->end());
    }
    // Sorting here gives both branches the same ascending order, whatever order the scan or the id
    // set delivers.
    std::ranges::sort(ids);
    return ids;
}

// The ids are document numbers, as GetLicenseIdsForListing returns them. A LicenseId is a
// different number and is looked up with GetZOLLicenseWithId.
Result<std::vector<License>> Database::GetLicensesWithIds(std::span<const std::int64_t> ids) {
    return readRecords<License>("licenses", ids);
}

Result<std::optional<License>> Database::GetZOLLicenseWithId(std::int64_t id) {
    return lastRecord(recordsWith<License>("licenses", "licenseId", json::Value(id), 1));
}

// Only asks whether the id set is empty, so no license record is built.
Result<bool> Database::LicenseExists(const License& license) {
    auto ids = queryDB("licenses", "licenseId", json::Value(license.LicenseId), 1);
    if (!ids) return std::unexpected(ids.error());
    return !ids->empty();
}

Result<std::int64_t> Database::GetUsedLicensesCountForAdamId(std::int64_t adam_id) {
    // Each license held by a user, a device or both counts once.
    auto col = db_->Use("licenses");
    if (!col) return Panic("Collection licenses does not exist");
    // With license 1 held by a user, 2 by a user and a device, and 3 free, the union of {1, 2} and
    // {2} is {1, 2}, so the count is 2.
    auto ids = Eval(*col, Intersect({Eq("adamId", json::Value(adam_id)),
                                     json::Array{Has("userId"), Has("serialNumber")}}));
    if (!ids) return Panic(ids.error());
    return static_cast<std::int64_t>(ids->size());
}

// Searches the journal because the documents in "licenses" are stored without a modification time.
// UpdateZOLLicenses overwrites a license's journal document, so only the latest change can be
// found: a license changed at 100 and again at 200 is not in the range 100 to 150. The time range
// is a condition in every query; adam_id 0 and an empty pricing_param add none.
Result<std::vector<License>> Database::GetModifiedLicenses(std::int64_t start_timestamp,
                                                           std::int64_t end_timestamp,
                                                           std::int64_t adam_id,
                                                           const std::string& pricing_param) {
    json::Array members;
    if (adam_id != 0) members.push_back(Eq("adamId", json::Value(adam_id)));
    members.push_back(IntRange("mod_timestamp", start_timestamp, end_timestamp));
    if (!pricing_param.empty()) members.push_back(Eq("pricingParam", json::Value(pricing_param)));
    return recordsForQuery<License>("license_changes", Intersect(std::move(members)));
}

// Stores each license in both collections and fills in its LicenseId, Mod_id and id in place,
// which later updates depend on. The first failure ends the loop, so the licenses after it are not
// attempted.
Result<> Database::InsertLicenses(std::vector<License>& licenses) {
    auto lock = AccountLock();
    for (auto& license : licenses) {
        // A LicenseId that is not yet taken is kept; otherwise a random one is drawn and checked
        // on the next pass. Each license is stored before the next one is checked, so a number
        // repeated within the same list is noticed too.
        for (int draw = 0; draw < kUniqueIdDraws; ++draw) {
            auto exists = LicenseExists(license);
            if (!exists) return Panic(exists.error());
            if (!*exists) break;
            license.LicenseId = RandomNumber();
        }
        license.Mod_timestamp = Now();
        // The journal document comes first because its number becomes Mod_id, which the document
        // in "licenses" must contain.
        auto journal_id = insertDocument("license_changes", license);
        if (!journal_id) return Panic(journal_id.error());
        license.Mod_id = *journal_id;
        // Zero keeps mod_timestamp out of the document in "licenses"; only the journal copy
        // carries the time.
        license.Mod_timestamp = 0;
        auto id = insertDocument("licenses", license);
        if (!id) return std::unexpected(id.error());
        license.id = *id;
    }
    return {};
}

// Each license must still have the id and Mod_id it got when it was stored, since they choose the
// two documents to overwrite. Records that went through SanitizeLicenses have both set to 0 and
// can't be used here.
Result<> Database::UpdateZOLLicenses(std::vector<License>& licenses) {
    auto lock = AccountLock();
    for (auto& license : licenses) {
        license.Mod_timestamp = Now();
        if (auto ok = updateDocument("license_changes", license.Mod_id, license); !ok)
            return Panic(ok.error());
        license.Mod_timestamp = 0;
        if (auto ok = updateDocument("licenses", license.id, license); !ok) return ok;
    }
    return {};
}

// Edits the user's own license list and stores the user. Ids that are not in the list are ignored:
// removing {5, 9} from licenses {4, 5, 6} leaves {4, 6}.
Result<> Database::RemoveLicensesFromUser(User& user,
                                          const std::vector<std::int64_t>& license_ids) {
    std::erase_if(user.Licenses, [&](const License& entry) {
        return std::ranges::find(license_ids, entry.LicenseId) != license_ids.end();
    });
    // UpdateUser takes a list, so the user is moved into one and moved back afterwards. The result
    // is held until then, so that the caller gets its user back even when storing failed.
    std::vector<User> users{std::move(user)};
    auto stored = UpdateUser(users);
    user = std::move(users.front());
    return stored;
}

// ---- Assets ---------------------------------------------------------------------

Result<std::vector<Asset>> Database::GetAllAssets() {
    return recordsForQuery<Asset>("assets", json::Value("all"));
}

// Matches the decimal text in "adamIdStr", the form UpdateAssetsForLicense writes; it leaves the
// numeric "adamId" inherited from License unset.
Result<std::optional<Asset>> Database::GetAssetWithAdamId(std::int64_t adam_id) {
    return lastRecord(
        recordsWith<Asset>("assets", "adamIdStr", json::Value(std::to_string(adam_id)), 0));
}

Result<> Database::InsertAsset(Asset& asset) {
    auto lock = AccountLock();
    auto id = insertDocument("assets", asset);
    if (!id) return std::unexpected(id.error());
    // UpdateAsset needs this number to find the document again.
    asset.id = *id;
    return {};
}

Result<> Database::UpdateAsset(std::vector<Asset>& assets) {
    auto lock = AccountLock();
    for (const auto& asset : assets)
        if (auto ok = updateDocument("assets", asset.id, asset); !ok) return ok;
    return {};
}

// Treats count as a change to the total: 10 with a count of -3 becomes 7. Without an asset for the
// adamId, a new one starts with count as its total. The assigned and available counts are not
// adjusted here.
Result<> Database::UpdateAssetsForLicense(const License& license, std::int64_t count) {
    // Held from the lookup to the write, so that two callers can't both find no asset and insert
    // one each. UpdateAsset and InsertAsset take the same lock again, so it has to allow nesting.
    auto lock = AccountLock();
    auto existing = GetAssetWithAdamId(license.AdamId);
    if (!existing) return Panic(existing.error());
    if (*existing) {
        std::vector<Asset> assets{std::move(**existing)};
        assets.front().TotalCount += count;
        if (auto ok = UpdateAsset(assets); !ok) return Panic(ok.error());
        return {};
    }
    Asset asset;
    // Asset declares its own AdamId and DeviceAssignable, which hide the License members of the
    // same names; these assignments set the asset's.
    asset.AdamId = std::to_string(license.AdamId);
    asset.PricingParam = license.PricingParam;
    asset.ProductTypeId = license.ProductTypeId;
    asset.ProductTypeName = license.ProductTypeName;
    asset.TotalCount = count;
    asset.DeviceAssignable = license.DeviceAssignable;
    if (auto ok = InsertAsset(asset); !ok) return Panic(ok.error());
    return {};
}

}  // namespace kelvox::sim
