#include "simulator/store/licenses.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kelvox::sim {

namespace {

// The conditions of every member the filter gives, holding aside.
Selection Members(const LicenseFilter& filter) {
    Selection selection;
    if (filter.adam_id != 0) selection.Equal("adamId", json::Value(filter.adam_id));
    if (filter.pricing_param) selection.Equal("pricingParam", json::Value(*filter.pricing_param));
    if (filter.user_id) selection.Equal("userId", json::Value(*filter.user_id));
    if (filter.serial_number) selection.Equal("serialNumber", json::Value(*filter.serial_number));
    return selection;
}

// Held by a device, a user or both.
json::Value Held() {
    return json::Array{query::Has("serialNumber"), query::Has("userId")};
}

bool IsFree(const License& license) {
    return license.UserId == 0 && license.SerialNumber.empty();
}

// Whether a license meets the filter's adamId, pricing and holding.
bool Meets(const License& license, const LicenseFilter& filter) {
    using Holding = LicenseFilter::Holding;
    if (filter.adam_id != 0 && license.AdamId != filter.adam_id) return false;
    if (filter.pricing_param && license.PricingParam != *filter.pricing_param) return false;
    if (filter.holding == Holding::kAny) return true;
    return IsFree(license) == (filter.holding == Holding::kFree);
}

// The first window of FirstFree: enough documents that a few held ones do
// not call for a second.
constexpr std::int64_t kFirstWindow = 64;
constexpr std::int64_t kWindowGrowth = 8;

Selection Select(const LicenseFilter& filter) {
    using Holding = LicenseFilter::Holding;
    Selection selection = Members(filter);
    if (filter.holding == Holding::kHeld) selection.Where(Held());
    if (filter.holding != Holding::kFree) return selection;
    // Those of the members (every license when the filter names none), less
    // those held.
    const json::Array& members = selection.Conditions();
    json::Array held = members;
    held.push_back(Held());
    json::Value all = members.empty() ? json::Value("all") : query::Intersect(members);
    return Selection().Where(query::Complement({std::move(all), query::Intersect(held)}));
}

// The key under which a listing of the filter is remembered.
std::string ListingKey(const LicenseFilter& filter) {
    const std::string& pricing = filter.pricing_param ? *filter.pricing_param : std::string();
    return fmt::format("adamId={}/pricing={}:{}", filter.adam_id, pricing.size(), pricing);
}

}  // namespace

std::optional<std::string> PricingFilter(const std::string& pricing_param) {
    if (pricing_param.empty()) return std::nullopt;
    return pricing_param;
}

LicenseStore::LicenseStore(Documents& docs)
    : docs_(docs),
      journaled_(docs, Collection::kLicenses, Collection::kLicenseChanges,
                 {"licenseId", &License::LicenseId}) {}

Result<engine::IdSet> LicenseStore::ids(const LicenseFilter& filter, engine::CheckedDocs* checked) {
    return docs_.Find(Collection::kLicenses, Select(filter), checked);
}

Result<std::vector<License>> LicenseStore::Find(const LicenseFilter& filter) {
    if (filter.user_id || filter.serial_number) return findOfHolder(filter);
    return docs_.Select<License>(Collection::kLicenses, Select(filter));
}

Result<std::vector<License>> LicenseStore::findOfHolder(const LicenseFilter& filter) {
    Selection holder;
    if (filter.user_id)
        holder.Equal("userId", json::Value(*filter.user_id));
    else
        holder.Equal("serialNumber", json::Value(*filter.serial_number));
    auto found = docs_.Select<License>(Collection::kLicenses, holder);
    if (!found) return found;
    std::erase_if(*found, [&](const License& license) {
        if (filter.user_id && filter.serial_number && license.SerialNumber != *filter.serial_number)
            return true;
        return !Meets(license, filter);
    });
    return found;
}

namespace {

FreeLicenses Collect(std::vector<License>& licenses, const std::string& pricing_param,
                     std::size_t count) {
    FreeLicenses out;
    for (License& license : licenses) {
        if (!pricing_param.empty() && license.PricingParam != pricing_param) continue;
        if (!out.first) out.first = license;
        if (out.free.size() < count && IsFree(license)) out.free.push_back(std::move(license));
    }
    return out;
}

}  // namespace

Result<FreeLicenses> LicenseStore::FirstFree(std::int64_t adam_id, const std::string& pricing_param,
                                             std::size_t count) {
    if (adam_id == 0) {
        // Any adamId: every license of the pricing, in the order they come.
        auto all = Find({.pricing_param = PricingFilter(pricing_param)});
        if (!all) return std::unexpected(all.error());
        return Collect(*all, "", count);
    }
    const json::Value adam(adam_id);
    std::int64_t window =
        std::max<std::int64_t>(kFirstWindow, 4 * static_cast<std::int64_t>(count));
    for (;;) {
        engine::CheckedDocs checked;
        checked.capacity = window > 0 ? static_cast<std::size_t>(window) : SIZE_MAX;
        auto found = docs_.queryDB(Collection::kLicenses, "adamId", adam, window, &checked);
        if (!found) return std::unexpected(found.error());
        // Fewer than the window: all there are (read once more without a
        // window, since a candidate of the index that did not match also
        // leaves the window short).
        if (window > 0 && std::cmp_less(found->size(), window)) {
            window = 0;
            continue;
        }
        std::vector<std::int64_t> ids(found->begin(), found->end());
        std::ranges::sort(ids);
        auto licenses = docs_.Read<License>(Collection::kLicenses, ids, &checked);
        if (!licenses) return std::unexpected(licenses.error());
        FreeLicenses out = Collect(*licenses, pricing_param, count);
        if (window == 0 || (out.free.size() == count && out.first)) return out;
        window *= kWindowGrowth;
    }
}

Result<std::int64_t> LicenseStore::Count(const LicenseFilter& filter) {
    auto found = ids(filter, nullptr);
    if (!found) return std::unexpected(found.error());
    return static_cast<std::int64_t>(found->size());
}

Result<std::vector<License>> LicenseStore::GetAllZOLLicensesWithAdamId(
    std::int64_t id, const std::string& pricing_param) {
    return Find({.adam_id = id, .pricing_param = PricingFilter(pricing_param)});
}

Result<std::optional<License>> LicenseStore::GetZOLLicenseWithId(std::int64_t id) {
    return docs_.One<License>(Collection::kLicenses, "licenseId", json::Value(id));
}

Result<std::vector<std::int64_t>> LicenseStore::ListingIds(const LicenseFilter& filter) {
    std::vector<std::int64_t> out;
    if (Members(filter).Empty() && filter.holding == LicenseFilter::Holding::kAny) {
        // Every document number, straight from the scan (no id set to build).
        auto col = docs_.Use(Collection::kLicenses);
        if (!col) return Panic("Collection licenses does not exist");
        out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(col->ApproxDocCount(), 0)));
        col->ForEachDoc([&](std::int64_t id, std::string_view) {
            out.push_back(id);
            return true;
        });
    } else {
        auto found = ids(filter, nullptr);
        if (!found) return std::unexpected(found.error());
        out.assign(found->begin(), found->end());
    }
    std::ranges::sort(out);
    return out;
}

Result<std::vector<License>> LicenseStore::WithDocumentIds(std::span<const std::int64_t> ids) {
    return docs_.Read<License>(Collection::kLicenses, ids);
}

Result<std::vector<License>> LicenseStore::ChangedBetween(std::int64_t start, std::int64_t end,
                                                          const LicenseFilter& filter) {
    json::Array members;
    if (filter.adam_id != 0) members.push_back(query::Eq("adamId", json::Value(filter.adam_id)));
    members.push_back(query::IntRange("mod_timestamp", start, end));
    if (filter.pricing_param)
        members.push_back(query::Eq("pricingParam", json::Value(*filter.pricing_param)));
    return journaled_.Changes(query::Intersect(std::move(members)));
}

Result<ListingOrder> LicenseStore::FullListing(const LicenseFilter& filter) {
    return docs_.Remembered(Collection::kLicenses, ListingKey(filter),
                            [&] { return ListingIds(filter); });
}

Result<ListingOrder> LicenseStore::ChangedListing(std::int64_t start, std::int64_t end,
                                                  const LicenseFilter& filter) {
    auto gather = [&] { return InListingOrder(ChangedBetween(start, end, filter), &SortLicenses); };
    return docs_.Remembered(Collection::kLicenseChanges,
                            fmt::format("{}-{}/{}", start, end, ListingKey(filter)), gather);
}

Result<std::vector<License>> LicenseStore::JournalCopies(std::span<const std::int64_t> ids) {
    return docs_.Read<License>(Collection::kLicenseChanges, ids);
}

Result<> LicenseStore::InsertLicenses(std::vector<License>& licenses) {
    return journaled_.Insert(licenses);
}

Result<> LicenseStore::UpdateZOLLicenses(std::vector<License>& licenses) {
    return journaled_.Update(licenses);
}

}  // namespace kelvox::sim
