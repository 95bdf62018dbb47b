// The content-metadata lookup: asks the media store's lookup service (at
// the -lookup address, GET /lookup?id=<adamId>) what kind of item an adamId
// is, and turns a supported kind into the type of license made for it.
//
// Called by the license insertion schedules, the add-licenses route and the
// control client. Thread-safe: every lookup uses its own connection, limited
// to -lookupTimeout seconds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// An item's kind is supported when its lower-case text contains one of these.
inline constexpr std::array<std::string_view, 6> SUPPORTED_KINDS = {
    "book", "software", "publication", "pdf", "application", "app"};

// The license type of a kind of item.
struct LicenseType {
    std::int64_t ProductTypeId = 0;
    std::string ProductTypeName;
    bool IsIrrevocable = false;

    bool operator==(const LicenseType&) const = default;
};

// Applications ("app" or "software" in the kind): 8, "Application",
// revocable. Other supported kinds are publications: 10, "Publication",
// irrevocable. Nothing for an unsupported kind.
std::optional<LicenseType> LicenseTypeForKind(std::string_view kind);

// The first result of a lookup answer: the first element of "results" when
// "resultCount" is a number above 0 and that element is an object; nothing
// for an answer of any other shape.
std::optional<json::Object> FirstLookupResult(const json::Value& answer);

// One GET of `url`; the body, whatever the status, decoded as JSON. A
// transport error or a body that is not JSON is the error (the latter with
// the debug line "Error unmarshalling kavlen metadata response"); JSON that
// is not an object is nothing.
Result<std::optional<json::Object>> doKavlenRequest(const std::string& url);

// The lookup's first result for the adamId, or nothing when the service
// knows no such item or answers in another shape. A failed request writes
// the debug line "Error fetching Kavlen metadata for adamId %d" and is the
// error.
Result<std::optional<json::Object>> getKavlenMetadata(std::int64_t adamId);

// The license type of the adamId's item; nothing when the lookup finds no
// item, no "kind" text or an unsupported kind.
Result<std::optional<LicenseType>> LicenseTypeForAdamId(std::int64_t adamId);

// True when the lookup finds the item and its kind is supported; false on
// any failure.
bool isValidAdamId(std::int64_t adamId);

}  // namespace kelvox::sim
