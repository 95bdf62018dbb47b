#include "simulator/scripting/content_metadata.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "http/client.h"
#include "json/json.h"
#include "simulator/common/settings.h"
#include "simulator/common/utilities.h"

namespace kelvox::sim {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool Contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// The lookup address of an adamId: the -lookup address (a trailing slash
// dropped), the path "/lookup" and the query id=<adamId>.
std::string LookupURL(std::int64_t adamId) {
    std::string_view base = gLookupServiceURL;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/lookup?id=" + std::to_string(adamId);
}

}  // namespace

std::optional<LicenseType> LicenseTypeForKind(std::string_view kind) {
    std::string lower = Lower(kind);
    bool supported = std::ranges::any_of(
        SUPPORTED_KINDS, [&](std::string_view word) { return Contains(lower, word); });
    if (!supported) return std::nullopt;
    if (Contains(lower, "app") || Contains(lower, "software"))
        return LicenseType{8, "Application", false};
    return LicenseType{10, "Publication", true};
}

std::optional<json::Object> FirstLookupResult(const json::Value& answer) {
    const json::Object* object = answer.if_object();
    if (!object) return std::nullopt;
    const json::Value* count = object->find("resultCount");
    const json::Value* results = object->find("results");
    if (!count || !count->is_number() || !(count->as_number() > 0)) return std::nullopt;
    if (!results || !results->is_array() || results->as_array().empty()) return std::nullopt;
    const json::Object* first = results->as_array().front().if_object();
    if (!first) return std::nullopt;
    return *first;
}

Result<std::optional<json::Object>> doKavlenRequest(const std::string& url) {
    http::ClientRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(std::max<std::int64_t>(gLookupTimeoutSeconds, 1));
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

Result<std::optional<json::Object>> getKavlenMetadata(std::int64_t adamId) {
    auto answer = doKavlenRequest(LookupURL(adamId));
    if (!answer) {
        dlog("Error fetching Kavlen metadata for adamId {}", adamId);
        return std::unexpected(answer.error());
    }
    if (!*answer) return std::optional<json::Object>();
    return FirstLookupResult(json::Value(std::move(**answer)));
}

Result<std::optional<LicenseType>> LicenseTypeForAdamId(std::int64_t adamId) {
    auto item = getKavlenMetadata(adamId);
    if (!item) return std::unexpected(item.error());
    const json::Value* kind = *item ? (*item)->find("kind") : nullptr;
    if (!kind || !kind->is_string()) return std::optional<LicenseType>();
    return LicenseTypeForKind(kind->as_string());
}

bool isValidAdamId(std::int64_t adamId) {
    auto type = LicenseTypeForAdamId(adamId);
    return type && *type;
}

}  // namespace kelvox::sim
