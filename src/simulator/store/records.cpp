#include "simulator/store/records.h"

#include <algorithm>

#include "json/json.h"
#include "simulator/common/document_numbers.h"

namespace kelvox::sim {
namespace {

// Pairs of time and id (5, 9), (5, 2), (3, 7) sort to (3, 7), (5, 2), (5, 9).
template <typename T>
bool ByModTimestampThenId(const T& a, const T& b) {
    if (a.Mod_timestamp != b.Mod_timestamp) return a.Mod_timestamp < b.Mod_timestamp;
    return a.id < b.id;
}

}  // namespace

void SortLicenses(std::vector<License>& licenses) {
    std::stable_sort(licenses.begin(), licenses.end(), ByModTimestampThenId<License>);
}

void SortUsers(std::vector<User>& users) {
    std::stable_sort(users.begin(), users.end(), ByModTimestampThenId<User>);
}

std::vector<User>& SanitizeUsers(std::vector<User>& users) {
    for (User& user : users) {
        user.Licenses.clear();
        user.ManagedBraskIdStr.clear();
        // Zero also keeps "mod_timestamp" out of the JSON form, as empty fields are not written;
        // the same holds for "mod_id".
        user.Mod_timestamp = 0;
        user.Mod_id = 0;
        user.id = 0;
    }
    return users;
}

std::vector<License>& SanitizeLicenses(std::vector<License>& licenses) {
    for (License& license : licenses) {
        license.Mod_timestamp = 0;
        license.Mod_id = 0;
        license.id = 0;
    }
    return licenses;
}

// ---- Conversions ------------------------------------------------------------

namespace detail {

Result<json::Value> WithRepairedNumbers(json::Value object) {
    // Has to come before the round trip, which turns the numbers into decimal text.
    convertFloatToInt(object);
    return json::RoundTrip(std::move(object), {.keep_number_text = true});
}

}  // namespace detail

Result<> ConvertUserMapToType(const json::Value& object, User& user) {
    return ConvertMapToType(object, user);
}

Result<> ConvertLicenseMapToType(const json::Value& object, License& license) {
    return ConvertMapToType(object, license);
}

Result<> ConvertLogMapToType(const json::Value& document, LogEntry& entry) {
    auto value = detail::WithRepairedNumbers(document);
    if (!value) return std::unexpected(value.error());
    // Fills entry.Info too, so the copy below must follow it. The id and printed_size are not JSON
    // fields and keep their values.
    if (auto ok = json::FromValue(*value, entry); !ok) return ok;
    // The info keeps every number as the exact decimal text it was stored as.
    if (const auto* object = value->if_object())
        if (const auto* info = object->find("info")) entry.Info = *info;
    return {};
}

}  // namespace kelvox::sim
