#include "simulator/scripting/content_metadata.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "http/client.h"
#include "json/json.h"
#include "simulator/common/messages.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool Contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// The service address (a trailing slash dropped) followed by the lookup's
// path and query.
std::string LookupURL(std::string_view serviceURL, std::int64_t adamId) {
    while (serviceURL.ends_with('/')) serviceURL.remove_suffix(1);
    // LookupTarget begins with a slash, so the loop above strips all trailing ones: an address
    // ending in "//" and adamId 42 end in "/lookup?id=42".
    return std::string(serviceURL) + LookupTarget(adamId);
}

// The answer of the service, or the catalogue's answer as the service's
// would be read (RoundTrip: what parsing its text gives).
Result<std::optional<json::Object>> LookupAnswerOf(const ContentLookup& lookup,
                                                   std::int64_t adamId) {
    // A null catalogue is what marks an outside service; the address and time-out are read in that
    // case alone.
    if (!lookup.catalog)
        return doKavlenRequest(LookupURL(lookup.serviceURL, adamId), lookup.timeout);
    auto answer = json::RoundTrip(json::ToValue(LookupAnswer(*lookup.catalog, adamId)));
    if (!answer) return std::unexpected(answer.error());
    return std::optional<json::Object>(std::move(answer->as_object()));
}

}  // namespace

Result<ContentLookup> MakeContentLookup(std::string_view lookup, const std::string& catalogPath,
                                        std::int64_t timeoutSeconds) {
    if (lookup != kBuiltinLookup) {
        // With an outside service the catalogue would never be consulted, so a given path is
        // refused instead of being silently ignored.
        if (!catalogPath.empty())
            return std::unexpected(fmt::format("-catalog {} needs -lookup {}; -lookup is {}",
                                               catalogPath, kBuiltinLookup, lookup));
        // The time-out is raised to at least one second: 0 or -5 becomes 1, and 30 stays 30.
        return ContentLookup{nullptr, std::string(lookup),
                             std::chrono::seconds(std::max<std::int64_t>(timeoutSeconds, 1))};
    }
    auto catalog = LoadCatalog(catalogPath);
    if (!catalog) return std::unexpected(catalog.error());
    return ContentLookup{std::make_shared<const Catalog>(std::move(*catalog)), {}, {}};
}

std::optional<LicenseType> LicenseTypeForKind(std::string_view kind) {
    std::string lower = Lower(kind);
    bool supported = std::ranges::any_of(
        SUPPORTED_KINDS, [&](std::string_view word) { return Contains(lower, word); });
    if (!supported) return std::nullopt;
    // This test comes before the publication fallback, so a kind matching both groups counts as an
    // application: "Software book" gives 8, while "ebook" matches "book" alone and gives 10.
    if (Contains(lower, "app") || Contains(lower, "software"))
        return LicenseType{8, "Application", false};
    return LicenseType{10, "Publication", true};
}

std::optional<json::Object> FirstLookupResult(const json::Value& answer) {
    const json::Object* object = answer.if_object();
    if (!object) return std::nullopt;
    const json::Value* count = object->find("resultCount");
    const json::Value* results = object->find("results");
    // The count is not compared with the length of the list: a count of 5 with one element is
    // accepted, but a count of 1 with an empty list gives nothing.
    if (!count || !count->is_number() || !(count->as_number() > 0)) return std::nullopt;
    if (!results || !results->is_array() || results->as_array().empty()) return std::nullopt;
    const json::Object* first = results->as_array().front().if_object();
    if (!first) return std::nullopt;
    return *first;
}

std::optional<LicenseType> LicenseTypeOfItem(const std::optional<json::Object>& item) {
    // The pointer refers into `item`, which the caller keeps alive for the whole call.
    const json::Value* kind = item ? item->find("kind") : nullptr;
    if (!kind || !kind->is_string()) return std::nullopt;
    return LicenseTypeForKind(kind->as_string());
}

std::string LookupTarget(std::int64_t adamId) {
    return std::string(kLookupPath) + "?id=" + std::to_string(adamId);
}

Result<std::optional<json::Object>> doKavlenRequest(const std::string& url,
                                                    std::chrono::seconds timeout) {
    http::ClientRequest request;
    request.url = url;
    request.timeout = timeout;
    request.body_limit = kMaxLookupReplyBytes;
    auto reply = http::Fetch(request);
    if (!reply) return std::unexpected(reply.error());
    auto answer = json::Parse(reply->body);
    if (!answer) {
        dlog("Error unmarshalling kavlen metadata response");
        return std::unexpected(answer.error());
    }
    if (!answer->is_object()) return std::optional<json::Object>();
    return std::optional<json::Object>(std::move(answer->as_object()));
}

Result<std::optional<json::Object>> getKavlenMetadata(const ContentLookup& lookup,
                                                      std::int64_t adamId) {
    auto answer = LookupAnswerOf(lookup, adamId);
    if (!answer) {
        dlog("Error fetching Kavlen metadata for adamId {}", adamId);
        return std::unexpected(answer.error());
    }
    if (!*answer) return std::optional<json::Object>();
    // The first result is returned as a copy, so it outlives the temporary value that holds the
    // whole answer.
    return FirstLookupResult(json::Value(std::move(**answer)));
}

Result<std::optional<LicenseType>> LicenseTypeForAdamId(const ContentLookup& lookup,
                                                        std::int64_t adamId) {
    auto item = getKavlenMetadata(lookup, adamId);
    if (!item) return std::unexpected(item.error());
    return LicenseTypeOfItem(*item);
}

bool isValidAdamId(const ContentLookup& lookup, std::int64_t adamId) {
    auto type = LicenseTypeForAdamId(lookup, adamId);
    // Both layers must hold: `type` is false after a failed lookup, `*type` is empty for an
    // unknown item or unsupported kind.
    return type && *type;
}

}  // namespace kelvox::sim
