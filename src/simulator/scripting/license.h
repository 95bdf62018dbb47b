// Making new licenses and putting them into the account: the license
// generators (from the content metadata of an adamId, or from a template
// license) and the events of the license insertion schedules, which store
// a batch, raise the asset of its adamId and log the insertion.
//
// Called by the insertion schedules (license_concurrent_actions.h) and the
// add-licenses route. Thread-safe; store changes hold the account lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "simulator/scripting/configuration.h"
#include "simulator/scripting/content_metadata.h"
#include "simulator/scripting/schedule.h"
#include "simulator/scripting/server_context.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

// Event-log entry types of insertions.
inline constexpr std::string_view kLogInsertWithAdamId = "Insert licenses with adamId";
inline constexpr std::string_view kLogInsertFromList = "Insert licenses from list";

// Most licenses one generator call makes; more is refused as a count error.
inline constexpr std::int64_t kMaxGeneratedLicenses = 100000;

// `count` licenses of the adamId's item, typed by the content metadata
// `lookup` finds: random licenseId, "STDQ", device-assignable. Errors: a
// count or adamId below 1 (or a count above kMaxGeneratedLicenses), a failed
// lookup, or an item that is unknown or of an unsupported kind.
Result<std::vector<License>> GenerateRandomLicenses(Random& random, const ContentLookup& lookup,
                                                    std::int64_t adamId, std::int64_t count);

// `count` licenses copying the template's adamId, product type, pricing,
// product type name and irrevocability, with random licenseIds,
// device-assignable and otherwise empty. A count below 1 makes none; no
// template is the error "Invalid license".
Result<std::vector<License>> GenerateRandomLicensesFromLicense(Random& random,
                                                               const License* license,
                                                               std::int64_t count);

// `count` licenses after a list rule's template: random licenseId, the
// template's adamId, product type name, device assignability and
// irrevocability, its pricing when "STDQ" or "PLUS" ("STDQ" otherwise), its
// product type or 7 when it has none.
std::vector<License> LicensesFromTemplate(Random& random, const License& license,
                                          std::int64_t count);

// Licenses stored per hold of the account lock: other requests are served
// between the chunks of a large batch.
inline constexpr std::size_t kLicensesPerHold = 500;

// Stores new licenses of one adamId (InsertLicenses) and adds the number
// actually stored to the adamId's asset, made from the first of them when
// missing: chunk by chunk, each chunk and its count under one hold of the
// account lock. On return `licenses` holds the stored ones only; a failure
// part way still counts those stored before it.
// `go_on` (may be empty) is asked under each hold before its chunk; when it
// says no the licenses stop there. `last` (may be empty) runs with the
// licenses stored under the last hold that stored some.
Result<> StoreNewLicenses(Database& db, std::vector<License>& licenses,
                          const std::function<bool()>& go_on = {},
                          const std::function<void(std::vector<License>&)>& last = {});

// Events of a "random" and of a "list" rule: make "licenses_per_event"
// licenses, store them with their asset and log kLogInsertWithAdamId or
// kLogInsertFromList with the sanitized `Licenses`. A run stopped before
// the batch is stored changes nothing.
Result<> insertRandomLicenses(ServerContext& s, const LicenseConcurrentAction& action,
                              const ScheduleRun& run);
Result<> insertLicensesFromList(ServerContext& s, const LicenseConcurrentAction& action,
                                const ScheduleRun& run);

}  // namespace kelvox::sim
