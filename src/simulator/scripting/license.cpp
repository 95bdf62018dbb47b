#include "simulator/scripting/license.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "json/binding.h"
#include "simulator/common/random.h"

namespace kelvox::sim {
namespace {

License NewLicense(Random& random, std::int64_t adamId) {
    License license;
    license.LicenseId = random.RandomNumber();
    license.AdamId = adamId;
    license.DeviceAssignable = true;
    return license;
}

// Stores a batch unless the run was stopped, and logs what it stored; each
// chunk checks the stop under its hold of the account lock, and the entry
// is logged under the last hold, so that nothing changes after a stop.
Result<> insertBatch(ServerContext& s, std::vector<License> licenses, std::string_view type,
                     const ScheduleRun& run) {
    return StoreNewLicenses(
        s.Store(), licenses, [&run] { return !run.Stopped(); },
        [&s, type](std::vector<License>& stored) {
            std::vector<License> logged = stored;
            SanitizeLicenses(logged);
            LogEntry entry;
            entry.Type = std::string(type);
            auto count = static_cast<std::int64_t>(logged.size());
            entry.Info = json::ToValue(Licenses{std::move(logged), count});
            s.LogEvent(std::move(entry));
        });
}

}  // namespace

Result<std::vector<License>> GenerateRandomLicenses(Random& random, const ContentLookup& lookup,
                                                    std::int64_t adamId, std::int64_t count) {
    if (count < 1 || adamId < 1 || count > kMaxGeneratedLicenses)
        return std::unexpected(
            "Please specify a correct Kavlen adamId and count for licenses to generate");
    auto type = LicenseTypeForAdamId(lookup, adamId);
    if (!type) return std::unexpected(type.error());
    if (!*type)
        return std::unexpected(fmt::format(
            "Please specify a correct Kavlen adamId for an app or an ovrel to generate licenses. "
            "Invalid adamId: {}\n",
            adamId));
    std::vector<License> licenses;
    for (std::int64_t i = 0; i < count; ++i) {
        License license = NewLicense(random, adamId);
        license.ProductTypeId = (*type)->ProductTypeId;
        license.ProductTypeName = (*type)->ProductTypeName;
        license.IsIrrevocable = (*type)->IsIrrevocable;
        license.PricingParam = kPricingStandard;
        licenses.push_back(std::move(license));
    }
    return licenses;
}

Result<std::vector<License>> GenerateRandomLicensesFromLicense(Random& random,
                                                               const License* license,
                                                               std::int64_t count) {
    if (!license) return std::unexpected("Invalid license");
    if (count > kMaxGeneratedLicenses)
        return std::unexpected(
            "Please specify a correct Kavlen adamId and count for licenses to generate");
    std::vector<License> licenses;
    for (std::int64_t i = 0; i < count; ++i) {
        License made = NewLicense(random, license->AdamId);
        made.ProductTypeId = license->ProductTypeId;
        made.PricingParam = license->PricingParam;
        made.ProductTypeName = license->ProductTypeName;
        made.IsIrrevocable = license->IsIrrevocable;
        licenses.push_back(std::move(made));
    }
    return licenses;
}

std::vector<License> LicensesFromTemplate(Random& random, const License& license,
                                          std::int64_t count) {
    std::vector<License> licenses;
    for (std::int64_t i = 0; i < count; ++i) {
        License made = NewLicense(random, license.AdamId);
        made.ProductTypeName = license.ProductTypeName;
        made.PricingParam = license.PricingParam == kPricingPlus ? kPricingPlus : kPricingStandard;
        made.ProductTypeId = license.ProductTypeId != 0 ? license.ProductTypeId : 7;
        made.IsIrrevocable = license.IsIrrevocable;
        made.DeviceAssignable = license.DeviceAssignable;
        licenses.push_back(std::move(made));
    }
    return licenses;
}

Result<> StoreNewLicenses(Database& db, std::vector<License>& licenses,
                          const std::function<bool()>& go_on,
                          const std::function<void(std::vector<License>&)>& last) {
    std::vector<License> stored;
    stored.reserve(licenses.size());
    Result<> result;
    for (std::size_t at = 0; at < licenses.size() && result; at += kLicensesPerHold) {
        // The licenses and their asset's total change together.
        auto lock = db.AccountLock();
        if (go_on && !go_on()) {
            if (last && !stored.empty()) last(stored);
            break;
        }
        auto end = licenses.begin() +
                   static_cast<std::ptrdiff_t>(std::min(at + kLicensesPerHold, licenses.size()));
        std::vector<License> chunk(std::make_move_iterator(licenses.begin() + at),
                                   std::make_move_iterator(end));
        result = db.Licenses().InsertLicenses(chunk);
        // Only licenses that reached "licenses" have their document number.
        std::erase_if(chunk, [](const License& license) { return license.id == 0; });
        if (!chunk.empty()) {
            auto raised = db.Assets().UpdateAssetsForLicense(
                chunk.front(), static_cast<std::int64_t>(chunk.size()));
            if (!raised) result = raised;
        }
        std::ranges::move(chunk, std::back_inserter(stored));
        if (result && last && at + kLicensesPerHold >= licenses.size()) last(stored);
    }
    licenses = std::move(stored);
    return result;
}

Result<> insertRandomLicenses(ServerContext& s, const LicenseConcurrentAction& action,
                              const ScheduleRun& run) {
    auto licenses = GenerateRandomLicenses(s.GetRandom(), s.Lookup(), action.License.AdamId,
                                           action.Licenses_per_event);
    if (!licenses) return std::unexpected(licenses.error());
    return insertBatch(s, std::move(*licenses), kLogInsertWithAdamId, run);
}

Result<> insertLicensesFromList(ServerContext& s, const LicenseConcurrentAction& action,
                                const ScheduleRun& run) {
    if (action.Licenses_per_event > kMaxGeneratedLicenses)
        return std::unexpected(
            "Please specify a correct Kavlen adamId and count for licenses to generate");
    return insertBatch(
        s, LicensesFromTemplate(s.GetRandom(), action.License, action.Licenses_per_event),
        kLogInsertFromList, run);
}

}  // namespace kelvox::sim
