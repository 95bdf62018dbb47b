// The content-metadata lookup: what kind of item an adamId is, and the type
// of license made for a supported kind. A lookup is answered either by the
// built-in catalogue (catalog.h), in-process, or by an outside lookup
// service asked GET /lookup?id=<adamId> at its address; both answers are
// read by the same rules.
//
// Called by the license insertion schedules, the add-licenses route and the
// control client. Thread-safe: a ContentLookup is read-only once made, and
// every outside lookup uses its own connection, limited by the lookup's
// time-out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "simulator/scripting/catalog.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// An item's kind is supported when its lower-case text contains one of these.
inline constexpr std::array<std::string_view, 6> SUPPORTED_KINDS = {
    "book", "software", "publication", "pdf", "application", "app"};

// The path of the lookup, on an outside service and on the simulator.
inline constexpr std::string_view kLookupPath = "/lookup";

// The license type of a kind of item.
struct LicenseType {
    std::int64_t ProductTypeId = 0;
    std::string ProductTypeName;
    bool IsIrrevocable = false;

    bool operator==(const LicenseType&) const = default;
};

// Where lookups are answered: the catalogue when there is one, otherwise
// the outside service at `serviceURL` (scheme, host and port), each request
// limited to `timeout`.
struct ContentLookup {
    std::shared_ptr<const Catalog> catalog;
    std::string serviceURL;
    std::chrono::seconds timeout{};
};

// The lookup of the -lookup, -catalog and -lookupTimeout settings: with
// `lookup` "builtin" the built-in catalogue plus the items of the catalogue
// file (if any); otherwise the service at that address, asked with the
// time-out (at least one second). Errors: a catalogue file that cannot be
// read or is malformed, or a catalogue file given with an outside service.
Result<ContentLookup> MakeContentLookup(std::string_view lookup, const std::string& catalogPath,
                                        std::int64_t timeoutSeconds);

// Applications ("app" or "software" in the kind): 8, "Application",
// revocable. Other supported kinds are publications: 10, "Publication",
// irrevocable. Nothing for an unsupported kind.
std::optional<LicenseType> LicenseTypeForKind(std::string_view kind);

// The first result of a lookup answer: the first element of "results" when
// "resultCount" is a number above 0 and that element is an object; nothing
// for an answer of any other shape.
std::optional<json::Object> FirstLookupResult(const json::Value& answer);

// The license type of a lookup result: nothing without a result, without a
// "kind" text or for an unsupported kind.
std::optional<LicenseType> LicenseTypeOfItem(const std::optional<json::Object>& item);

// The path and query of the lookup of an adamId: /lookup?id=<adamId>.
std::string LookupTarget(std::int64_t adamId);

// The largest lookup answer read: an item's metadata is a few kilobytes.
inline constexpr std::uint64_t kMaxLookupReplyBytes = std::uint64_t{1} << 20;

// One GET of `url`, limited to `timeout` in all (redirects included) and to
// kMaxLookupReplyBytes of body; the body, whatever the status, decoded as
// JSON. A transport error or a body that is not JSON is the
// error (the latter with the debug line "Error unmarshalling kavlen metadata
// response"); JSON that is not an object is nothing.
Result<std::optional<json::Object>> doKavlenRequest(const std::string& url,
                                                    std::chrono::seconds timeout);

// The lookup's first result for the adamId, or nothing when the catalogue
// or service knows no such item or the service answers in another shape. A
// failed request to the service writes the debug line "Error fetching Kavlen
// metadata for adamId %d" and is the error; the catalogue never fails.
Result<std::optional<json::Object>> getKavlenMetadata(const ContentLookup& lookup,
                                                      std::int64_t adamId);

// The license type of the adamId's item; nothing when the lookup finds no
// item, no "kind" text or an unsupported kind.
Result<std::optional<LicenseType>> LicenseTypeForAdamId(const ContentLookup& lookup,
                                                        std::int64_t adamId);

// True when the lookup finds the item and its kind is supported; false on
// any failure.
bool isValidAdamId(const ContentLookup& lookup, std::int64_t adamId);

}  // namespace kelvox::sim
